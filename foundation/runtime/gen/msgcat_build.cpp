// Build-time helper: turns the message source table into the descriptor table
// (a header and a source file) and the binary catalogue "appmsg.msg".
//
//   msgcat_build messages.tsv qormsgids.h qormsgids.cpp appmsg.msg
//
// Each row: number, group, descriptor id, parameter types ("-" for none),
// text with %1..%8 for the parameters and %% for a percent sign. The table is
// refused when numbers or groups are out of order, an id repeats or lacks its
// group suffix, or a text's markers do not fit its parameter count.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/runtime/qorcoding.h"

namespace {

struct Row {
    int number = 0;
    int group = 0;
    std::string id;  // ID_LOG_<NAME>_LNG<group>
    std::vector<int> types;
    std::string text;  // with markers as bytes 1..8
};

constexpr size_t kMaxText = 4094;

bool Fail(const std::string& where, const std::string& why) {
    std::cerr << where << ": " << why << "\n";
    return false;
}

std::vector<std::string> Split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

bool ParseInt(const std::string& s, int& out) {
    if (s.empty() || s.size() > 6) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

bool ParseRow(const std::string& where, const std::string& line, Row& row) {
    std::vector<std::string> f = Split(line, '\t');
    if (f.size() != 5) return Fail(where, "expected 5 tab-separated fields");
    if (!ParseInt(f[0], row.number)) return Fail(where, "bad message number");
    if (!ParseInt(f[1], row.group)) return Fail(where, "bad group number");
    row.id = f[2];
    const std::string suffix = "_LNG" + f[1];
    if (row.id.rfind("ID_LOG_", 0) != 0 || row.id.size() <= 7 + suffix.size() ||
        row.id.compare(row.id.size() - suffix.size(), suffix.size(), suffix) != 0)
        return Fail(where, "id must be ID_LOG_<NAME>" + suffix);
    for (char c : row.id)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return Fail(where, "id has a character other than A-Z, 0-9 and _");
    if (f[3] != "-") {
        for (const std::string& t : Split(f[3], ',')) {
            int type = 0;
            if (!ParseInt(t, type) || type < 1 || type > 6)
                return Fail(where, "parameter types are 1 to 6");
            row.types.push_back(type);
        }
        if (row.types.size() > 8) return Fail(where, "more than 8 parameters");
    }
    // Markers: %1..%8 become bytes 1..8; every parameter must appear.
    std::set<int> used;
    const std::string& src = f[4];
    for (size_t i = 0; i < src.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        if (c < 32) return Fail(where, "control character in the text");
        if (c != '%') {
            row.text += static_cast<char>(c);
            continue;
        }
        if (i + 1 >= src.size()) return Fail(where, "text ends with a lone %");
        char n = src[++i];
        if (n == '%') {
            row.text += '%';
        } else if (n >= '1' && n <= '8') {
            int k = n - '0';
            if (k > static_cast<int>(row.types.size()))
                return Fail(where, "marker %" + std::string(1, n) + " beyond " +
                                       std::to_string(row.types.size()) + " parameter(s)");
            used.insert(k);
            row.text += static_cast<char>(k);
        } else {
            return Fail(where, "unknown marker %" + std::string(1, n));
        }
    }
    if (used.size() != row.types.size()) return Fail(where, "a parameter is never used");
    if (row.text.empty()) return Fail(where, "empty text");
    if (row.text.size() > kMaxText) return Fail(where, "text longer than 4094 bytes");
    return true;
}

bool ReadTable(const char* path, std::vector<Row>& rows) {
    std::ifstream in(path);
    if (!in) return Fail(path, "cannot open");
    std::string line;
    int lineNo = 0;
    std::set<std::string> ids;
    int lastGroup = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty() || line[0] == '#') continue;
        std::string where = std::string(path) + ":" + std::to_string(lineNo);
        Row row;
        if (!ParseRow(where, line, row)) return false;
        if (row.number != static_cast<int>(rows.size()))
            return Fail(where, "expected message number " + std::to_string(rows.size()));
        if (row.group < lastGroup || row.group > lastGroup + 1)
            return Fail(where, "groups must follow each other in order");
        lastGroup = row.group;
        if (!ids.insert(row.id).second) return Fail(where, "id repeats");
        rows.push_back(std::move(row));
    }
    if (rows.empty()) return Fail(path, "no messages");
    return true;
}

std::string Name(const Row& r) {
    return r.id.substr(7);
}

std::string TypeList(const Row& r) {
    std::string s;
    for (size_t i = 0; i < r.types.size(); ++i) s += (i ? ", " : "") + std::to_string(r.types[i]);
    return s;
}

bool WriteFile(const char* path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) return Fail(path, "cannot write");
    return true;
}

std::string Header(const std::vector<Row>& rows) {
    std::ostringstream o;
    o << "// Generated from messages.tsv by msgcat_build: do not edit.\n"
         "#pragma once\n\n#include \"foundation/runtime/qormsg.h\"\n\n";
    for (const Row& r : rows) {
        o << "extern QOR_MSG_DESCR BASE_LOG_" << Name(r) << ";\n";
        o << "inline constexpr QORMsgId<" << TypeList(r) << "> " << r.id << "{&BASE_LOG_" << Name(r)
          << "};\n";
    }
    return o.str();
}

std::string Source(const std::vector<Row>& rows) {
    std::ostringstream o;
    o << "// Generated from messages.tsv by msgcat_build: do not edit.\n"
         "#include \"foundation/runtime/qormsgids.h\"\n\n";
    for (const Row& r : rows) {
        o << "QOR_MSG_DESCR BASE_LOG_" << Name(r) << " = {" << r.number << ", nullptr, "
          << r.types.size() << ", {";
        for (int i = 0; i < 8; ++i)
            o << (i ? ", " : "") << (i < static_cast<int>(r.types.size()) ? r.types[i] : 0);
        o << "}};\n";
    }
    o << "\nQOR_MSG_DESCR* const qorMsgDescriptors[] = {\n";
    for (const Row& r : rows) o << "    &BASE_LOG_" << Name(r) << ",\n";
    o << "};\n\nstatic_assert(sizeof(qorMsgDescriptors) / sizeof(qorMsgDescriptors[0]) == "
         "QOR_MSG_COUNT,\n              \"the catalogue must hold every message\");\n";
    return o.str();
}

// 12 header bytes, the count, N + 1 offsets from the file start, the texts.
std::string Catalogue(const std::vector<Row>& rows) {
    std::string out("QORMSGCAT\0\0\0", 12);
    const uint32_t n = static_cast<uint32_t>(rows.size());
    qor::AppendLE32(out, n);
    uint32_t offset = 16 + 4 * (n + 1);
    for (const Row& r : rows) {
        qor::AppendLE32(out, offset);
        offset += static_cast<uint32_t>(r.text.size());
    }
    qor::AppendLE32(out, offset);
    for (const Row& r : rows) out += r.text;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: msgcat_build messages.tsv out.h out.cpp out.msg\n";
        return 2;
    }
    std::vector<Row> rows;
    if (!ReadTable(argv[1], rows)) return 1;
    if (!WriteFile(argv[2], Header(rows)) || !WriteFile(argv[3], Source(rows)) ||
        !WriteFile(argv[4], Catalogue(rows)))
        return 1;
    return 0;
}
