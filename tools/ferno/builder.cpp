/*
 * Builds an in-memory tree of machines, users and groups and writes it out as a text file of
 * bracketed sections. BuilderCreateRoot comes first, since the other nodes hang from the root's
 * lists and are found through its hash tables. The create calls look a node up before making one,
 * except for machine groups, and the add calls then link existing nodes together. The root's three
 * section flags tie reading to writing: BuilderReadDump drops the old sections that
 * BuilderCreateResult will write afresh, so it has to run before it. BuilderRootNodeDelete ends
 * the life of the whole tree.
 */
#include "tools/ferno/builder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/runtime/qorfile.h"
#include "foundation/runtime/qormem.h"

namespace {

// Index tables are large enough that 100k accounts keep their chains short.
constexpr int kIndexBits = 17;

// Does not test for null, so callers rule that out first. It works on any node because kind is the
// first member of each node struct; moving it would break the functions that take a void pointer.
int kindOf(const void* node) {
    return static_cast<const BuilderNode*>(node)->kind;
}

// Each slot is one pointer wide. A list holds the addresses of nodes, not the nodes, so freeing
// those is a separate step in the delete code.
QORList* newList() {
    return QORListCreate(sizeof(void*), 1, 32, 1);
}

bool append(QORList* list, void* element) {
    void* slot = QORListElemCreate(list);
    if (slot == nullptr) return false;
    // Copies the pointer's own bytes into the slot, with no assumption about the slot's type or
    // alignment.
    std::memcpy(slot, &element, sizeof element);
    return true;
}

// Calls fn(element) for each element of list in order.
template <class T, class Fn>
void forEach(QORList* list, Fn fn) {
    QORListEnum* e = QORListEnumCreate(list);
    if (e == nullptr) return;
    while (void* slot = QORListEnumNext(e)) {
        T* element;
        // The pointer is copied out before fn runs, and the walk reads slots rather than nodes, so
        // fn may free the element, as root deletion does.
        std::memcpy(&element, slot, sizeof element);
        fn(element);
    }
    QORListEnumDelete(e);
}

// Index key: the owner's address, then the text.
std::string indexKey(const void* owner, const char* text) {
    // The raw address is a fixed-width prefix, so equal names under different owners give
    // different keys. With 8-byte pointers, "wheel" gives a 13-byte key. Address bytes may be
    // zero, which is why the tables get the key's size and not a C string. Null and empty text
    // give the same key.
    std::string key(reinterpret_cast<const char*>(&owner), sizeof owner);
    if (text != nullptr) key += text;
    return key;
}
// The order of the arguments matters: callers pass the group first and the member second, both
// when adding and when looking up.
std::string pairKey(const void* a, const void* b) {
    std::string key(reinterpret_cast<const char*>(&a), sizeof a);
    key.append(reinterpret_cast<const char*>(&b), sizeof b);
    return key;
}

template <class T>
T* lookup(QorBaseHashTable* table, const std::string& key) {
    void* value = nullptr;
    // A missing table, an absent key and a stored null all come back as null, so values stored in
    // the indexes must be non-null.
    if (table == nullptr || QorByteHashGetEntry(table, key.data(), key.size(), &value) != 0) {
        return nullptr;
    }
    return static_cast<T*>(value);
}

bool remember(QorBaseHashTable* table, const std::string& key, void* value) {
    // Status 2 alone counts as failure; any other status of the add passes as success.
    return QorByteHashAddEntry(table, key.data(), key.size(), value) != 2;
}

void freeText(char* text) {
    // Null is expected here: a node whose creation failed halfway lacks some strings, and a user's
    // derived names stay unset until they are needed.
    if (text != nullptr) QOR_FREE(text);
}

// Serves both the failed creation of a user and the deletion of the tree, so it also covers the
// three derived strings. It does not unlink the user from any list or table.
void deleteUser(BuilderUser* u) {
    for (char* t : {u->logonName, u->fullName, u->personSource, u->logonName2, u->uid, u->firstName,
                    u->personFullName, u->third}) {
        freeText(t);
    }
    QOR_FREE(u);
}

void deleteUserGroup(BuilderUserGroup* g) {
    // Drops the list but not its members. Users and nested groups are freed through the lists that
    // own them, so a node that belongs to several groups is still freed once.
    QORListDelete(g->members);
    freeText(g->name);
    freeText(g->id);
    QOR_FREE(g);
}

}  // namespace

