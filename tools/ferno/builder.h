// The builder: Ferno's tree of machines, users and groups, and the group
// definition file written from it.
//
// Every node starts with its kind. Lists keep the order in which elements were
// added, so the file lists accounts and groups in the order they were read.
// Lookups by uid, by logon name and by group name go through hash tables, so
// building the tree takes linear time in the number of accounts.
//
// The tree owns every node and every string in it (own copies of what the
// callers pass); BuilderRootNodeDelete frees it all.
#pragma once

#include <cstddef>
#include <cstdio>

#include "foundation/runtime/qorlist.h"
#include "tools/ferno/qorhash.h"

enum : int {
    BUILDER_ROOT = 0,
    BUILDER_USERGROUP = 1,
    BUILDER_MACHINEGROUP = 2,
    BUILDER_MACHINE = 3,
    BUILDER_USER = 4,
};

struct BuilderNode {
    int kind;
};

struct BuilderRoot {
    int kind;
    QORList* userGroups;     // BuilderUserGroup*, root level
    QORList* machineGroups;  // BuilderMachineGroup*
    QORList* machines;       // BuilderMachine*
    char* kept;              // text kept from a previous file
    size_t keptLength;
    size_t keptCapacity;
    int persons;         // 1: write [Persons]
    int platformGroups;  // 1: write [PlatformGroup]
    int sourceGroups;    // 1: write [SourceGroup]
    // Indexes, keyed by the owning node's address and a text.
    QorBaseHashTable* machineByName;
    QorBaseHashTable* groupByName;
    QorBaseHashTable* userById;
    QorBaseHashTable* userByName;
    QorBaseHashTable* membership;  // group address + member address
    int ownsPool;                  // 1: the root set up the hash entry pool
};

struct BuilderMachineGroup {
    int kind;
    QORList* members;  // BuilderMachine*
    char* name;
    char* description;
};

struct BuilderMachine {
    int kind;
    BuilderRoot* root;
    QORList* users;       // BuilderUser*
    QORList* userGroups;  // BuilderUserGroup*
    char* name;
    char* text1;
    char* text2;
};

struct BuilderUserGroup {
    int kind;
    BuilderMachine* machine;  // null at root level
    BuilderRoot* root;
    QORList* members;  // BuilderUser*, or BuilderUserGroup* at root level
    int visit;         // 0 not visited, 1 being written, 2 written
    char* name;
    char* id;
};

struct BuilderUser {
    int kind;
    char* logonName;
    char* fullName;
    char* personSource;
    char* logonName2;
    char* uid;
    // Derived when written.
    char* firstName;
    char* personFullName;
    char* third;
};

// Return codes of the group operations.
enum : int {
    BUILDER_OK = 0,
    BUILDER_NO_NODE = 1,
    BUILDER_WRONG_NODE = 2,
    BUILDER_NO_MEMORY = 3,
};

char* BuilderCreateString(const char* text);

BuilderRoot* BuilderCreateRoot(int persons, int platformGroups, int sourceGroups);
// 0, 1 no node, 2 not a root.
int BuilderRootNodeDelete(void* root);

BuilderMachineGroup* BuilderCreateGroupMachine(BuilderRoot* root, const char* name,
                                               const char* description);
// The machine of that name, created when absent.
BuilderMachine* BuilderCreateMachine(BuilderRoot* root, const char* name, const char* text1,
                                     const char* text2);
// The machine's user with that uid text, created when absent: accounts that
// share a uid share one user.
BuilderUser* BuilderCreateUser(BuilderMachine* machine, const char* logonName, const char* fullName,
                               const char* personSource, const char* logonName2, const char* uid);
// The group of that name on node (a machine or the root), created when absent;
// a group created on a machine also joins the root-level group of its name.
BuilderUserGroup* BuilderCreateGroupUser(void* node, const char* name, const char* id);

int BuilderGroupAddMachine(BuilderMachineGroup* group, BuilderMachine* machine);
// Nothing happens when the user is a member already.
int BuilderGroupAddUser(BuilderUserGroup* group, BuilderUser* user);
int BuilderGroupAddGroup(BuilderUserGroup* group, BuilderUserGroup* member);

// Lookups; given the root they search every machine.
BuilderMachine* BuilderGetMachineByName(BuilderRoot* root, const char* name);
BuilderUserGroup* BuilderGetGroupUser(void* node, const char* name);
BuilderUser* BuilderGetUserById(void* node, const char* uid);
BuilderUser* BuilderGetUserByName(void* node, const char* logonName);
int BuilderGroupIsPresent(void* node, const char* name);

// The section flags: 1 or 0; -1 no node, -2 not a root.
int BuilderGetUserInfo(void* root);
int BuilderGetEPIGroup(void* root);
int BuilderGetSRCGroup(void* root);

// Keeps the text of a previous file, without the sections this run writes.
// 0, 1 missing argument, 2 not a root, 3 cannot open.
int BuilderReadDump(void* root, const char* path);
// Writes the file through a temporary file in the same folder. 0; 1 no root;
// 2 not a root; 3 the file cannot be created; else the number of sections
// (and the final close) that failed to write, plus 3.
int BuilderCreateResult(void* root, const char* path);

// The text between double quotes, with a double quote or a backslash inside
// preceded by a backslash.
void PrintEscapedLiteral(FILE* stream, const char* text);
// Sets the first name, full name and third field of the user when not yet set.
void BuilderUserCreatePersonInfo(BuilderUser* user);
