// The zefa program as its tests run it: a fixed time of day (ZEFA_TEST_NOW,
// seconds) and short waits (ZEFA_TEST_WAIT_MS), which the program users run
// does not read.
#include <cstdlib>

#include "tools/zefa/util.h"
#include "tools/zefa/zefa.h"

int main(int argc, char** argv) {
    if (const char* now = std::getenv("ZEFA_TEST_NOW"))
        qor::ZefaSetTestNow(static_cast<uint32_t>(std::strtoul(now, nullptr, 10)));
    if (const char* wait = std::getenv("ZEFA_TEST_WAIT_MS"))
        qor::ZefaSetWaitOverride(static_cast<int>(std::strtol(wait, nullptr, 10)));
    return ZefaMain(argc, argv);
}
