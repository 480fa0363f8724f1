/*
 * Hands the arguments to Run and returns its exit code.
 */
#include "tools/braxile/braxilelib.h"

int main(int argc, char** argv) {
    return qor::braxile::Run(argc, argv);
}
