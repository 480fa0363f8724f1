// The ini file that describes an agent's installation: sections of rows
// "key=value,value,...", each row checked by its section as it is read.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

// One row: the key and its values, with the physical line it came from.
struct IniRow {
    int line = 0;
    std::string key;
    std::vector<std::string> values;
};

// A section in file order; a name may occur more than once.
struct IniSection {
    std::string name;
    std::vector<IniRow> rows;
};

struct IniFile {
    std::vector<IniSection> sections;
};

// Command-line texts a "%N" token stands for: params[0] is the ini file's
// name, params[1] the first parameter after it.
using IniParams = std::span<const char* const>;

// Longest line, its line feed not counted.
constexpr size_t kIniMaxLine = 1023;

enum : int {
    kIniOk = 0,
    kIniCannotOpen = 1,  // the file cannot be opened for reading
    kIniBadLine = 2,     // the first bad line's number (from 1) is handed out
};

// Parse state carried from line to line: the sections so far and where the
// current [database definitions] section stands.
struct IniParseState {
    IniFile* ini = nullptr;
    // 0 no database yet, 1 in a database, 2 in a table, 3 in a record.
    int definitionLevel = 0;
};

// Names the sections accept.
extern const char* const kIniSections[9];
extern const char* const kIniInternalAdapters[25];
extern const char* const kIniExternalAdapters[6];
extern const char* const kIniBaselibKeys[33];
extern const char* const kIniInstallKeys[8];
extern const char* const kIniFieldTypes[8];

}  // namespace qor

// Parses the whole file into ini (cleared first): kIniOk, kIniCannotOpen, or
// kIniBadLine with the line number in *badLine and, when problem is given,
// what is wrong with it (an IniLineProblem code) in *problem. A carriage
// return before a line feed is no part of the line.
[[nodiscard]] int ParseIniFile(const char* path, qor::IniParams params, qor::IniFile* ini,
                               int* badLine, int* problem = nullptr);

// One physical line (without its line feed). 0, or the IniLineProblem code
// of what makes the line bad.
[[nodiscard]] int ParseIniLine(qor::IniParseState* state, std::string_view line,
                               qor::IniParams params, int lineNumber);

namespace qor {
enum IniLineProblem : int {
    kIniLineGood = 0,
    kIniLineInvalidRow = 1,      // the row does not pass its section's check
    kIniLineUnknownSection = 2,  // a header names no known section
    kIniLineNoSection = 3,       // a row before the first header
    kIniLineBadParameter = 4,    // a "%N" token names no parameter
    kIniLineTooLong = 5,         // over kIniMaxLine characters, or a NUL byte
};
// What a problem code means, as a short text for the user.
const char* IniLineProblemText(int problem);
}  // namespace qor

// Offset of the first character that is not a blank, tab or line feed.
size_t FirstNonBlank(std::string_view text);
// The section name of a header line that starts with "[": the text up to
// "]", a line feed or the end.
std::string ScanHeader(std::string_view line);
// Splits a row once at the first "=" and the rest at every ","; trailing
// blanks, tabs and line feeds go from every token, leading ones from the key
// only. A rest that is empty after that gives no values.
std::vector<std::string> Tokenize(std::string_view row);
void RemoveTrailingWhiteSpace(std::string* text);

// 1 when name is one of the nine section names, else 0.
int IsValidHeader(std::string_view name);
// 1 when the row passes its section's check, else 0.
int IsValidLine(qor::IniParseState* state, std::string_view section, const qor::IniRow& row);
int SLCInternalAdapters(const qor::IniRow& row);
int SLCExternalAdapters(const qor::IniRow& row);
int SLCBaselib(const qor::IniRow& row);
int SLCInstallType(const qor::IniRow& row);
int SLCPermissions(const qor::IniRow& row);
int SLCDatabaseDefinitions(qor::IniParseState* state, const qor::IniRow& row);
int InArray(std::string_view word, std::span<const char* const> list);

// The first section of that name, or null.
const qor::IniSection* GetParsedSection(const qor::IniFile& ini, std::string_view name);
// The first row of that key in the section, or null.
const qor::IniRow* GetEntry(const qor::IniSection& section, std::string_view key);
