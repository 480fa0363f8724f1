// zefa: collects the host's audit data into chunk logs (see zefa.h).
#include "tools/zefa/zefa.h"

int main(int argc, char** argv) {
    return ZefaMain(argc, argv);
}
