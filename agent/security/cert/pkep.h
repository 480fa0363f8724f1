// The certificate agreement's commands (PKEP0 to PKEP4), which the key
// exchange sends the certificate manager and the managers send each other:
// below both, since adapters do not link each other.
#pragma once

#include <cstdint>

namespace qor {

enum PkepCommand : uint32_t {
    kLcmPkep0 = 200120,
    kLcmPkep1 = 200121,
    kLcmPkep2 = 200122,
    kLcmPkep3 = 200123,
    kLcmPkep4 = 200124,
};

}  // namespace qor