char* BuilderCreateString(const char* text) {
    // Null input becomes an empty string, so a null result means that memory ran out. The create
    // functions rely on that when they check their copies.
    return qor_strdup(text != nullptr ? text : "");
}

BuilderRoot* BuilderCreateRoot(int persons, int platformGroups, int sourceGroups) {
    // Read before QorHashTableInit, because afterwards it could no longer tell whether a pool
    // already existed.
    const bool ownsPool = pGlobalMemory == nullptr;
    // The argument is 1 << 17, or 131072, while each of the five tables below takes the bit count
    // 17 itself.
    if (QorHashTableInit(1 << kIndexBits) != 0) return nullptr;
    auto* root = QOR_NEW(BuilderRoot);
    if (root == nullptr) {
        if (ownsPool) QorHashTableExit();
        return nullptr;
    }
    root->kind = BUILDER_ROOT;
    root->ownsPool = ownsPool ? 1 : 0;
    root->persons = persons;
    root->platformGroups = platformGroups;
    root->sourceGroups = sourceGroups;
    root->userGroups = newList();
    root->machineGroups = newList();
    root->machines = newList();
    root->machineByName = QorByteHashCreateTable(kIndexBits);
    root->groupByName = QorByteHashCreateTable(kIndexBits);
    root->userById = QorByteHashCreateTable(kIndexBits);
    root->userByName = QorByteHashCreateTable(kIndexBits);
    root->membership = QorByteHashCreateTable(kIndexBits);
    if (!root->userGroups || !root->machineGroups || !root->machines || !root->machineByName ||
        !root->groupByName || !root->userById || !root->userByName || !root->membership) {
        // Deletion can take a partly built root: kind and ownsPool are already set, and lists or
        // tables that are still null are skipped.
        BuilderRootNodeDelete(root);
        return nullptr;
    }
    return root;
}

// Frees nodes through their owning lists: users and machine-level groups with their machine,
// root-level groups and machine groups from the root. Once the machines are gone, the member lists
// of the remaining groups hold stale pointers, so those lists must be dropped without following
// their elements.
int BuilderRootNodeDelete(void* node) {
    if (node == nullptr) return 1;
    if (kindOf(node) != BUILDER_ROOT) return 2;
    auto* root = static_cast<BuilderRoot*>(node);
    if (root->machines != nullptr) {
        forEach<BuilderMachine>(root->machines, [](BuilderMachine* m) {
            forEach<BuilderUser>(m->users, deleteUser);
            forEach<BuilderUserGroup>(m->userGroups, deleteUserGroup);
            QORListDelete(m->users);
            QORListDelete(m->userGroups);
            freeText(m->name);
            freeText(m->text1);
            freeText(m->text2);
            QOR_FREE(m);
        });
        QORListDelete(root->machines);
    }
    if (root->machineGroups != nullptr) {
        forEach<BuilderMachineGroup>(root->machineGroups, [](BuilderMachineGroup* g) {
            QORListDelete(g->members);
            freeText(g->name);
            freeText(g->description);
            QOR_FREE(g);
        });
        QORListDelete(root->machineGroups);
    }
    if (root->userGroups != nullptr) {
        forEach<BuilderUserGroup>(root->userGroups, deleteUserGroup);
        QORListDelete(root->userGroups);
    }
    // The tables go before the pool is shut down, since their entries come from it.
    for (QorBaseHashTable* t : {root->machineByName, root->groupByName, root->userById,
                                root->userByName, root->membership}) {
        if (t != nullptr) QorByteHashDeleteTable(t);
    }
    freeText(root->kept);
    // A pool that existed before this root was created is left alone. The flag has to be read
    // before the root itself is freed.
    if (root->ownsPool) QorHashTableExit();
    QOR_FREE(root);
    return 0;
}

