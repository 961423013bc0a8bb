// The daemon's entry: log set-up, console streams, options, then the start sequence.
#pragma once

// Runs the daemon; the process's exit status.
int lanroster_main(int argc, char **argv);
