/*
 * Hands the command line to Run and returns its exit code.
 */
#include "tools/quadrel/quadrel.h"

int main(int argc, char** argv) {
    return qor::quadrel::Run(argc, argv);
}
