// Module ids of the adapters (1.2.3.n and 1.2.4.n), the owner ids of modules
// acting on their own behalf (2.1.1.<local agent>.<module>) and the class ids
// that permissions speak about (3.2.<module>).
#pragma once

#include "foundation/values/objid.h"

// Number of rows of the module table.
constexpr int MODULE_COUNT = 33;

// The module id of the first row named name, kept by the table (never freed
// by the caller); null for an unknown name. The first call builds every id and
// registers GetModuleTranslator with the identifier layer.
ObjId* GetModule(const char* name);

// For an identifier of exactly four components equal to a row's module id, a
// new guarded copy of the first such row's name; null otherwise.
char* GetModuleTranslator(ObjId* id);

// 0 and a new owner id of the named module on the local agent in *id (the
// caller deletes it with ObjIdDelete); 1 for an unknown name or when memory
// runs out (*id is then null).
int CreateModuleOwnerId(const char* name, ObjId** id);

// 0 after copying the class id of the named module into id; 1 for an unknown
// name (id untouched) or when memory runs out.
int GetModuleObjClass(const char* name, ObjId* id);
