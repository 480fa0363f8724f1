/*
 * Hands out fixed-size elements from malloc'd blocks, each with a hidden ring header in front of
 * the caller's data. An element is always on one of two rings, the free one or the list itself,
 * and creating or deleting moves it between them without freeing memory. Blocks go back to the
 * system only when the whole list is deleted. Enumerators are chained to their list, so that
 * deleting an element or the list can adjust them.
 */
#include "foundation/runtime/qorlist.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr size_t kAlign = alignof(std::max_align_t);

// Rounds up to a multiple of kAlign. With an alignment of 16, 12 becomes (12 + 15) / 16 * 16 = 16,
// and 0 stays 0.
constexpr size_t roundUp(size_t n) {
    return (n + kAlign - 1) / kAlign * kAlign;
}

constexpr size_t kElemHead = roundUp(sizeof(QORListElem));
constexpr size_t kBlockHead = roundUp(sizeof(void*));

// Elements are laid out at an aligned stride so that every header and every
// caller's data keeps the platform alignment, whatever the element size.
size_t stride(const QORList* l) {
    return kElemHead + roundUp(static_cast<size_t>(l->elemSize));
}

void* dataOf(QORListElem* e) {
    return reinterpret_cast<unsigned char*>(e) + kElemHead;
}

// Valid only for pointers that dataOf produced, as the header is found by plain subtraction.
QORListElem* elemOf(void* data) {
    return reinterpret_cast<QORListElem*>(static_cast<unsigned char*>(data) - kElemHead);
}

void ringInit(QORListElem* s) {
    s->prev = s->next = s;
}

// pos may be the sentinel, even of an empty ring. The old pos->next has to be used before the last
// line overwrites it.
void linkAfter(QORListElem* pos, QORListElem* e) {
    e->prev = pos;
    e->next = pos->next;
    pos->next->prev = e;
    pos->next = e;
}

// The element keeps its old pointers, so callers link it into a ring again at once.
void unlink(QORListElem* e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
}

bool addBlock(QORList* l) {
    size_t step = stride(l);
    size_t count = static_cast<size_t>(l->elemsPerBlock);
    // Keeps the size computed below from wrapping round to a small allocation.
    if (count > (SIZE_MAX - kBlockHead) / step) return false;
    auto* block = static_cast<unsigned char*>(std::malloc(kBlockHead + count * step));
    if (block == nullptr) return false;
    *reinterpret_cast<void**>(block) = l->blocks;
    l->blocks = block;
    // Put the elements on the free ring so that the first one is used first.
    for (size_t i = count; i-- > 0;)
        linkAfter(&l->freeRing, reinterpret_cast<QORListElem*>(block + kBlockHead + i * step));
    return true;
}

}  // namespace

// The first block is allocated here, so a list that cannot grow holds exactly elemsPerBlock
// elements.
QORList* QORListCreate(int elemSize, int mode, int elemsPerBlock, int growable) {
    if (elemSize < 0 || elemsPerBlock <= 0 || (mode != 1 && mode != 2)) return nullptr;
    auto* l = static_cast<QORList*>(std::malloc(sizeof(QORList)));
    if (l == nullptr) return nullptr;
    l->elemSize = elemSize;
    l->mode = mode;
    l->elemsPerBlock = elemsPerBlock;
    l->growable = growable;
    l->length = 0;
    ringInit(&l->elems);
    ringInit(&l->freeRing);
    l->enums = nullptr;
    l->blocks = nullptr;
    if (!addBlock(l)) {
        std::free(l);
        return nullptr;
    }
    return l;
}

int QORListDelete(QORList* l) {
    if (l == nullptr) return -1;
    // Enumerators are only marked, not freed; their owners must still pass them to
    // QORListEnumDelete.
    for (QORListEnum* e = l->enums; e != nullptr; e = e->next) e->state = -1;
    void* b = l->blocks;
    while (b != nullptr) {
        void* next = *static_cast<void**>(b);
        std::free(b);
        b = next;
    }
    std::free(l);
    return 0;
}

int QORListLength(const QORList* l) {
    return l == nullptr ? 0 : l->length;
}

void* QORListElemCreate(QORList* l) {
    if (l == nullptr) return nullptr;
    if (l->freeRing.next == &l->freeRing && (!l->growable || !addBlock(l))) return nullptr;
    QORListElem* e = l->freeRing.next;
    unlink(e);
    if (l->mode == 1)
        linkAfter(l->elems.prev, e);
    else
        linkAfter(&l->elems, e);
    ++l->length;
    return dataOf(e);
}

int QORListElemDelete(QORList* l, void* data) {
    if (l == nullptr || data == nullptr) return -1;
    QORListElem* e = elemOf(data);
    // Steps back to the predecessor, which may be the sentinel. In 1, 2, 3 with the enumerator on
    // 2, deleting 2 moves it to 1, and the next call gives 3.
    for (QORListEnum* en = l->enums; en != nullptr; en = en->next)
        if (en->current == e) en->current = e->prev;
    unlink(e);
    linkAfter(&l->freeRing, e);
    --l->length;
    return 0;
}

QORListEnum* QORListEnumCreate(QORList* l) {
    if (l == nullptr) return nullptr;
    auto* e = static_cast<QORListEnum*>(std::malloc(sizeof(QORListEnum)));
    if (e == nullptr) return nullptr;
    e->state = 0;
    e->list = l;
    e->current = &l->elems;
    e->next = l->enums;
    l->enums = e;
    return e;
}

void* QORListEnumNext(QORListEnum* e) {
    if (e == nullptr || e->state != 0) return nullptr;
    QORListElem* n = e->current->next;
    // At the end the position stays on the last element, so an element appended later is still
    // found.
    if (n == &e->list->elems) return nullptr;
    e->current = n;
    return dataOf(n);
}

void QORListEnumReset(QORListEnum* e) {
    if (e == nullptr || e->state != 0) return;
    e->current = &e->list->elems;
}

int QORListEnumDelete(QORListEnum* e) {
    if (e == nullptr) return -1;
    // After the list is gone, e->list dangles and must not be followed.
    if (e->state == 0) {
        QORListEnum** p = &e->list->enums;
        while (*p != nullptr && *p != e) p = &(*p)->next;
        if (*p == nullptr) return -1;
        *p = e->next;
    }
    std::free(e);
    return 0;
}
