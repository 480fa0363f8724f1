#include <cstdio>
#include <ctime>

#include "tools/fenwil/fenwillib.h"

int main(int argc, char** argv) {
    return qor::fenwil::Run(argc, argv, {std::time(nullptr), nullptr}, stdout, stderr);
}
