// Running the platform's commands and scripts, each within the time limit of run_limit.h.
//
// Every command runs in a process group of its own.  One that has not ended (and, when its
// output is read, closed that output) by the limit is killed with its whole group, so a shell's
// children go too, and reaped; the call then counts as failed.  Within a run_pass a tool that
// ran into the limit once fails at once on its later calls.
#pragma once

#include "base/owned.h"

// Runs "sh <script>" and waits for it, the script's absolute platform path mapped under the
// path root.  The script and its path are handed to the shell as separate arguments, never
// through a command line, so no character of the path can change what runs.  Returns the wait
// status, or -1 when the shell could not be started or the script was stopped at the limit.
int run_shell_script(const char *abs_path);
// Runs a command line through the shell ("sh -c <line>") and waits for it.  The line must be a
// fixed text of the daemon: the shell reads every character of it, so nothing from outside may
// ever be put into it.  Returns the wait status, or -1 when the shell could not be started or
// the command was stopped at the limit.
int run_shell_command(const char *line);

// What a command printed, read whole, and how it ended.
struct command_output {
    // The output to read from the start; null when the command could not be started, was
    // stopped at the limit or printed more than kCommandOutputMax bytes.
    unique_file out;
    // The wait status; -1 whenever out is null.
    int status = -1;
};
// A tool that prints more than this is not one the daemon asks: it is stopped like a hung one.
inline constexpr size_t kCommandOutputMax = 4u << 20;

// Runs a fixed command line of the daemon through the shell (as run_shell_command) with its
// standard output captured: the stand-in for popen(line, "r") and pclose.
command_output run_command_output(const char *line);
