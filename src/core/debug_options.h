// The command line of a companion whose only options are -d/--debug and -h/--help.
#pragma once

// -d raises the log level to debug, -h prints usage(); -1 to go on, else the exit status (0
// after -h, 1 after an unknown option, which also prints usage()).  Can be called more than once
// in a process.
int parse_debug_options(int argc, char **argv, void (*usage)());
