/*
 * Hands the command line to torva::app_main and returns its result as the process exit status.
 */
#include "ui/app.h"

int main(int argc, char **argv)
{
    return torva::app_main(argc, argv);
}
