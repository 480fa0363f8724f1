/*
 * Keeps a private copy of an option table, scans an argument vector against it, and answers
 * queries from the values stored in the table's rows. Creation checks the whole table first, so
 * later code can index types and names without checks of its own. A parse picks a row by option
 * name, or the free-argument row for a plain word, converts arguments into that row's value list
 * and records where the first error occurred. The getters and the error text read this state. The
 * usage text depends on the table and the program name alone.
 */
#include "tools/common/cmdparse.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/runtime/qormem.h"

// Indexed by type code, so the order must follow the enum; CmdLineParserCreate admits just the
// codes 0 to 7.
const char* const OptionTypeNames[8] = {"INT",    "INT",    "CHAR", "CHAR",
                                        "STRING", "STRING", "FILE", "DIR"};

namespace {

// Indexed by error code in CmdLineParserShowError, so a new code needs its text at the matching
// place.
const char* const kErrorTexts[] = {"no error",
                                   "Unknown option",
                                   "Free argument",
                                   "Wrong number of arguments",
                                   "Option used more than once",
                                   "Wrong type",
                                   "Not Parsed"};

// Differs from CLP_FREE_ID (-1), so that a fault in the free-argument row can be told from a fault
// without a row.
constexpr int kNoOption = -2;
constexpr size_t kUsageColumn = 16;

// CmdLineParserScanValue sets the one field that fits the value's type; the others keep their
// defaults.
struct Value {
    int number = 0;
    char character = 0;
    qor::Text text;
};

struct Row {
    int id = 0;
    std::vector<std::string> names;
    std::string description;
    int valueCount = 0;
    int types[CLP_MAX_VALUES] = {};
    // Set as soon as the option is met, before its values are read, so it stays true when they
    // turn out missing or wrong.
    bool given = false;
    // One flat list over all groups and uses of the option: with groups of two, group g starts at
    // index 2 * g.
    std::vector<Value> values;

    int groupSize() const { return valueCount < 0 ? -valueCount : valueCount; }
    bool repeats() const { return valueCount < 0; }
};

}  // namespace

struct CmdLineParser {
    std::vector<Row> rows;
    std::string program = "program name unknown";
    std::string usage;
    bool usageBuilt = false;
    bool parsed = false;
    int error = CLP_NOTPARSED;
    // Equals argc when a value was missing at the end of the vector, so it must be checked before
    // it indexes argv.
    int errorIndex = 0;
    int errorOption = kNoOption;
    int errorRow = -1;
    // Length of the parsed vector, kept because CmdLineParserShowError receives argv without a
    // length.
    int argc = 0;
};

