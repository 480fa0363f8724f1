/*
 * Passes the command line to Run, whose result becomes the exit code.
 */
#include "tools/morvish/morvish.h"

int main(int argc, char** argv) {
    return qor::morvish::Run(argc, argv);
}
