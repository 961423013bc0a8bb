/*
 * Passes the command line to lanroster_main, whose result becomes the exit status.
 */
#include "daemon/entry.h"

int main(int argc, char **argv)
{
    return lanroster_main(argc, argv);
}
