// The path root: every platform path a program touches is resolved under LANROSTER_ROOT.
#pragma once
#include <cstddef>
#include <string>

// The root without a trailing slash: "" when LANROSTER_ROOT is unset, empty or "/".
const char *path_root();

// Re-reads LANROSTER_ROOT (tests change it between cases).
void path_root_reload();

// "<root><abs>" for an absolute path; relative paths, and paths already under the root, are
// returned unchanged, so mapping twice is harmless.
std::string path_of(const char *abs);

// Bounded form for fixed buffers: writes at most size - 1 characters and always terminates.
// Returns dst.
char *path_into(char *dst, size_t size, const char *abs);
