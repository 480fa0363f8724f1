/*
 * Keeps one process-wide table of named classes and dispatches method calls on lists through it. A
 * class is identified by its position in g_classes, and a list holds just that position in
 * classIndex. Calls that start from a list resolve it through classOf and entryAt, while calls
 * that start from a name scan the table with ObjValClassIndex. Methods are looked up in the
 * class's own entry alone; the parent link serves ancestry questions.
 */
#include "foundation/values/objvalclass.h"

#include <cstring>
#include <string>

namespace {

// Each item an OBJVAL class entry: class index = parent, item 0 the name,
// items 1..n the method names, the entry's method array the functions.
ObjVal* g_classes = nullptr;

// The sign is tested before the cast, so -1, the mark for no class, gives null instead of a huge
// unsigned index.
ObjVal* entryAt(int32_t index) {
    if (g_classes == nullptr || index < 0 || static_cast<uint32_t>(index) >= g_classes->count)
        return nullptr;
    return static_cast<ObjVal*>(g_classes->items[index].v.p);
}

const char* entryName(const ObjVal* entry) {
    return static_cast<const char*>(entry->items[0].v.p);
}

ObjVal* classOf(const ObjVal* list) {
    return list == nullptr ? nullptr : entryAt(list->classIndex);
}

// Position of the method name among items 1..n, 0 when absent.
uint32_t methodItem(const ObjVal* entry, const char* methodName) {
    // Item 0 is the class name, so the search starts at 1 and 0 is free to mean absent. The
    // function for item i sits at index i - 1.
    for (uint32_t i = 1; i < entry->count; ++i)
        if (std::strcmp(static_cast<const char*>(entry->items[i].v.p), methodName) == 0) return i;
    return 0;
}

}  // namespace

int32_t ObjValClassIndex(const char* name) {
    if (g_classes == nullptr || name == nullptr) return -1;
    for (uint32_t i = 0; i < g_classes->count; ++i)
        if (std::strcmp(entryName(entryAt(static_cast<int32_t>(i))), name) == 0)
            return static_cast<int32_t>(i);
    return -1;
}

int ObjValClassCreate(const char* name) {
    // Refusing a name already present keeps names unique, so a name maps to one index.
    if (name == nullptr || ObjValClassIndex(name) >= 0) return 1;
    if (g_classes == nullptr) {
        g_classes = _ObjValCreate();
        if (g_classes == nullptr) return 1;
    }
    ObjVal* entry = ObjValExpand(g_classes);
    if (entry == nullptr) return 1;
    // No parent yet: -1 ends the climb in ObjValIsA.
    entry->classIndex = -1;
    ObjValGrowString(entry, name);
    if (entry->count != 1) {  // out of memory: no nameless entry stays behind
        ObjValShrink(g_classes);
        return 1;
    }
    return 0;
}

int ObjValClassExists(const char* name) {
    return ObjValClassIndex(name) >= 0 ? 1 : 0;
}

int ObjValClassAddMethod(const char* className, const char* methodName, ObjValMethod fn) {
    ObjVal* entry = entryAt(ObjValClassIndex(className));
    if (entry == nullptr || methodName == nullptr) return 1;
    // A known name keeps its place and only its function changes, so indexes obtained earlier stay
    // right. Item 2, for example, replaces function 1.
    uint32_t item = methodItem(entry, methodName);
    if (item != 0) {
        ObjValAddMethodIndexed(entry, item - 1, fn);
        return 0;
    }
    // Name and function are appended as a pair, which keeps item i matched with function i - 1.
    ObjValGrowString(entry, methodName);
    ObjValAddMethod(entry, fn);
    return 0;
}

int ObjValClassInherit(const char* childName, const char* parentName) {
    int32_t child = ObjValClassIndex(childName);
    int32_t parent = ObjValClassIndex(parentName);
    if (child < 0 || parent < 0) return 1;
    // A parent chain must end: refuse what would close a loop.
    for (int32_t k = parent, steps = 0; k >= 0 && steps <= static_cast<int32_t>(g_classes->count);
         k = entryAt(k)->classIndex, ++steps)
        if (k == child) return 1;
    // The name may point into the entry that is about to be overwritten.
    std::string name = childName;
    ObjVal* entry = entryAt(child);
    // The copy overwrites the whole entry, so the child's own name and parent link are set after
    // it. Methods added to the parent later do not reach the child.
    ObjValCpy(entry, entryAt(parent));
    ObjValUpdateString(entry, 0, name.c_str());
    entry->classIndex = parent;
    return 0;
}

int ObjValAddClass(ObjVal* list, const char* className) {
    if (list == nullptr) return 1;
    list->classIndex = ObjValClassIndex(className);
    return list->classIndex < 0 ? 1 : 0;
}

void ObjValRemoveClass(ObjVal* list) {
    if (list != nullptr) list->classIndex = -1;
}

const char* ObjValClassGetName(const ObjVal* list) {
    const ObjVal* entry = classOf(list);
    return entry == nullptr ? nullptr : entryName(entry);
}

int32_t ObjValMethodGetIndex(const ObjVal* list, const char* methodName) {
    const ObjVal* entry = classOf(list);
    if (entry == nullptr || methodName == nullptr) return -1;
    return static_cast<int32_t>(methodItem(entry, methodName)) - 1;
}

// The index is unsigned, so a -1 from ObjValMethodGetIndex arrives as 0xFFFFFFFF and fails the
// bound check.
intptr_t ObjValCallMethod(ObjVal* list, uint32_t index, void* arg) {
    const ObjVal* entry = classOf(list);
    if (entry == nullptr || index >= entry->methodCount || entry->methods[index] == nullptr)
        return 0;
    return entry->methods[index](list, arg);
}

int ObjValIsA(const ObjVal* list, const char* className) {
    int32_t target = ObjValClassIndex(className);
    if (target < 0 || classOf(list) == nullptr) return 0;
    int32_t k = list->classIndex;
    // The climb starts at the list's own class, and the step limit ends it even if the links did
    // not.
    for (uint32_t steps = 0; k >= 0 && steps <= g_classes->count; ++steps) {
        if (k == target) return 1;
        const ObjVal* entry = entryAt(k);
        if (entry == nullptr) break;
        k = entry->classIndex;
    }
    return 0;
}

uint32_t ObjValClassFindDescendants(const char* className, ObjVal* list) {
    int32_t parent = ObjValClassIndex(className);
    if (parent < 0) return 0;
    uint32_t found = 0;
    for (uint32_t i = 0; i < g_classes->count; ++i) {
        const ObjVal* entry = entryAt(static_cast<int32_t>(i));
        // Only direct children match: with C under B under A, asking for A yields B alone.
        if (entry->classIndex != parent) continue;
        ObjValGrowString(list, entryName(entry));
        ++found;
    }
    return found;
}

void ObjValClassTableDelete() {
    if (g_classes != nullptr) _ObjValDelete(g_classes);
    g_classes = nullptr;
}

const char* qor::ClassNameOf(const ObjVal* list) {
    return ObjValLive(list) ? ObjValClassGetName(list) : nullptr;
}
