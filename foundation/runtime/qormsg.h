// Message catalogue: log texts live in a catalogue file ("appmsg.msg"), not in
// the programs. A descriptor (ID_LOG_<NAME>_LNG<group>) names a message by its
// number and gives the types of its parameters; formatting fetches the text and
// puts the parameters in place of its marker bytes 1 to 8.
//
// Formatting a message (the caller frees the result with QOR_FREE):
//
//     char* text = QORMsgFormat(ID_LOG_QORLOG_LOGCLOSED_LNG20, "main log");
//
// QORMsgFormat checks the number and kinds of the arguments against the
// descriptor at compile time (parameter types 1: text or nullptr; 2, 4 and 5:
// an integer; 3: a floating-point number; 6: a TimeVal pointer). To log an
// event in one step, see QORLogMsg / QOR_LOG in qorlog.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct TimeVal;

// Number of descriptors of the system (messages 0 to 674).
constexpr int QOR_MSG_COUNT = 675;
constexpr int QOR_MSG_MAX_PARAMS = 8;

// Parameter types of a descriptor.
enum : int32_t {
    QOR_MSG_TYPE_TEXT = 1,
    QOR_MSG_TYPE_INT = 2,
    QOR_MSG_TYPE_DOUBLE = 3,
    QOR_MSG_TYPE_INT2 = 4,
    QOR_MSG_TYPE_TIME = 5,     // calendar time in seconds
    QOR_MSG_TYPE_TIMEVAL = 6,  // pointer to a TimeVal
};

struct QOR_MSG_DESCR {
    int32_t number;      // index into the catalogue
    char* text;          // cached text, null until first use
    int32_t paramCount;  // 0 to 8
    int32_t types[QOR_MSG_MAX_PARAMS];
};

// Fixed texts of the catalogue layer.
#define QOR_MSG_NOT_FOUND "Message file not found. Message skipped"
#define QOR_MSG_OUT_OF_RANGE "Message file corrupted. Message index out of range"
#define QOR_MSG_BAD_MARKER "Message file corrupted. unexpected number of parameters"
#define QOR_MSG_BAD_ARGS "Message skipped: its parameters do not match the message"

// Catalogue file.
const char* QORMsgFileFind(int argc, char** argv, const char* application);
int QORMsgFileOpen(const char* path, int product, int flag);
void QORMsgFileClose();
int QORMsgFileIsPresent(const char* path);
int QORMsgFileSplitPath(const char* path, char* dir, char* base, char* ext);
constexpr size_t QOR_MSG_PATH_PART = 300;  // room of each QORMsgFileSplitPath part

// Test hook: forgets the path QORMsgFileFind computed for this process.
void QORMsgFileFindReset();

// Little-endian file to big-endian host; the reader itself decodes by bytes.
void ByteReverse(uint32_t* words, int n);
void ByteNoReverse(uint32_t* words, int n);

// Text of a message, kept by the descriptor (not to be freed); null when no
// catalogue can be opened.
const char* QORMsgGetStr(QOR_MSG_DESCR* descr);
const char* QORMsgGetChr(QOR_MSG_DESCR* descr);

// C entry: parameters follow in descriptor order, read by the descriptor's
// types (1 const char*, 2 and 4 int, 3 double, 5 time_t, 6 const TimeVal*).
// Prefer QORMsgFormat, which checks the arguments.
char* QORMsgFormatLogRecord(QOR_MSG_DESCR* descr, ...);

// One parameter with its kind (a QOR_MSG_TYPE_* value; integers use INT).
struct QORMsgArg {
    int kind;
    const char* text;
    long long integer;
    double real;
    const TimeVal* timeval;
};

// Formats with tagged arguments; a count or kind that does not fit the
// descriptor gives QOR_MSG_BAD_ARGS.
char* QORMsgFormatArgs(QOR_MSG_DESCR* descr, const QORMsgArg* args, int count);

