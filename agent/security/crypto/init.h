// Work stacks of the Integer arithmetic. Integers are not heap blocks of their
// own: they are carved out of the default work stack and released in bulk.
//
//     qor::WorkStack stack(100000);   // a fresh default stack for one operation
//     {
//         qor::StackFrame frame;      // temporaries die at the end of the block
//         Integer t = Imul(a, b);
//         IVcopy(result, t);          // result was allocated before the frame
//     }
//
// Running out of cells or of marks, or popping more marks than were pushed,
// stops the process with a message: those are faults of the calling code, and
// the checks on outside input (UnpackInteger) keep peers from causing them.
//
// There is one default stack for the process; the arithmetic is for the
// agent's single thread.
#pragma once

#include <cstdint>

#include "foundation/runtime/qorown.h"

namespace qor {

// Nested marks a stack can hold.
constexpr int32_t kStackMarks = 1000;

struct IntegerStack {
    int32_t top;      // index of the lowest cell in use; starts at cells
    int32_t markPos;  // index into marks; starts at kStackMarks
    int32_t cells;    // capacity in 32-bit cells
    int32_t* marks;   // kStackMarks saved tops
    char tag[8];      // "ALLOCED"
    uint16_t* words;  // the cells as 16-bit words, two per cell, zeroed at creation
};

// Writes "Integer: <what>" to standard error and aborts.
[[noreturn]] void IntegerFatal(const char* what);

}  // namespace qor

// A new stack of the given number of 32-bit cells (guarded heap), made the
// default. The caller deletes it with delstack.
qor::IntegerStack* newstack(int32_t cells);
// Frees the stack; the default pointer is left alone.
void delstack(qor::IntegerStack* stack);
qor::IntegerStack* current_default_stack();
void setdefaultstack(qor::IntegerStack* stack);
// Push and pop a mark on the default stack; the pop releases everything
// allocated since the matching push.
void savestack();
void restorestack();
// Storage for w 16-bit words on the default stack (ceil(w / 2) cells, 32-bit
// aligned, contents undefined), valid until the enclosing mark is popped.
uint16_t* lalloca(int32_t words);

QOR_DELETER(qor::IntegerStack, delstack);

namespace qor {

// Brackets temporaries: savestack now, restorestack at the end of the scope.
class StackFrame {
  public:
    StackFrame() { savestack(); }
    ~StackFrame() { restorestack(); }
    StackFrame(const StackFrame&) = delete;
    StackFrame& operator=(const StackFrame&) = delete;
};

// A fresh stack made the default for a scope; the previous default comes back
// and the stack is deleted at the end.
class WorkStack {
  public:
    explicit WorkStack(int32_t cells) : previous_(current_default_stack()), own_(newstack(cells)) {}
    ~WorkStack() { setdefaultstack(previous_); }
    WorkStack(const WorkStack&) = delete;
    WorkStack& operator=(const WorkStack&) = delete;
    IntegerStack* get() const { return own_.get(); }

  private:
    IntegerStack* previous_;
    UniquePtr<IntegerStack> own_;
};

// Makes a given stack the default for a scope.
class UseStack {
  public:
    explicit UseStack(IntegerStack* stack) : previous_(current_default_stack()) {
        setdefaultstack(stack);
    }
    ~UseStack() { setdefaultstack(previous_); }
    UseStack(const UseStack&) = delete;
    UseStack& operator=(const UseStack&) = delete;

  private:
    IntegerStack* previous_;
};

}  // namespace qor
