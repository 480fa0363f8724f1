/*
 * Supplies the texts of the two bootstrap dictionaries, opens a handle on the first, and extends a
 * description so that a refused entry leaves it unchanged.
 */
#include "foundation/store/bootdicts.h"

#include "foundation/runtime/qorown.h"
#include "foundation/values/objval.h"

using namespace qor;

const char* const qor::kDictsDescription =
    "(relational (string) \"initializing\" (uint) 0 (string) \"QORIO\" (objval) ((objval) "
    "((string) \"dicts\" (uint) 1 (objval) ((objval) (atom (string) \"key\" (objid) 0) (objval) "
    "(atom (string) \"value\" (objval) () )))))";
const char* const qor::kLocalDbDescription =
    "(relational (string) \"localdb\" (uint) 0 (string) \"QORIO\" (objval) ())";

bool qor::DictionaryAddValidEntry(ObjVal* description, const ObjVal* entry) {
    // Comparing with this count keeps the rollback from removing an earlier entry when the refused
    // one was not appended.
    const uint32_t before = DictionaryDim(description);
    if (DictionaryAddEntry(description, entry) == 0) return true;
    // The layer leaves a refused entry appended.
    if (DictionaryDim(description) > before)
        ObjValShrink(ItemList(description, ObjValDim(description) - 1));
    return false;
}

Fire* qor::DictsOpen() {
    UniquePtr<ObjVal> description{DictionaryCreate(kDictsDescription)};
    UniquePtr<Fire> handle{FireCreate()};
    if (!description || !handle || FireSetDictionary(handle.get(), description.get()) != 0)
        return nullptr;
    // Ownership passes to the caller here; on the failure path the UniquePtr frees the handle.
    return handle.release();
}
