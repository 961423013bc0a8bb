// lanroster-cli: the roster for people at the router's shell.  Lists, shows and forgets the
// clients of "lanroster.clients" and follows its "lanroster.client" events.
#pragma once

// The whole program: its command line, its output and its exit status (0 done, 1 failed,
// 2 bad usage, 3 malformed MAC, 4 unknown MAC, 5 no roster daemon, 6 no bus).
int lanroster_cli_main(int argc, char **argv);
