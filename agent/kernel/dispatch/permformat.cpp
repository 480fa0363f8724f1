/*
 * Builds a three-element permission format for a module and sends a request through the
 * dispatcher's gate with it; having no fourth element, the format leaves the decision to the level
 * rules.
 */
#include "agent/kernel/dispatch/permformat.h"

#include "agent/kernel/dispatch/dispatch.h"
#include "foundation/store/modid.h"

ObjVal* qor::PermissionFormatCreate(const char* module) {
    UniquePtr<ObjId> objectClass{ObjIdCreate(nullptr)};
    UniquePtr<ObjVal> format{_ObjValCreate()};
    UniquePtr<ObjVal> operations{_ObjValCreate()};
    if (module == nullptr || !objectClass || !format || !operations ||
        GetModuleObjClass(module, objectClass.get()) != 0)
        return nullptr;
    ObjValGrowString(operations.get(), "test");
    ObjValGrowObjId(format.get(), objectClass.get());
    ObjValGrowObjVal(format.get(), operations.get());
    ObjValGrowUInt(format.get(), kPermissionAllRights);
    // The append calls above are not checked singly; a wrong count reveals a failed one, and the
    // partial format is freed.
    if (ObjValDim(format.get()) != 3) return nullptr;
    return format.release();
}

int qor::PermissionFormatStandard(const char* module, Message* request) {
    UniquePtr<ObjVal> format{PermissionFormatCreate(module)};
    return DispatchPermission(request, format.get());
}
