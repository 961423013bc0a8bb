#include "cli/cli.h"

int main(int argc, char **argv)
{
    return lanroster_cli_main(argc, argv);
}
