/*
 * Run cuts input lines into records of at most kQuadrelRecord characters and writes the text
 * ProcessRecord makes of each. ProcessRecord walks fieldList from left to right and carries one
 * running shift, so a value that is too long moves the start of the fields after it. Its output
 * goes through strpadcat, which pads but never cuts. Open, read and write failures each end in
 * their own exit code.
 */
#include "tools/quadrel/quadrel.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/runtime/qorfile.h"

// Entry i + 1 gives the limit of field i, so the starts must rise and the last entry only closes
// the table for the loop. Field 5 starts at 20 and field 6 at 33, which leaves 12 columns and one
// blank between them.
const QuadrelField fieldList[13] = {
    {0, 0, 2},  {1, 3, 3},  {2, 7, 4},  {3, 12, 5},   {4, 18, 1},   {5, 20, 12},  {6, 33, 10},
    {7, 44, 8}, {8, 53, 4}, {9, 58, 2}, {10, 61, 20}, {11, 82, 21}, {12, 103, 0},
};

void strpadcat(std::string* out, std::string_view text, size_t width) {
    out->append(text);
    // Without the test the unsigned difference would wrap to a huge count for a text longer than
    // width.
    if (text.size() < width) out->append(width - text.size(), ' ');
}

std::string ProcessRecord(std::string_view record) {
    while (!record.empty() && record.back() == '\n') record.remove_suffix(1);
    const size_t length = record.size();
    std::string out;
    out.reserve(length + 64);
    size_t shift = 0;
    for (int i = 0; i < 12; ++i) {
        const size_t start = fieldList[i].start + shift;
        if (length <= start) break;
        const size_t next = fieldList[i + 1].start + shift;
        size_t end = length;
        bool atBlank = false;
        if (length >= next) {
            // The search starts at the separator column, so blanks inside the field stay in the
            // value. With 14 characters in field 5 it starts at 32 and finds the blank at 34.
            size_t blank = record.find(' ', next - 1);
            if (blank != std::string_view::npos) {
                end = blank;
                atBlank = true;
            }
        }
        std::string_view text = record.substr(start, end - start);
        strpadcat(&out, text, fieldList[i].width);
        // Those 14 characters exceed the width of 12 by 2, so field 6 is then expected at 35
        // instead of 33.
        if (text.size() > fieldList[i].width) shift += text.size() - fieldList[i].width;
        // Two blanks and then a value: the value stands one column late.
        if (i != 7 && i != 8 && atBlank && end + 2 < length && record[end + 1] == ' ' &&
            record[end + 2] != ' ') {
            ++shift;
        }
        if (atBlank) out += "@@";
    }
    // The test keeps substr in range; a start equal to length gives an empty rest.
    if (length >= fieldList[12].start + shift)
        out.append(record.substr(fieldList[12].start + shift));
    out += '\n';
    return out;
}

namespace qor::quadrel {

int Run(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "quadrel";
    const char* inName = "stdin";
    const char* outName = "stdout";
    qor::File named;
    FILE* in = stdin;
    FILE* out = stdout;
    if (argc > 1) {
        inName = argv[1];
        named = qor::OpenForReading(inName);
        if (!named) {
            std::fprintf(stderr, "%s: Could not open %s for reading.\n", program, inName);
            return kExitOpenInput;
        }
        in = named.get();
    }
    // A named output is written aside and replaces the old file only when
    // whole; it must not be the input, which it would replace.
    qor::ReplacingFile target;
    if (argc > 2) {
        outName = argv[2];
        if (qor::SameFile(inName, outName)) {
            std::fprintf(stderr, "%s: %s is the input file; the output must be another file.\n",
                         program, outName);
            return kExitOpenOutput;
        }
        if (target.Open(outName, 0640) != 0) {
            std::fprintf(stderr, "%s: Could not open %s for writing.\n", program, outName);
            return kExitOpenOutput;
        }
        out = target.stream();
    }
    // Static, because stdout still uses its buffer when it is flushed at exit, after Run has
    // returned.
    static char inBuffer[1 << 16];
    static char outBuffer[1 << 16];
    std::setvbuf(in, inBuffer, _IOFBF, sizeof inBuffer);
    std::setvbuf(out, outBuffer, _IOFBF, sizeof outBuffer);
    int rc = kExitOk;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    while (rc == kExitOk && (n = ::getline(&line, &capacity, in)) > 0) {
        // Records of at most kQuadrelRecord characters, as a line reader of
        // that size would hand them out.
        std::string_view rest(line, static_cast<size_t>(n));
        while (!rest.empty()) {
            // A line of 1500 characters and its newline gives records of 999 and 502 characters,
            // each with its own output line.
            std::string_view record = rest.substr(0, kQuadrelRecord);
            rest.remove_prefix(record.size());
            std::string text = ProcessRecord(record);
            if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
                rc = kExitWrite;
                break;
            }
        }
    }
    std::free(line);
    // getline returns -1 both at the end and on an error; only ferror tells them apart.
    if (rc == kExitOk && std::ferror(in)) rc = kExitRead;
    if (target.open()) {
        if (rc == kExitOk && target.Commit() != 0) rc = kExitWrite;
    } else if (rc == kExitOk && std::fflush(out) != 0) {
        rc = kExitWrite;
    }
    if (rc == kExitRead) std::fprintf(stderr, "%s: Error reading from %s.\n", program, inName);
    if (rc == kExitWrite) std::fprintf(stderr, "%s: Error writing to %s.\n", program, outName);
    return rc;
}

}  // namespace qor::quadrel
