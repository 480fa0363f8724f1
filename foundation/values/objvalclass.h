// Value classes: one process-wide table of named classes, each with a parent
// and an ordered set of named methods. A list carries its class by index.
#pragma once

#include <cstdint>

#include "foundation/values/objval.h"

// 0 after adding the class, 1 when it exists already (or cannot be added).
int ObjValClassCreate(const char* name);
int ObjValClassExists(const char* name);
// Index of the named class, -1 when there is none.
int32_t ObjValClassIndex(const char* name);
// Adds a method, or replaces the function of a method of that name at its
// index. 0, or 1 for an unknown class.
int ObjValClassAddMethod(const char* className, const char* methodName, ObjValMethod fn);
// The child's methods become a copy of the parent's, and the parent its
// parent. 0, or 1 for an unknown name or when the parent descends from the child.
int ObjValClassInherit(const char* childName, const char* parentName);
// Gives the list the class: 0, or 1 for an unknown name (the list is then
// left without a class).
int ObjValAddClass(ObjVal* list, const char* className);
void ObjValRemoveClass(ObjVal* list);
// Name of the list's class, or null when it has none.
const char* ObjValClassGetName(const ObjVal* list);
// Index of the method in the list's class, -1 when absent.
int32_t ObjValMethodGetIndex(const ObjVal* list, const char* methodName);
// Calls method index of the list's class with the list and arg. 0 when the
// list has no class or the class no such method.
intptr_t ObjValCallMethod(ObjVal* list, uint32_t index, void* arg);
// 1 when the list's class or one of its ancestors is the named class.
int ObjValIsA(const ObjVal* list, const char* className);
// Appends the names of the classes whose parent is the named class; returns
// their number.
uint32_t ObjValClassFindDescendants(const char* className, ObjVal* list);
// Deletes the table; the next ObjValClassCreate starts a new one.
void ObjValClassTableDelete();

namespace qor {
// The class name a list carries in its external forms: its class's name when
// it is a live list of a class, else null. Borrowed from the class table.
const char* ClassNameOf(const ObjVal* list);
}  // namespace qor
