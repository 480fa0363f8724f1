/*
 * Hands the command line to TobrelMain and returns its exit status.
 */
#include "tools/tobrel/tobrel.h"

int main(int argc, char** argv) {
    return TobrelMain(argc, argv);
}
