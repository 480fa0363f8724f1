// Command-line parser: turns a program's argument vector into typed option
// values by a table of option rows, reports parse errors with a fixed text and
// builds a usage text from the same table.
//
//     static const CmdLineOption rows[] = {
//         {0, 2, {"?", "help"}, "Display usage message", 0, {}},
//         {1, 1, {"out"}, "output file", 1, {CLP_FILE}},
//         {2, 1, {"properties"}, "properties", -2, {CLP_CHARPTR, CLP_CHARPTR}},
//     };
//     qor::UniquePtr<CmdLineParser> p{CmdLineParserCreate(rows, 3)};
//     if (CmdLineParserParse(p.get(), argc, argv) != 0) ...
//
// Arguments that begin with "-" or "/" name options (so an absolute path is
// never a free argument). A row with n > 0 values takes exactly the next n
// arguments, whatever they begin with; a row with n < 0 takes repeating groups
// of |n| values up to the next argument that begins with "-".
#pragma once

#include <cstddef>

#include "foundation/runtime/qorown.h"

// Value types of an option row, with the usage word each shows.
enum : int {
    CLP_UINT = 0,      // "INT", stored as int, must not be negative
    CLP_INT = 1,       // "INT", stored as int
    CLP_UCHAR = 2,     // "CHAR", one character
    CLP_CHAR = 3,      // "CHAR", one character
    CLP_UCHARPTR = 4,  // "STRING", own copy of the text
    CLP_CHARPTR = 5,   // "STRING", own copy of the text
    CLP_FILE = 6,      // "FILE", a plain text (not looked up)
    CLP_DIR = 7,       // "DIR", a plain text (not looked up)
};

// Usage words of the value types, by type code.
extern const char* const OptionTypeNames[8];

// Parse results and the last-error codes.
enum : int {
    CLP_NOERROR = 0,        // "no error"
    CLP_UNKNOWNOPTION = 1,  // "Unknown option"
    CLP_FREEARGUMENT = 2,   // "Free argument"
    CLP_WRONGNUMBER = 3,    // "Wrong number of arguments"
    CLP_USEDTWICE = 4,      // "Option used more than once"
    CLP_WRONGTYPE = 5,      // "Wrong type"
    CLP_NOTPARSED = 6,      // "Not Parsed"
};

// Id of the row that takes free arguments (those not introduced by an option).
constexpr int CLP_FREE_ID = -1;
constexpr int CLP_MAX_NAMES = 5;
constexpr int CLP_MAX_VALUES = 5;

// One option row. names are matched without the leading "-" or "/".
// valueCount: 0 a flag, n > 0 exactly n values, n < 0 repeating groups of |n|.
struct CmdLineOption {
    int id;
    int nameCount;  // 0..CLP_MAX_NAMES
    const char* names[CLP_MAX_NAMES];
    const char* description;
    int valueCount;  // -CLP_MAX_VALUES..CLP_MAX_VALUES
    int types[CLP_MAX_VALUES];
};

struct CmdLineParser;

// A new parser with its own copies of the rows (the table may go away); null
// when a row has more than 5 names or values, an unknown value type, or memory
// runs out.
CmdLineParser* CmdLineParserCreate(const CmdLineOption* rows, int count);
// Frees the parser and every text value it stored.
void CmdLineParserDelete(CmdLineParser* parser);
QOR_DELETER(CmdLineParser, CmdLineParserDelete);

// Parses argv[1..argc-1] (argv[0] is the program name); stops at the first
// error. 0 or an error code. A value that fails its type test (5) is stored
// all the same.
[[nodiscard]] int CmdLineParserParse(CmdLineParser* parser, int argc, const char* const* argv);

// The last error code (6 until a parse). Each out pointer may be null: the
// id of the row at fault (-2 when none), the index of the argument, the row.
int CmdLineParserGetError(const CmdLineParser* parser, int* optionId, int* argIndex, int* row);
// Writes "error in commandline (%d)\n%s argument=%s option=%s" (cut to size)
// into buffer and returns it; an empty text when there is no error. argv is the
// vector that was parsed; an error index past its end shows an empty argument.
char* CmdLineParserShowError(const CmdLineParser* parser, const char* const* argv, char* buffer,
                             size_t size);

// Whether the option was given; an id without a row reads as absent.
int CmdLineParserTestOption(const CmdLineParser* parser, int id);
// Number of values stored for the option (0 for an id without a row).
int CmdLineParserCountValue(const CmdLineParser* parser, int id);
// Value number index of the option, as stored for its type; 0 or null for an
// id or index without a value. Texts stay owned by the parser.
unsigned CmdLineParserGetUIntValue(const CmdLineParser* parser, int id, int index);
int CmdLineParserGetIntValue(const CmdLineParser* parser, int id, int index);
unsigned char CmdLineParserGetUCharValue(const CmdLineParser* parser, int id, int index);
char CmdLineParserGetCharValue(const CmdLineParser* parser, int id, int index);
const unsigned char* CmdLineParserGetUCharPtrValue(const CmdLineParser* parser, int id, int index);
const char* CmdLineParserGetCharPtrValue(const CmdLineParser* parser, int id, int index);

// The usage text, built at the first call and owned by the parser; asked for
// before a parse it names "program name unknown".
const char* CmdLineParserPrintUsage(CmdLineParser* parser);