// A descriptor that carries its parameter types, so calls are checked when
// they are compiled. Converts to QOR_MSG_DESCR* wherever one is needed.
template <int... Types>
struct QORMsgId {
    QOR_MSG_DESCR* descr;
    constexpr operator QOR_MSG_DESCR*() const { return descr; }
    constexpr QOR_MSG_DESCR* operator->() const { return descr; }
};

namespace qormsg_detail {

template <typename T>
constexpr int KindOf() {
    using U = std::remove_cv_t<std::decay_t<T>>;
    if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*> ||
                  std::is_same_v<U, std::nullptr_t>)
        return QOR_MSG_TYPE_TEXT;
    else if constexpr (std::is_same_v<U, bool>)
        return 0;
    else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>)
        return QOR_MSG_TYPE_INT;
    else if constexpr (std::is_floating_point_v<U>)
        return QOR_MSG_TYPE_DOUBLE;
    else if constexpr (std::is_same_v<U, const TimeVal*> || std::is_same_v<U, TimeVal*>)
        return QOR_MSG_TYPE_TIMEVAL;
    else
        return 0;
}

constexpr bool Fits(int type, int kind) {
    switch (type) {
        case QOR_MSG_TYPE_TEXT:
            return kind == QOR_MSG_TYPE_TEXT;
        case QOR_MSG_TYPE_INT:
        case QOR_MSG_TYPE_INT2:
        case QOR_MSG_TYPE_TIME:
            return kind == QOR_MSG_TYPE_INT;
        case QOR_MSG_TYPE_DOUBLE:
            return kind == QOR_MSG_TYPE_DOUBLE;
        case QOR_MSG_TYPE_TIMEVAL:
            return kind == QOR_MSG_TYPE_TIMEVAL;
        default:
            return false;
    }
}

template <typename T>
QORMsgArg Tag(const T& value) {
    QORMsgArg a{};
    constexpr int kind = KindOf<T>();
    static_assert(kind != 0, "this type cannot be a message parameter");
    a.kind = kind;
    if constexpr (kind == QOR_MSG_TYPE_TEXT) {
        if constexpr (!std::is_same_v<std::decay_t<T>, std::nullptr_t>) a.text = value;
    } else if constexpr (kind == QOR_MSG_TYPE_INT) {
        a.integer = static_cast<long long>(value);
    } else if constexpr (kind == QOR_MSG_TYPE_DOUBLE) {
        a.real = static_cast<double>(value);
    } else {
        a.timeval = value;
    }
    return a;
}

}  // namespace qormsg_detail

// Checked at compile time: the descriptor's types travel with ID_LOG_* names.
template <int... Types, typename... Args>
char* QORMsgFormat(QORMsgId<Types...> id, const Args&... args) {
    static_assert(sizeof...(Types) == sizeof...(Args),
                  "wrong number of parameters for this message");
    static_assert((qormsg_detail::Fits(Types, qormsg_detail::KindOf<Args>()) && ...),
                  "a parameter does not fit the type the message expects");
    if constexpr (sizeof...(Args) == 0) {
        return QORMsgFormatArgs(id.descr, nullptr, 0);
    } else {
        const QORMsgArg tagged[] = {qormsg_detail::Tag(args)...};
        return QORMsgFormatArgs(id.descr, tagged, static_cast<int>(sizeof...(Args)));
    }
}

// Checked at run time, for descriptors chosen while the program runs.
template <typename... Args>
char* QORMsgFormat(QOR_MSG_DESCR* descr, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return QORMsgFormatArgs(descr, nullptr, 0);
    } else {
        const QORMsgArg tagged[] = {qormsg_detail::Tag(args)...};
        return QORMsgFormatArgs(descr, tagged, static_cast<int>(sizeof...(Args)));
    }
}

// Every descriptor in number order (the generated table).
extern QOR_MSG_DESCR* const qorMsgDescriptors[QOR_MSG_COUNT];

#include "foundation/runtime/qormsgids.h"