namespace {

// First row with the id; the row count when there is none.
int CmdLineParserFindEntry(const CmdLineParser* p, int id) {
    // Callers test the result against the row count, not against -1 as they do for
    // CmdLineParserScanOption. When rows share an id, the getters see the first of them.
    const int n = static_cast<int>(p->rows.size());
    for (int r = 0; r < n; ++r)
        if (p->rows[r].id == id) return r;
    return n;
}

// Last row, in table order, with a name equal to name; -1 when none.
int CmdLineParserScanOption(const CmdLineParser* p, const char* name) {
    // Searching backwards lets a later row take the option from an earlier one with the same name.
    for (int r = static_cast<int>(p->rows.size()) - 1; r >= 0; --r)
        for (const std::string& n : p->rows[r].names)
            if (n == name) return r;
    return -1;
}

// Decimal as atoi reads it ("12abc" is 12), held to the int range.
int readDecimal(const char* text) {
    // strtol itself stops at the limits of long; the two comparisons matter where long is wider
    // than int.
    long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Converts text by type and appends it to the row's values; the value is
// stored even when the text fails its type test (5).
int CmdLineParserScanValue(Row& row, int type, const char* text) {
    Value v;
    int rc = CLP_NOERROR;
    switch (type) {
        case CLP_UINT:
        case CLP_INT:
            v.number = readDecimal(text);
            // strtol also gives 0 for text without digits, so 0 is accepted just for the exact
            // text "0". That rejects "abc", but "00" and "-0" too.
            if ((v.number == 0 && std::strcmp(text, "0") != 0) ||
                (type == CLP_UINT && v.number < 0))
                rc = CLP_WRONGTYPE;
            break;
        case CLP_UCHAR:
        case CLP_CHAR:
            v.character = text[0];
            if (text[0] == '\0' || text[1] != '\0') rc = CLP_WRONGTYPE;
            break;
        default:
            v.text.reset(qor_strdup(text));
            break;
    }
    row.values.push_back(std::move(v));
    return rc;
}

// The pointer leads into the row's vector and holds until the next parse clears it. Unknown ids
// and indexes out of range give null, which the getters turn into 0 or null.
const Value* valueAt(const CmdLineParser* p, int id, int index) {
    const int r = CmdLineParserFindEntry(p, id);
    if (r >= static_cast<int>(p->rows.size()) || index < 0) return nullptr;
    const Row& row = p->rows[r];
    if (static_cast<size_t>(index) >= row.values.size()) return nullptr;
    return &row.values[index];
}

}  // namespace

CmdLineParser* CmdLineParserCreate(const CmdLineOption* rows, int count) {
    if (count < 0 || (count > 0 && rows == nullptr)) return nullptr;
    // The whole table is checked before anything is allocated, so a refusal leaves nothing to
    // free. The value count is tested before the types, because it bounds the loop over that fixed
    // array.
    for (int r = 0; r < count; ++r) {
        const CmdLineOption& o = rows[r];
        if (o.nameCount < 0 || o.nameCount > CLP_MAX_NAMES) return nullptr;
        if (o.valueCount < -CLP_MAX_VALUES || o.valueCount > CLP_MAX_VALUES) return nullptr;
        const int group = o.valueCount < 0 ? -o.valueCount : o.valueCount;
        for (int k = 0; k < group; ++k)
            if (o.types[k] < CLP_UINT || o.types[k] > CLP_DIR) return nullptr;
        for (int k = 0; k < o.nameCount; ++k)
            if (o.names[k] == nullptr) return nullptr;
    }
    auto* p = new CmdLineParser;
    p->rows.resize(static_cast<size_t>(count));
    for (int r = 0; r < count; ++r) {
        const CmdLineOption& o = rows[r];
        Row& row = p->rows[r];
        row.id = o.id;
        row.names.assign(o.names, o.names + o.nameCount);
        row.description = o.description ? o.description : "";
        row.valueCount = o.valueCount;
        for (int k = 0; k < row.groupSize(); ++k) row.types[k] = o.types[k];
    }
    return p;
}

void CmdLineParserDelete(CmdLineParser* parser) {
    delete parser;
}

int CmdLineParserParse(CmdLineParser* p, int argc, const char* const* argv) {
    if (p == nullptr || argc < 0 || (argc > 0 && argv == nullptr)) return CLP_NOTPARSED;
    // A new parse forgets the values of the one before, so text pointers fetched earlier must not
    // be used after it.
    for (Row& row : p->rows) {
        row.given = false;
        row.values.clear();
    }
    p->argc = argc;
    if (argc > 0 && argv[0] != nullptr) p->program = argv[0];
    int rc = CLP_NOERROR;
    int index = 0;
    // Row being filled, or -1 between options; it becomes errorRow if the loop ends in an error.
    int faultRow = -1;
    int i = 1;
    while (i < argc && rc == CLP_NOERROR) {
        const char* arg = argv[i];
        int r;
        if (arg[0] == '-' || arg[0] == '/') {
            index = i;
            r = CmdLineParserScanOption(p, arg + 1);
            if (r < 0) {
                rc = CLP_UNKNOWNOPTION;
                break;
            }
            ++i;  // values follow the option
        } else {
            index = i;
            r = CmdLineParserFindEntry(p, CLP_FREE_ID);
            // A free row without values could not consume the argument, so it is refused just as
            // if there were no such row.
            if (r >= static_cast<int>(p->rows.size()) || p->rows[r].valueCount == 0) {
                rc = CLP_FREEARGUMENT;
                break;
            }
            // The free argument is the first value of its row.
        }
        Row& row = p->rows[r];
        faultRow = r;
        const int group = row.groupSize();
        if (row.repeats()) {
            row.given = true;
            int taken = 0;
            // Here "/" does not end the values, unlike at the start of an option. An option
            // directly followed by another takes no values, which is no error, since 0 is a whole
            // number of groups.
            while (i < argc && argv[i][0] != '-' && rc == CLP_NOERROR) {
                index = i;
                // The types repeat with each group: for -2 the values 0, 1, 2, 3 use types 0, 1,
                // 0, 1.
                rc = CmdLineParserScanValue(row, row.types[taken % group], argv[i]);
                ++taken;
                ++i;
            }
            // Checked per use of the option, so a group cannot be completed by a later use. A type
            // error found above keeps its own code.
            if (rc == CLP_NOERROR && taken % group != 0) rc = CLP_WRONGNUMBER;
        } else {
            // Repeating rows may be given again and append their values; a row with a fixed count
            // may not.
            if (row.given) {
                rc = CLP_USEDTWICE;
                break;
            }
            row.given = true;
            if (argc - i < group) {
                index = argc;  // where the missing value was due
                rc = CLP_WRONGNUMBER;
                break;
            }
            // index is set inside the body because i moves on once more after a failed value.
            for (int k = 0; k < group && rc == CLP_NOERROR; ++k, ++i) {
                index = i;
                rc = CmdLineParserScanValue(row, row.types[k], argv[i]);
            }
        }
        // Without this reset, an unknown option further on would be blamed on the row handled
        // before it.
        if (rc == CLP_NOERROR) faultRow = -1;
    }
    p->error = rc;
    p->parsed = rc == CLP_NOERROR;
    p->errorIndex = rc == CLP_NOERROR ? 0 : index;
    p->errorRow = rc == CLP_NOERROR ? -1 : faultRow;
    p->errorOption = p->errorRow >= 0 ? p->rows[p->errorRow].id : kNoOption;
    return rc;
}

int CmdLineParserGetError(const CmdLineParser* p, int* optionId, int* argIndex, int* row) {
    if (p == nullptr) return CLP_NOTPARSED;
    if (optionId) *optionId = p->errorOption;
    if (argIndex) *argIndex = p->errorIndex;
    if (row) *row = p->errorRow;
    return p->error;
}

char* CmdLineParserShowError(const CmdLineParser* p, const char* const* argv, char* buffer,
                             size_t size) {
    if (buffer == nullptr || size == 0) return buffer;
    buffer[0] = '\0';
    if (p == nullptr || p->error == CLP_NOERROR) return buffer;
    const char* argument = "";
    // The index is out of range before the first parse, when argc is 0, and after a missing value,
    // when it equals argc; both show an empty argument.
    if (argv != nullptr && p->errorIndex >= 0 && p->errorIndex < p->argc &&
        argv[p->errorIndex] != nullptr)
        argument = argv[p->errorIndex];
    const char* option = "unknown";
    if (p->errorRow >= 0) {
        const Row& row = p->rows[p->errorRow];
        // Shows the row's first name, which may differ from the name the user typed: a fault on an
        // alias is reported under names[0].
        option = row.names.empty() ? "default" : row.names[0].c_str();
    }
    std::snprintf(buffer, size, "error in commandline (%d)\n%s argument=%s option=%s", p->error,
                  kErrorTexts[p->error], argument, option);
    return buffer;
}

int CmdLineParserTestOption(const CmdLineParser* p, int id) {
    if (p == nullptr) return 0;
    const int r = CmdLineParserFindEntry(p, id);
    return r < static_cast<int>(p->rows.size()) && p->rows[r].given ? 1 : 0;
}

int CmdLineParserCountValue(const CmdLineParser* p, int id) {
    if (p == nullptr) return 0;
    const int r = CmdLineParserFindEntry(p, id);
    if (r >= static_cast<int>(p->rows.size())) return 0;
    return static_cast<int>(p->rows[r].values.size());
}

unsigned CmdLineParserGetUIntValue(const CmdLineParser* p, int id, int index) {
    const Value* v = p ? valueAt(p, id, index) : nullptr;
    // A negative value that failed the CLP_UINT test is still stored and wraps here: with a 32-bit
    // int, -3 reads as 4294967293.
    return v ? static_cast<unsigned>(v->number) : 0;
}

int CmdLineParserGetIntValue(const CmdLineParser* p, int id, int index) {
    const Value* v = p ? valueAt(p, id, index) : nullptr;
    return v ? v->number : 0;
}

unsigned char CmdLineParserGetUCharValue(const CmdLineParser* p, int id, int index) {
    const Value* v = p ? valueAt(p, id, index) : nullptr;
    return v ? static_cast<unsigned char>(v->character) : 0;
}

char CmdLineParserGetCharValue(const CmdLineParser* p, int id, int index) {
    const Value* v = p ? valueAt(p, id, index) : nullptr;
    return v ? v->character : 0;
}

const unsigned char* CmdLineParserGetUCharPtrValue(const CmdLineParser* p, int id, int index) {
    return reinterpret_cast<const unsigned char*>(CmdLineParserGetCharPtrValue(p, id, index));
}

const char* CmdLineParserGetCharPtrValue(const CmdLineParser* p, int id, int index) {
    const Value* v = p ? valueAt(p, id, index) : nullptr;
    return v ? v->text.get() : nullptr;
}

const char* CmdLineParserPrintUsage(CmdLineParser* p) {
    if (p == nullptr) return "";
    if (p->usageBuilt) return p->usage.c_str();
    std::string& u = p->usage;
    // Appends one type word per value of a group, then "+" for a repeating row: -2 with two texts
    // gives " STRING STRING+".
    auto words = [&u](const Row& row) {
        for (int k = 0; k < row.groupSize(); ++k) {
            u += ' ';
            u += OptionTypeNames[row.types[k]];
        }
        if (row.repeats()) u += '+';
    };
    u = "Usage: \t" + p->program + " [options]";
    const int free = CmdLineParserFindEntry(p, CLP_FREE_ID);
    if (free < static_cast<int>(p->rows.size())) {
        const Row& row = p->rows[free];
        words(row);
        u += "\n\t'" + row.description + "'";
    }
    u += "\nOptions:";
    for (const Row& row : p->rows) {
        // Each name gets its own line, and the description follows the last one. A row without
        // names, as the free row usually is, adds nothing here.
        for (size_t n = 0; n < row.names.size(); ++n) {
            const size_t lineStart = u.size();
            u += "\n-" + row.names[n];
            words(row);
            if (n + 1 < row.names.size()) continue;
            // The length includes the leading newline: "\n-logdir STRING" has 15 characters, gets
            // one blank of padding, and the blank before the quote follows. Longer lines get that
            // last blank alone.
            const size_t line = u.size() - lineStart;
            if (line < kUsageColumn) u.append(kUsageColumn - line, ' ');
            u += " '" + row.description + "'";
        }
    }
    u += '\n';
    // The text is not changed after this, so the returned pointer holds until the parser is
    // deleted, and a later parse does not alter the program name in it.
    p->usageBuilt = true;
    return u.c_str();
}