BuilderMachineGroup* BuilderCreateGroupMachine(BuilderRoot* root, const char* name,
                                               const char* description) {
    // There is no lookup by name here, unlike for machines and user groups: two calls with one
    // name make two groups, each with its own member list.
    if (root == nullptr || root->kind != BUILDER_ROOT) return nullptr;
    auto* g = QOR_NEW(BuilderMachineGroup);
    if (g == nullptr) return nullptr;
    g->kind = BUILDER_MACHINEGROUP;
    g->members = newList();
    g->name = BuilderCreateString(name);
    g->description = BuilderCreateString(description);
    // Linking into the root's list is the last condition, so a group that fails is not yet
    // reachable and can be freed on the spot.
    if (!g->members || !g->name || !g->description || !append(root->machineGroups, g)) {
        QORListDelete(g->members);
        freeText(g->name);
        freeText(g->description);
        QOR_FREE(g);
        return nullptr;
    }
    return g;
}

BuilderMachine* BuilderCreateMachine(BuilderRoot* root, const char* name, const char* text1,
                                     const char* text2) {
    if (root == nullptr || root->kind != BUILDER_ROOT) return nullptr;
    // A known machine comes back as it is; the text1 and text2 of the later call are ignored.
    if (BuilderMachine* found = BuilderGetMachineByName(root, name)) return found;
    auto* m = QOR_NEW(BuilderMachine);
    if (m == nullptr) return nullptr;
    m->kind = BUILDER_MACHINE;
    m->root = root;
    m->users = newList();
    m->userGroups = newList();
    m->name = BuilderCreateString(name);
    m->text1 = BuilderCreateString(text1);
    m->text2 = BuilderCreateString(text2);
    if (!m->users || !m->userGroups || !m->name || !m->text1 || !m->text2 ||
        !remember(root->machineByName, indexKey(root, name), m) || !append(root->machines, m)) {
        QORListDelete(m->users);
        QORListDelete(m->userGroups);
        freeText(m->name);
        freeText(m->text1);
        freeText(m->text2);
        QOR_FREE(m);
        return nullptr;
    }
    return m;
}

BuilderUser* BuilderCreateUser(BuilderMachine* machine, const char* logonName, const char* fullName,
                               const char* personSource, const char* logonName2, const char* uid) {
    if (machine == nullptr || machine->kind != BUILDER_MACHINE) return nullptr;
    BuilderRoot* root = machine->root;
    // The uid is compared as text and within this machine. If "root" and then "admin" arrive with
    // uid "0", the second call returns the user of "root". Its other arguments are dropped, and
    // "admin" is not entered in the name index, so a lookup by that name finds nothing.
    if (BuilderUser* found = lookup<BuilderUser>(root->userById, indexKey(machine, uid))) {
        return found;
    }
    auto* u = QOR_NEW(BuilderUser);
    if (u == nullptr) return nullptr;
    u->kind = BUILDER_USER;
    u->logonName = BuilderCreateString(logonName);
    u->fullName = BuilderCreateString(fullName);
    u->personSource = BuilderCreateString(personSource);
    u->logonName2 = BuilderCreateString(logonName2);
    u->uid = BuilderCreateString(uid);
    if (!u->logonName || !u->fullName || !u->personSource || !u->logonName2 || !u->uid ||
        !remember(root->userById, indexKey(machine, uid), u) || !append(machine->users, u)) {
        deleteUser(u);
        return nullptr;
    }
    // The first account of a name is the one found by that name.
    remember(root->userByName, indexKey(machine, logonName), u);
    return u;
}

