// Contract checks. QOR_DEBUG_ASSERT states what a caller must guarantee; it
// aborts in builds with QOR_DEBUG (the sanitizer build defines it) and
// compiles to nothing elsewhere, where the code still refuses a call outside
// the contract without writing anything.
#pragma once

#ifndef QOR_DEBUG_ASSERT
#ifdef QOR_DEBUG
#include <cstdio>
#include <cstdlib>
#define QOR_DEBUG_ASSERT(cond)                                                                  \
    ((cond) ? (void)0                                                                           \
            : (std::fprintf(stderr, "%s:%d: contract broken: %s\n", __FILE__, __LINE__, #cond), \
               std::abort()))
#else
#define QOR_DEBUG_ASSERT(cond) ((void)0)
#endif
#endif
