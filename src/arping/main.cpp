/*
 * Hands the command line to lanroster_arping_main and exits with its status.
 */
#include "arping/arping.h"

int main(int argc, char **argv)
{
    return lanroster_arping_main(argc, argv);
}