BuilderUserGroup* BuilderCreateGroupUser(void* node, const char* name, const char* id) {
    if (node == nullptr) return nullptr;
    int kind = kindOf(node);
    if (kind != BUILDER_MACHINE && kind != BUILDER_ROOT) return nullptr;
    // Returning here also skips the link to the root-level group, so that link is not repeated for
    // a group that already exists.
    if (BuilderUserGroup* found = BuilderGetGroupUser(node, name)) return found;
    BuilderMachine* machine =
        kind == BUILDER_MACHINE ? static_cast<BuilderMachine*>(node) : nullptr;
    BuilderRoot* root = machine != nullptr ? machine->root : static_cast<BuilderRoot*>(node);
    auto* g = QOR_NEW(BuilderUserGroup);
    if (g == nullptr) return nullptr;
    g->kind = BUILDER_USERGROUP;
    g->machine = machine;
    g->root = root;
    g->members = newList();
    g->name = BuilderCreateString(name);
    g->id = BuilderCreateString(id);
    // The group goes into the list of the node it was created on, which later decides who frees
    // it.
    QORList* owner = machine != nullptr ? machine->userGroups : root->userGroups;
    if (!g->members || !g->name || !g->id ||
        !remember(root->groupByName, indexKey(node, name), g) || !append(owner, g)) {
        deleteUserGroup(g);
        return nullptr;
    }
    if (machine != nullptr) {
        // The recursion is one level deep, because on the root machine is null. Creating "staff"
        // on two machines makes one root-level "staff" with both machine groups as members; it
        // keeps the id given by the first.
        BuilderUserGroup* top = BuilderCreateGroupUser(root, name, id);
        if (top == nullptr || BuilderGroupAddGroup(top, g) != BUILDER_OK) return nullptr;
    }
    return g;
}

int BuilderGroupAddMachine(BuilderMachineGroup* group, BuilderMachine* machine) {
    if (group == nullptr || machine == nullptr) return BUILDER_NO_NODE;
    if (group->kind != BUILDER_MACHINEGROUP || machine->kind != BUILDER_MACHINE) {
        return BUILDER_WRONG_NODE;
    }
    // Membership is not checked, so a machine added twice is listed and written twice.
    return append(group->members, machine) ? BUILDER_OK : BUILDER_NO_MEMORY;
}

int BuilderGroupAddUser(BuilderUserGroup* group, BuilderUser* user) {
    if (group == nullptr || user == nullptr) return BUILDER_NO_NODE;
    if (group->kind != BUILDER_USERGROUP || user->kind != BUILDER_USER) return BUILDER_WRONG_NODE;
    std::string key = pairKey(group, user);
    // One table serves all groups of the root, hence the group's address in the key. The stored
    // value is the user, which is non-null, so a hit means membership and spares a walk through
    // the member list.
    if (lookup<void>(group->root->membership, key) != nullptr) return BUILDER_OK;
    if (!remember(group->root->membership, key, user) || !append(group->members, user)) {
        return BUILDER_NO_MEMORY;
    }
    return BUILDER_OK;
}

int BuilderGroupAddGroup(BuilderUserGroup* group, BuilderUserGroup* member) {
    if (group == nullptr || member == nullptr) return BUILDER_NO_NODE;
    if (group->kind != BUILDER_USERGROUP || member->kind != BUILDER_USERGROUP) {
        return BUILDER_WRONG_NODE;
    }
    // The same group may be appended twice, but the writer's visit mark keeps its users from being
    // written a second time.
    return append(group->members, member) ? BUILDER_OK : BUILDER_NO_MEMORY;
}

BuilderMachine* BuilderGetMachineByName(BuilderRoot* root, const char* name) {
    if (root == nullptr || root->kind != BUILDER_ROOT) return nullptr;
    // The owner part of the key is the root, matching what BuilderCreateMachine stores.
    return lookup<BuilderMachine>(root->machineByName, indexKey(root, name));
}

BuilderUserGroup* BuilderGetGroupUser(void* node, const char* name) {
    if (node == nullptr) return nullptr;
    if (kindOf(node) == BUILDER_ROOT) {
        // Given the root, this finds the root-level group and does not go through the machines. A
        // group created on a machine is reached through the root-level group of its name.
        return lookup<BuilderUserGroup>(static_cast<BuilderRoot*>(node)->groupByName,
                                        indexKey(node, name));
    }
    if (kindOf(node) == BUILDER_MACHINE) {
        return lookup<BuilderUserGroup>(static_cast<BuilderMachine*>(node)->root->groupByName,
                                        indexKey(node, name));
    }
    return nullptr;
}

