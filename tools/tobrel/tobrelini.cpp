/*
 * Reads an ini file into sections of rows and gives up at the first line that breaks a rule.
 * ParseIniFile hands physical lines to ParseIniLine, which opens a section for a header or else
 * splits the row, replaces its "%N" tokens and asks IsValidLine to apply the check of the current
 * section. IniParseState carries the sections and the database level from line to line, so lines
 * must go in file order through one state. Later lookups use GetParsedSection and then GetEntry,
 * which point into the IniFile.
 */
#include "tools/tobrel/tobrelini.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "foundation/runtime/qorfile.h"
#include "foundation/store/modid.h"

namespace qor {

// Names match exactly, case included. A new section name also needs a branch in IsValidLine, or
// its rows are all refused, unless it ends in " permissions". The sizes of these tables are
// repeated in the header; one larger than its list would leave null entries, which InArray cannot
// compare.
const char* const kIniSections[9] = {
    "internal adapters",  "external adapters",  "baselib",
    "install type",       "local permissions",  "guiagent permissions",
    "server permissions", "client permissions", "database definitions",
};

const char* const kIniInternalAdapters[25] = {
    "dispatch",
    "control",
    "encryption",
    "route",
    "tcpconn",
    "beep",
    "gui",
    "dbase",
    "localdatabase",
    "timer",
    "passw",
    "localservicelevel",
    "globalservicelevel",
    "userinterface",
    "logadapter",
    "logcollector",
    "worm",
    "ipc",
    "LocalKeyExchangeAdapter",
    "guaranty",
    "FileTransfer",
    "Local Certificate Manager",
    "Certificate Authority",
    "Remote Procedure Call",
    "Internal Audit Vigilor",
};

const char* const kIniExternalAdapters[6] = {
    "ipcworm", "AuditVigilor", "AuditController", "ovusrverd", "Plox", "Realtime Mapper",
};

const char* const kIniBaselibKeys[33] = {
    "Local Agent",
    "Audit Controller Agent",
    "Certificate Authority Agent",
    "Verdanth Agent",
    "Enterprise Database Server Data",
    "Wem Database Server Data",
    "Report Database Server Data",
    "Audit Mapper Path",
    "Report Writer Path",
    "Random Seed",
    "GUI Help File",
    "Install Path",
    "Qex Audit Trail",
    "Qex Audit Bin1",
    "Qex Audit Bin2",
    "GUI Help Path",
    "Report Scripts Path",
    "Dictionaries Path",
    "GUI Reports Path",
    "Chunklog Depot Path",
    "Trelk Jol Log File",
    "Trelk Control File",
    "Mapper Post process",
    "GUI Help Translation File",
    "Mapper Clean process",
    "Mapper group file",
    "Solaris Audit Trail",
    "Agent absent timeout",
    "Retransmission timeout",
    "Alert configuration",
    "Pandrel configuration",
    "experts configuration",
    "Ping frequency (sec)",
};

const char* const kIniInstallKeys[8] = {
    "client", "server", "guiagent", "routes", "clients", "servers", "guiagents", "uiport",
};

const char* const kIniFieldTypes[8] = {
    "uint", "int", "float", "string", "time", "octstr", "objval", "objid",
};

}  // namespace qor

using qor::IniFile;
using qor::IniParams;
using qor::IniParseState;
using qor::IniRow;
using qor::IniSection;

