// One ownership idiom for C++ callers of the C-style API.
//
// qor::UniquePtr<T> frees with the delete function that T's own header
// registers through QOR_DELETER, so a caller never writes a delete by hand:
//
//     qor::UniquePtr<ObjVal> list{ObjValCreate()};
//     ...                      // early returns free it
//     HandOver(list.release());  // ownership moves on explicitly
//
// qor::Text holds a text that must go back with qor_free.
#pragma once

#include <memory>

namespace qor {

// Specialised once per type, in the header that declares its delete function.
template <class T>
struct Deleter;

template <class T>
using UniquePtr = std::unique_ptr<T, Deleter<T>>;

struct FreeDeleter {
    void operator()(void* p) const noexcept;
};
// A text from the guarded heap (qor_strdup, QOR_MALLOC, ...).
using Text = std::unique_ptr<char, FreeDeleter>;

}  // namespace qor

// Registers fn (void fn(T*)) as the way qor::UniquePtr<T> frees.
#define QOR_DELETER(T, fn)                     \
    template <>                                \
    struct qor::Deleter<T> {                   \
        void operator()(T* p) const noexcept { \
            if (p != nullptr) fn(p);           \
        }                                      \
    }
