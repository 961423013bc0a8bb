// Running the platform's shell scripts and waiting for them.
#pragma once

// Runs "sh <script>" and waits for it, the script's absolute platform path mapped under the
// path root.  The script and its path are handed to the shell as separate arguments, never
// through a command line, so no character of the path can change what runs.  Returns the wait
// status, or -1 when the shell could not be started.
int run_shell_script(const char *abs_path);
// Runs a command line through the shell ("sh -c <line>") and waits for it.  The line must be a
// fixed text of the daemon: the shell reads every character of it, so nothing from outside may
// ever be put into it.  Returns the wait status, or -1 when the shell could not be started.
int run_shell_command(const char *line);
