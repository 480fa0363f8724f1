// Block-allocated list of fixed-size elements with enumerators that survive
// deletion. Uses the system allocator directly.
#pragma once

struct QORListElem {
    QORListElem* prev;
    QORListElem* next;
};

struct QORList;

struct QORListEnum {
    int state;  // 0 valid, -1 the list was deleted
    QORListEnum* next;
    QORList* list;
    QORListElem* current;
};

struct QORList {
    int elemSize;  // caller's bytes per element, as given
    int mode;      // 1 append, 2 prepend
    int elemsPerBlock;
    int growable;
    int length;
    QORListElem elems;     // ring sentinel: prev = last, next = first
    QORListElem freeRing;  // ring sentinel of free elements
    QORListEnum* enums;    // singly linked enumerators
    void* blocks;          // chain through each block's first word
};

QORList* QORListCreate(int elemSize, int mode, int elemsPerBlock, int growable);
int QORListDelete(QORList* list);
int QORListLength(const QORList* list);
void* QORListElemCreate(QORList* list);
int QORListElemDelete(QORList* list, void* data);
QORListEnum* QORListEnumCreate(QORList* list);
void* QORListEnumNext(QORListEnum* e);
void QORListEnumReset(QORListEnum* e);
int QORListEnumDelete(QORListEnum* e);