namespace {

// A user of machine (or of any machine of the root) by a key of the index.
BuilderUser* findUser(void* node, const char* text, QorBaseHashTable* BuilderRoot::*index) {
    // The member pointer selects the index, so lookups by uid and by logon name share this code.
    if (node == nullptr) return nullptr;
    if (kindOf(node) == BUILDER_MACHINE) {
        auto* m = static_cast<BuilderMachine*>(node);
        return lookup<BuilderUser>(m->root->*index, indexKey(m, text));
    }
    if (kindOf(node) != BUILDER_ROOT) return nullptr;
    auto* root = static_cast<BuilderRoot*>(node);
    BuilderUser* found = nullptr;
    forEach<BuilderMachine>(root->machines, [&](BuilderMachine* m) {
        // Machines are tried in the order they were created and the first hit wins: uid "0" on two
        // machines gives the user of the earlier one. The walk cannot stop early, so the null test
        // skips the remaining lookups.
        if (found == nullptr) found = lookup<BuilderUser>(root->*index, indexKey(m, text));
    });
    return found;
}

}  // namespace

BuilderUser* BuilderGetUserById(void* node, const char* uid) {
    return findUser(node, uid, &BuilderRoot::userById);
}

BuilderUser* BuilderGetUserByName(void* node, const char* logonName) {
    return findUser(node, logonName, &BuilderRoot::userByName);
}

int BuilderGroupIsPresent(void* node, const char* name) {
    // A null node or one of another kind also gives 0, the same as an absent group.
    return BuilderGetGroupUser(node, name) != nullptr ? 1 : 0;
}

namespace {
int rootFlag(void* node, int BuilderRoot::*flag) {
    // The error codes are non-zero, so callers have to compare with 1 or test the sign; a plain
    // truth test would take a missing node for a set flag.
    if (node == nullptr) return -1;
    if (kindOf(node) != BUILDER_ROOT) return -2;
    return static_cast<BuilderRoot*>(node)->*flag;
}
}  // namespace

int BuilderGetUserInfo(void* root) {
    return rootFlag(root, &BuilderRoot::persons);
}
int BuilderGetEPIGroup(void* root) {
    return rootFlag(root, &BuilderRoot::platformGroups);
}
int BuilderGetSRCGroup(void* root) {
    return rootFlag(root, &BuilderRoot::sourceGroups);
}

namespace {

bool keep(BuilderRoot* root, std::string_view line) {
    constexpr size_t kStep = 8192;
    // The two extra bytes are for the newline and the terminating zero. A first line of 9
    // characters needs 11 bytes and leaves keptLength at 10.
    size_t need = root->keptLength + line.size() + 2;
    if (need > root->keptCapacity) {
        // Rounds up to whole steps of 8192, so most lines need no reallocation: a need of 8192
        // stays at one step, 8193 gives 16384.
        size_t capacity = (need + kStep - 1) / kStep * kStep;
        // The result goes into its own variable so that on failure the root still owns the old
        // block, with its length and capacity unchanged.
        auto* grown = static_cast<char*>(QOR_REALLOC(root->kept, capacity));
        if (grown == nullptr) return false;
        root->kept = grown;
        root->keptCapacity = capacity;
    }
    std::memcpy(root->kept + root->keptLength, line.data(), line.size());
    root->keptLength += line.size();
    root->kept[root->keptLength++] = '\n';
    // The terminator is not counted in keptLength, so the next line overwrites it and the text
    // stays in one piece.
    root->kept[root->keptLength] = '\0';
    return true;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

}  // namespace

// Text is appended to what the root already keeps, so reading a second file adds to the first. On
// failure the lines stored so far remain.
int BuilderReadDump(void* node, const char* path) {
    if (node == nullptr || path == nullptr) return 1;
    if (kindOf(node) != BUILDER_ROOT) return 2;
    auto* root = static_cast<BuilderRoot*>(node);
    qor::File file = qor::OpenForReading(path);
    FILE* f = file.get();
    if (f == nullptr) return 3;
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t n;
    bool keeping = true;  // lines before the first section stay
    int rc = 0;
    while ((n = ::getline(&buffer, &capacity, f)) > 0) {
        // The view points into the buffer that getline reuses, so it is good for this round only;
        // keep copies the text. A result above zero also guarantees that line[0] exists.
        std::string_view line(buffer, static_cast<size_t>(n));
        // Only column 0 counts. An indented match line takes the other branch, which leaves its
        // indentation and trims just the end.
        if (line[0] == '[' || line[0] == '{' || line[0] == '}') {
            size_t end = 0;
            while (end < line.size() && !isSpace(line[end])) ++end;
            // Cuts a header or brace line at its first blank, so "[Persons] old" still compares
            // equal to "[Persons]".
            line = line.substr(0, end);
            if (line[0] == '[') {
                if (line == "[Persons]") {
                    // With the persons flag set, the header and the lines below it are dropped
                    // until the next header, because this run writes that section itself. Brace
                    // lines do not change the state.
                    keeping = !root->persons;
                } else if (line == "[SourceGroup]") {
                    keeping = !root->sourceGroups;
                } else if (line == "[PlatformGroup]") {
                    keeping = !root->platformGroups;
                } else {
                    // Sections with other names pass through, even right after a dropped one.
                    keeping = true;
                }
            }
        } else {
            while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
            if (line.empty()) continue;
        }
        if (keeping && !keep(root, line)) {
            rc = 3;
            break;
        }
    }
    // A file that cannot be read through (a folder, say) is refused like one
    // that cannot be opened.
    if (rc == 0 && std::ferror(f)) rc = 3;
    // getline allocates with malloc, so this takes std::free and not QOR_FREE. It stands after the
    // loop so that both the normal end and the break reach it.
    std::free(buffer);
    return rc;
}

void PrintEscapedLiteral(FILE* stream, const char* text) {
    std::fputc('"', stream);
    // The text must not be null. For example, a"b is written as "a\"b"; other characters, line
    // breaks included, go out unchanged.
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') std::fputc('\\', stream);
        std::fputc(*p, stream);
    }
    std::fputc('"', stream);
}