namespace {

// A carriage return does not count as blank, so one inside a line stays in its token.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// A token "%N" becomes params[N]; false for a token that starts with "%" but
// names no parameter ("%", "%x", "%1x" or an N out of range).
bool substitute(std::string* token, IniParams params) {
    // Only the first character decides, so a value such as " %1", which keeps its leading blank,
    // is left as plain text.
    if (token->empty() || (*token)[0] != '%') return true;
    // At most nine digits may follow the "%", so n stays below 1000000000 and cannot overflow even
    // a 32-bit size_t.
    if (token->size() == 1 || token->size() > 10) return false;
    size_t n = 0;
    for (size_t i = 1; i < token->size(); ++i) {
        char c = (*token)[i];
        if (c < '0' || c > '9') return false;
        // For "%12", n goes from 0 to 1 to 12.
        n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (n >= params.size() || params[n] == nullptr) return false;
    *token = params[n];
    return true;
}

}  // namespace

const char* qor::IniLineProblemText(int problem) {
    switch (problem) {
        case kIniLineUnknownSection:
            return "no such section";
        case kIniLineNoSection:
            return "a row before the first [section] header";
        case kIniLineBadParameter:
            return "a %N names no parameter given on the command line";
        case kIniLineTooLong:
            return "the line is longer than 1023 characters or holds a NUL byte";
        case kIniLineInvalidRow:
            return "the row is not valid in its section (its key or its values)";
        default:
            return "";
    }
}

// On any failure the sections are cleared, so the caller gets a complete file or none of it.
int ParseIniFile(const char* path, IniParams params, IniFile* ini, int* badLine, int* problem) {
    ini->sections.clear();
    *badLine = 0;
    if (problem != nullptr) *problem = qor::kIniLineGood;
    qor::File file = qor::OpenForReading(path);
    FILE* f = file.get();
    if (f == nullptr) return qor::kIniCannotOpen;
    IniParseState state;
    state.ini = ini;
    char* buffer = nullptr;
    size_t size = 0;
    int lineNumber = 0;
    int result = qor::kIniOk;
    // getline allocates and grows one buffer that serves all the lines. It returns -1 at the end;
    // a last line without a line feed is still parsed.
    for (ssize_t n; (n = getline(&buffer, &size, f)) > 0;) {
        ++lineNumber;
        // This view is valid only until the next getline, so ParseIniLine must copy whatever it
        // keeps.
        std::string_view line(buffer, static_cast<size_t>(n));
        if (line.back() == '\n') line.remove_suffix(1);
        // An ini file written on Windows ends its lines with CR LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A NUL byte cannot stand in any name or value.
        const bool bad =
            line.size() > qor::kIniMaxLine || line.find('\0') != std::string_view::npos;
        // The test comes before any parsing, so it holds for comment lines too: 1023 characters
        // pass, 1024 do not.
        const int why = bad ? qor::kIniLineTooLong : ParseIniLine(&state, line, params, lineNumber);
        if (why != 0) {
            *badLine = lineNumber;
            if (problem != nullptr) *problem = why;
            result = qor::kIniBadLine;
            break;
        }
    }
    // getline returns -1 for a read error as well as for the end of the file; ferror tells them
    // apart, so that a partly read file is not taken as complete.
    if (result == qor::kIniOk && std::ferror(f)) result = qor::kIniCannotOpen;
    std::free(buffer);
    if (result != qor::kIniOk) ini->sections.clear();
    return result;
}

int ParseIniLine(IniParseState* state, std::string_view line, IniParams params, int lineNumber) {
    // Blanks may stand before a header or a "#" as well as before a key.
    line.remove_prefix(FirstNonBlank(line));
    if (line.empty() || line[0] == '#') return 0;
    std::vector<IniSection>& sections = state->ini->sections;
    if (line[0] == '[') {
        std::string name = ScanHeader(line);
        if (!IsValidHeader(name)) return qor::kIniLineUnknownSection;
        sections.push_back(IniSection{std::move(name), {}});
        // Each header starts the database nesting again, even when it repeats the section before
        // it.
        state->definitionLevel = 0;
        return 0;
    }
    if (sections.empty()) return qor::kIniLineNoSection;
    std::vector<std::string> tokens = Tokenize(line);
    // Tokens are replaced after the split, so a parameter holding "," or "=" stays one token. The
    // key is replaced too, before its section checks it.
    for (std::string& t : tokens)
        if (!substitute(&t, params)) return qor::kIniLineBadParameter;
    IniRow row;
    row.line = lineNumber;
    // Tokenize returns at least the key, so tokens[0] exists and begin() + 1 is a valid position.
    row.key = std::move(tokens[0]);
    row.values.assign(std::make_move_iterator(tokens.begin() + 1),
                      std::make_move_iterator(tokens.end()));
    if (!IsValidLine(state, sections.back().name, row)) return qor::kIniLineInvalidRow;
    sections.back().rows.push_back(std::move(row));
    return 0;
}

size_t FirstNonBlank(std::string_view text) {
    // Text of blanks alone gives its full size, which leaves nothing once that prefix is removed.
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    return i;
}

std::string ScanHeader(std::string_view line) {
    if (!line.empty() && line[0] == '[') line.remove_prefix(1);
    size_t end = line.find_first_of("]\n");
    return std::string(line.substr(0, end));
}

void RemoveTrailingWhiteSpace(std::string* text) {
    size_t n = text->size();
    while (n > 0 && isBlank((*text)[n - 1])) --n;
    text->resize(n);
}

std::vector<std::string> Tokenize(std::string_view row) {
    std::vector<std::string> tokens;
    // Without "=", eq is npos and substr takes the whole row as the key.
    size_t eq = row.find('=');
    std::string_view key = row.substr(0, eq);
    key.remove_prefix(FirstNonBlank(key));
    tokens.emplace_back(key);
    RemoveTrailingWhiteSpace(&tokens.back());
    if (eq == std::string_view::npos) return tokens;
    std::string rest(row.substr(eq + 1));
    // Trimming before the test for empty makes "key=  " a row without values, while "key=," has
    // two empty ones.
    RemoveTrailingWhiteSpace(&rest);
    if (rest.empty()) return tokens;
    for (size_t start = 0;;) {
        size_t comma = rest.find(',', start);
        tokens.push_back(rest.substr(start, comma == std::string::npos ? comma : comma - start));
        RemoveTrailingWhiteSpace(&tokens.back());
        if (comma == std::string::npos) break;
        // After a final comma, start equals rest.size(), which substr accepts. So "a," gives "a"
        // and then an empty value.
        start = comma + 1;
    }
    return tokens;
}

int InArray(std::string_view word, std::span<const char* const> list) {
    for (const char* entry : list)
        if (word == entry) return 1;
    return 0;
}

int IsValidHeader(std::string_view name) {
    return InArray(name, qor::kIniSections);
}

int IsValidLine(IniParseState* state, std::string_view section, const IniRow& row) {
    if (section == "internal adapters") return SLCInternalAdapters(row);
    if (section == "external adapters") return SLCExternalAdapters(row);
    if (section == "baselib") return SLCBaselib(row);
    if (section == "install type") return SLCInstallType(row);
    if (section == "database definitions") return SLCDatabaseDefinitions(state, row);
    // Covers the four permissions sections, which share one check.
    if (section.ends_with(" permissions")) return SLCPermissions(row);
    return 0;
}

int SLCInternalAdapters(const IniRow& row) {
    return InArray(row.key, qor::kIniInternalAdapters);
}

int SLCExternalAdapters(const IniRow& row) {
    // The first value is the program to start.
    return InArray(row.key, qor::kIniExternalAdapters) && !row.values.empty();
}

// The key alone decides; values are accepted in any number and form.
int SLCBaselib(const IniRow& row) {
    return InArray(row.key, qor::kIniBaselibKeys);
}

int SLCInstallType(const IniRow& row) {
    if (!InArray(row.key, qor::kIniInstallKeys)) return 0;
    if (row.key == "server" || row.key == "client" || row.key == "guiagent")
        return row.values.size() == 3;
    return 1;
}

// The key and every value must be names that GetModule finds. A row without values passes on its
// key alone.
int SLCPermissions(const IniRow& row) {
    if (GetModule(row.key.c_str()) == nullptr) return 0;
    for (const std::string& v : row.values)
        if (GetModule(v.c_str()) == nullptr) return 0;
    return 1;
}

// The first value gives the kind of the row, and the level it leaves behind decides what may
// follow. A database sets 1, a table 2 and a record 3; fields need 3 and do not change it. A table
// after a record goes back to 2, so fields are refused until the next record. A refused row leaves
// the level as it was.
int SLCDatabaseDefinitions(IniParseState* state, const IniRow& row) {
    if (row.values.empty() || row.values.size() > 2) return 0;
    const std::string& kind = row.values[0];
    const std::string* option = row.values.size() == 2 ? &row.values[1] : nullptr;
    int& level = state->definitionLevel;
    if (kind == "database") {
        if (option && *option != "relational") return 0;
        level = 1;
    } else if (kind == "table") {
        if (option || level < 1) return 0;
        level = 2;
    } else if (kind == "record") {
        if (option || level < 2) return 0;
        level = 3;
    } else if (InArray(kind, qor::kIniFieldTypes)) {
        if ((option && *option != "key") || level < 3) return 0;
    } else {
        return 0;
    }
    return 1;
}

// The pointer lasts only while the sections vector is neither cleared nor grown. Sections of the
// same name are not merged, so a key in a later one is not found through this result.
const IniSection* GetParsedSection(const IniFile& ini, std::string_view name) {
    for (const IniSection& s : ini.sections)
        if (s.name == name) return &s;
    return nullptr;
}

const IniRow* GetEntry(const IniSection& section, std::string_view key) {
    for (const IniRow& r : section.rows)
        if (r.key == key) return &r;
    return nullptr;
}
