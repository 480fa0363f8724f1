// Fuzz target: a value as a child program sends it (its binary form) through
// the check of its trailer. A value that passes has lost exactly its two
// trailing items; one that fails is unchanged. Nothing may read outside the
// input or leak.
#include <cstdlib>

#include "agent/adapters/ipc/ipcser.h"
#include "foundation/runtime/qorown.h"
#include "foundation/values/objvalxdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qor::UniquePtr<ObjVal> list{_ObjValCreate()};
    if (ObjValDecode(data, size, list.get()) == nullptr) return 0;
    const uint32_t before = ObjValDim(list.get());
    uint32_t type = 0;
    uint32_t id = 0;
    const bool ok = qor::IpcTakeTrailer(list.get(), &type, &id);
    if (ObjValDim(list.get()) != (ok ? before - 2 : before)) std::abort();
    if (ok && type == qor::kIpcPermission && ObjValQueryType(list.get(), before - 3) != OV_OBJID)
        std::abort();
    return 0;
}
