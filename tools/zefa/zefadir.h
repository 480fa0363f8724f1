// Path helpers Zefa carries for chunk-log consumers; Zefa itself does not
// call them.
#pragma once

#include "foundation/values/objval.h"

// "<root>/<directory>/<name>" as a new text (free with QOR_FREE); with create
// set, "<root>/<directory>" is made first (mode 0744). Null when memory runs out.
char* CreateChunkPath(const char* name, const char* directory, const char* root, int create);
// Reverses text in place and returns it.
char* ReverseString(char* text);
// Appends the last directory component of path ("" when it has no "/") and
// its file name to list.
void SplitChunkPath(const char* path, ObjVal* list);
// The file name of path without its last extension, as a new text (QOR_FREE).
char* CreateChunkName(const char* path);
