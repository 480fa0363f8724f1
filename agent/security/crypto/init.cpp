/*
 * Hands out Integer storage from a block used from its end downwards: lalloca lowers top,
 * savestack records it and restorestack puts it back, which frees everything allocated in between
 * at once. These calls work on the one default stack, so newstack or setdefaultstack must come
 * first.
 */
#include "agent/security/crypto/init.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/runtime/qormem.h"

namespace {

qor::IntegerStack* g_default = nullptr;

qor::IntegerStack* defaultStack() {
    if (g_default == nullptr) qor::IntegerFatal("no default work stack");
    return g_default;
}

}  // namespace

void qor::IntegerFatal(const char* what) {
    std::fprintf(stderr, "Integer: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

qor::IntegerStack* newstack(int32_t cells) {
    if (cells <= 0) qor::IntegerFatal("work stack of no cells");
    auto* s = QOR_NEW(qor::IntegerStack);
    if (s == nullptr) qor::IntegerFatal("out of memory for a work stack");
    s->words = static_cast<uint16_t*>(QOR_CALLOC(static_cast<size_t>(cells), 2 * sizeof(uint16_t)));
    s->marks = static_cast<int32_t*>(QOR_CALLOC(qor::kStackMarks, sizeof(int32_t)));
    if (s->words == nullptr || s->marks == nullptr)
        qor::IntegerFatal("out of memory for a work stack");
    s->cells = cells;
    s->top = cells;
    s->markPos = qor::kStackMarks;
    std::memcpy(s->tag, "ALLOCED", sizeof s->tag);
    g_default = s;
    return s;
}

// If this stack was the default, another must be set before the next allocation, as g_default
// still points at the freed one.
void delstack(qor::IntegerStack* stack) {
    if (stack == nullptr) return;
    QOR_FREE(stack->words);
    QOR_FREE(stack->marks);
    QOR_FREE(stack);
}

qor::IntegerStack* current_default_stack() {
    return g_default;
}

void setdefaultstack(qor::IntegerStack* stack) {
    g_default = stack;
}

void savestack() {
    qor::IntegerStack* s = defaultStack();
    if (s->markPos <= 0) qor::IntegerFatal("work stack out of marks");
    // Marks fill their array from the end down too; 1000 can be open at once, and markPos 0 means
    // full.
    s->marks[--s->markPos] = s->top;
}

void restorestack() {
    qor::IntegerStack* s = defaultStack();
    if (s->markPos >= qor::kStackMarks)
        qor::IntegerFatal("work stack mark popped that was not pushed");
    s->top = s->marks[s->markPos++];
}

uint16_t* lalloca(int32_t words) {
    qor::IntegerStack* s = defaultStack();
    if (words < 0) qor::IntegerFatal("negative work stack allocation");
    // Rounds up to whole cells, 5 words taking 3; the 64-bit sum keeps the largest word count from
    // overflowing.
    int64_t cells = (int64_t{words} + 1) / 2;
    if (cells > s->top) qor::IntegerFatal("work stack out of cells");
    s->top -= static_cast<int32_t>(cells);
    return s->words + 2 * static_cast<size_t>(s->top);
}
