// Zefa's persistence record: the window of the last production run in
// table "jx<instance>" of database "Persistence".
#include <string>

#include "foundation/runtime/qorown.h"
#include "foundation/store/fire.h"
#include "tools/zefa/util.h"
#include "tools/zefa/zctimpl.h"
#include "tools/zefa/zefa.h"

namespace {

// Members are destroyed in reverse order, so the handle goes before the description it was given
// as its dictionary.
struct JxTable {
    qor::UniquePtr<ObjVal> description;
    qor::UniquePtr<Fire> handle;
    qor::UniquePtr<ObjVal> key;
};

// The instance becomes part of the description and of the table name, so it is checked before
// JxDescription uses it. On false, the JxTable still owns whatever was created up to then.
bool jxOpen(const char* key, const char* instance, JxTable* jx) {
    if (key == nullptr || instance == nullptr || !qor::IsSafeFileStem(instance)) return false;
    jx->description.reset(DictionaryCreate(JxDescription(instance).c_str()));
    jx->handle.reset(FireCreate());
    jx->key.reset(_ObjValCreate());
    if (!jx->description || !jx->handle || !jx->key) return false;
    ObjValGrowString(jx->key.get(), key);
    return FireSetDictionary(jx->handle.get(), jx->description.get()) == 0;
}

// Stored rows hold the key, the frequency and the last time at 0, 1 and 2. The shape is checked
// before anything is read or updated by position.
bool isJxRecord(const ObjVal* r) {
    return r != nullptr && ObjValDim(r) == 3 && qor::ItemString(r, 0) != nullptr &&
           qor::ItemTime(r, 1) != nullptr && qor::ItemTime(r, 2) != nullptr;
}

}  // namespace

// Instance "A" names the table "jxA", and null names it "jx". The text goes in unescaped, which is
// why jxOpen checks it beforehand.
std::string JxDescription(const char* instance) {
    return std::string(
               "(relational (string) \"Persistence\" (uint) 0 (string) \"QORIO\" (objval) "
               "((objval) ((string) \"jx") +
           (instance != nullptr ? instance : "") +
           "\" (uint) 1 (objval) ("
           "(objval) (atom (string) \"logplatforminstance\" (string) \"\") "
           "(objval) (atom (string) \"logfrequency\" (time) 0.000000) "
           "(objval) (atom (string) \"lastloggedtime\" (time) 0.000000)))))";
}

// The caller's record has no key, so its times sit one place lower than in the stored row:
// frequency at 0, last time at 1.
TimeVal* JxGetLogFrequency(ObjVal* record) {
    return qor::ItemTime(record, 0);
}

TimeVal* JxGetLastLoggedTime(ObjVal* record) {
    return qor::ItemTime(record, 1);
}

// Returns 0 once committed, 1 when the arguments or the table cannot be used, and 2 when no row
// was written or the commit failed.
int JxSave(const ObjVal* record, const char* key, const char* instance) {
    const TimeVal* frequency = qor::ItemTime(record, 0);
    const TimeVal* last = qor::ItemTime(record, 1);
    JxTable jx;
    if (frequency == nullptr || last == nullptr || !jxOpen(key, instance, &jx)) return 1;
    Fire* h = jx.handle.get();
    // Starts as a failure, so a found row of the wrong shape or a row that cannot be added ends in
    // 2 without a commit.
    int failures = 1;
    Fire* f = FireSelectKey(h, jx.key.get());
    ObjVal* stored = FireCollect(f);
    if (f != nullptr && isJxRecord(stored)) {
        // One overwriting record write: a crash keeps the old end or the new.
        ObjValUpdateTime(stored, 1, frequency);
        ObjValUpdateTime(stored, 2, last);
        failures = FireCommit(h);
    } else if (f == nullptr) {
        ObjVal* added = ObjValExpand(FireCollect(h));
        if (added != nullptr) {
            ObjValGrowString(added, key);
            ObjValGrowTime(added, frequency);
            ObjValGrowTime(added, last);
            failures = FireCommit(h);
        }
    }
    FireClear(h);
    return failures == 0 ? 0 : 2;
}

// When no row exists for the key, both times stay zero and the closing JxSave creates the row. The
// caller's record is untouched if reading fails.
int JxRecover(ObjVal* record, const char* key, const char* instance) {
    if (record == nullptr) return 1;
    TimeVal frequency{}, last{};
    {
        // This block destroys the first handle before JxSave opens the same table again.
        JxTable jx;
        if (!jxOpen(key, instance, &jx)) return 1;
        Fire* f = FireSelectKey(jx.handle.get(), jx.key.get());
        ObjVal* stored = FireCollect(f);
        if (f != nullptr) {
            if (!isJxRecord(stored)) return 1;
            // Copied by value, because the stored row is not to be used once the handle is
            // cleared.
            frequency = *qor::ItemTime(stored, 1);
            last = *qor::ItemTime(stored, 2);
        }
        FireClear(jx.handle.get());
    }
    ObjValClear(record);
    ObjValGrowTime(record, &frequency);
    ObjValGrowTime(record, &last);
    return JxSave(record, key, instance);
}

int JxSetLogFrequency(ObjVal* record, const TimeVal* t, const char* key, const char* instance) {
    if (qor::ItemTime(record, 0) == nullptr || t == nullptr) return 1;
    // Memory changes before the save, so the record keeps the new value even when JxSave fails.
    ObjValUpdateTime(record, 0, t);
    return JxSave(record, key, instance);
}

int JxSetLastLoggedTime(ObjVal* record, const TimeVal* t, const char* key, const char* instance) {
    if (qor::ItemTime(record, 1) == nullptr || t == nullptr) return 1;
    // JxSave writes both times, so the record's frequency is stored again along with this one.
    ObjValUpdateTime(record, 1, t);
    return JxSave(record, key, instance);
}
