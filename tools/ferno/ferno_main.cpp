/*
 * Runs the tool on the host's own accounts and standard streams.
 */
#include <cstdio>

#include "tools/ferno/ferno.h"

int main(int argc, char** argv) {
    qor::ferno::HostAccountSource host;
    return qor::ferno::Run(argc, argv, host, stdout, stderr);
}
