// mkcaroot <ca agent id> [--lifetime S] [--force]: makes the first CA
// certificate of an authority with a fresh key pair, self-signed, and stores
// it in the table cakeypairs of the run folder in the current directory
// (random generator state "BBSstate" there too).
//
// Exit codes: 0 done (the serial number printed as "%u.%u"); 1 usage; 2 the
// run folder has no CAdbase description; 3 the store failed, or rows exist
// and --force was not given (--force adds a new certificate beside them).
#include <cstdio>

#include "agent/security/ca/ca.h"
#include "agent/security/crypto/qorcrypt.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"
#include "tools/common/toolruntime.h"

namespace {

void usage() {
    std::fputs("usage: mkcaroot <ca agent id> [--lifetime seconds] [--force]\n", stderr);
}

}  // namespace

int main(int argc, char** argv) {
    qor::CaRootOptions options;
    if (!qor::ParseCaRootArguments(argc, argv, &options)) {
        usage();
        return qor::kCaRootUsage;
    }
    qor::ToolRuntime runtime(argc, argv, stderr);
    (void)FDQORIOInit();
    TimeVal serial{0, 0};
    const qor::CaRootExit result = qor::MakeCaRoot(options, &serial);
    (void)FDQORIOExit();
    switch (result) {
        case qor::kCaRootOk:
            std::printf("%u.%u\n", serial.seconds, serial.microseconds);
            break;
        case qor::kCaRootNoDescription:
            std::fputs("mkcaroot: no CAdbase description in this run folder\n", stderr);
            break;
        case qor::kCaRootStore:
            std::fputs(
                "mkcaroot: cakeypairs not written (rows exist without --force, or the "
                "store failed)\n",
                stderr);
            break;
        case qor::kCaRootUsage:
            usage();
            break;
    }
    return result;
}
