/*
 * Process entry point; the result of cloudpush_main becomes the exit status.
 */
#include "upload/cloudpush.h"

int main(int argc, char **argv)
{
    return cloudpush_main(argc, argv);
}