void BuilderUserCreatePersonInfo(BuilderUser* user) {
    // Both names must be present to count as done; otherwise all three fields are freed and set
    // again, so repeated calls neither leak nor change a finished user.
    if (user->firstName != nullptr && user->personFullName != nullptr) return;
    freeText(user->firstName);
    freeText(user->personFullName);
    freeText(user->third);
    const char* full = user->personSource;
    if (full == nullptr || *full == '\0') {
        user->firstName = BuilderCreateString(user->logonName);
        user->personFullName = BuilderCreateString(user->logonName);
    } else {
        user->personFullName = BuilderCreateString(full);
        // The text is not empty here, so full + 1 is at worst the terminator. Starting there means
        // that a leading blank does not give an empty first name.
        const char* blank = std::strchr(full + 1, ' ');
        // A lone first letter is not used as a first name. "Print Service" gives "Print", while
        // "X. Service", "X Service" and "Service" all fall back to the logon name.
        if (blank == nullptr || full[1] == ' ' || full[1] == '.') {
            user->firstName = BuilderCreateString(user->logonName);
        } else {
            user->firstName = BuilderCreateString(std::string(full, blank).c_str());
        }
    }
    user->third = BuilderCreateString("0");
}

namespace {

void userBlock(FILE* f, const BuilderUser* u, const BuilderMachine* machine) {
    // With a machine, the block matches the account on that machine alone; without one, it matches
    // the name and uid on any machine.
    if (machine != nullptr) {
        std::fprintf(f,
                     "{\n  match logonname \"%s\"\n  match originator \"%s\"\n  match "
                     "src_platformname \"%s\"\n}\n",
                     u->logonName, u->uid, machine->name);
    } else {
        std::fprintf(f, "{\n  match logonname \"%s\"\n  match originator \"%s\"\n}\n", u->logonName,
                     u->uid);
    }
}

int BuilderCreateResultUser(FILE* f, BuilderRoot* root) {
    std::fputs("[Persons]\n", f);
    forEach<BuilderMachine>(root->machines, [f](BuilderMachine* m) {
        forEach<BuilderUser>(m->users, [f, m](BuilderUser* u) {
            // The names are derived just before use, since PrintEscapedLiteral cannot take the
            // null they hold until then.
            BuilderUserCreatePersonInfo(u);
            PrintEscapedLiteral(f, u->firstName);
            std::fputc(' ', f);
            PrintEscapedLiteral(f, u->personFullName);
            std::fputc(' ', f);
            PrintEscapedLiteral(f, u->third);
            std::fputc('\n', f);
            userBlock(f, u, m);
        });
    });
    // The stream's error state sticks, so after one failed write the later sections report failure
    // too.
    return std::ferror(f) ? 1 : 0;
}

// Writes the users of group (and of its member groups, in place) under the
// name of outer, which is written once before the first user.
void BuilderCreateResultNodeList(FILE* f, BuilderUserGroup* outer, BuilderUserGroup* group,
                                 bool* named) {
    // Marked before the walk, so groups that contain each other cannot recurse without end: coming
    // back to this group finds a non-zero mark.
    group->visit = 1;
    forEach<BuilderNode>(group->members, [&](BuilderNode* member) {
        if (member->kind == BUILDER_USERGROUP) {
            auto* inner = reinterpret_cast<BuilderUserGroup*>(member);
            // A nested group is written under the first outer group that reaches it and is not
            // repeated under another.
            if (inner->visit == 0) BuilderCreateResultNodeList(f, outer, inner, named);
            return;
        }
        // The flag is shared through the recursion, so the heading appears once, and a group whose
        // nested groups hold no users gets none.
        if (!*named) {
            PrintEscapedLiteral(f, outer->name);
            std::fputc('\n', f);
            *named = true;
        }
        // Uses the machine of the group that directly holds the user, not that of outer, which is
        // a root-level group without a machine. This is what ties each account to its own machine.
        userBlock(f, reinterpret_cast<BuilderUser*>(member), group->machine);
    });
    group->visit = 2;
}

int BuilderCreateResultUserGroup(FILE* f, BuilderRoot* root) {
    std::fputs("[SourceGroup]\n", f);
    forEach<BuilderUserGroup>(root->userGroups, [f](BuilderUserGroup* g) {
        // A root-level group already written inside an earlier one gets no heading of its own, so
        // the order of the list affects the result.
        if (g->visit != 0 || QORListLength(g->members) == 0) return;
        bool named = false;
        BuilderCreateResultNodeList(f, g, g, &named);
    });
    return std::ferror(f) ? 1 : 0;
}

int BuilderCreateResultMachineGroup(FILE* f, BuilderRoot* root) {
    std::fputs("[PlatformGroup]\n", f);
    forEach<BuilderMachineGroup>(root->machineGroups, [f](BuilderMachineGroup* g) {
        // An empty group leaves no trace, although the section header is written even when all
        // groups are empty.
        if (QORListLength(g->members) == 0) return;
        PrintEscapedLiteral(f, g->name);
        std::fputc('\n', f);
        forEach<BuilderMachine>(g->members, [f](BuilderMachine* m) {
            std::fprintf(f, "{\n  match platformname \"%s\"\n}\n", m->name);
        });
    });
    return std::ferror(f) ? 1 : 0;
}

}  // namespace

int BuilderCreateResult(void* node, const char* path) {
    if (node == nullptr || path == nullptr) return 1;
    if (kindOf(node) != BUILDER_ROOT) return 2;
    auto* root = static_cast<BuilderRoot*>(node);
    // Written aside and renamed into place only when whole (a pipe or a
    // terminal is written directly).
    qor::ReplacingFile out;
    if (out.Open(path, 0644) != 0) return 3;
    FILE* f = out.stream();
    int failures = 0;
    // Kept text goes ahead of the new sections. Its length leaves out the terminating zero, so
    // that byte does not reach the file.
    if (root->keptLength > 0) {
        failures += std::fwrite(root->kept, 1, root->keptLength, f) != root->keptLength;
    }
    if (root->persons) failures += BuilderCreateResultUser(f, root);
    if (root->sourceGroups) failures += BuilderCreateResultUserGroup(f, root);
    if (root->platformGroups) failures += BuilderCreateResultMachineGroup(f, root);
    if (failures == 0 && out.Commit() != 0) ++failures;
    // Codes from 4 up mean that writing failed. If the kept text went out but the stream broke in
    // the first of three sections, all three count and the result is 6.
    return failures > 0 ? 3 + failures : 0;
}
