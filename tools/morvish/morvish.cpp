#include "tools/morvish/morvish.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/runtime/qorfile.h"
#include "foundation/runtime/qorsys.h"

namespace qor::morvish {
namespace {

const char kIni[] = "../run/sap_time.ini";
const char kIniBackup[] = "../run/sap_time.ini.bck";
const char kDefaultTime[] = "1970010100000000";

bool isStamp(std::string_view text) {
    return text.size() == static_cast<size_t>(kStampLength) &&
           text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The first line of path (at most 255 characters) without its newline;
// false when the file has none.
bool firstLine(const char* path, std::string* line, bool* exists) {
    *exists = false;
    qor::File f = qor::OpenForReading(path);
    if (!f) {
        *exists = qor::FilePresent(path);
        return false;
    }
    *exists = true;
    // A stamp line is short: read a bounded piece of it.
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, f.get()) == nullptr) return false;
    line->assign(buffer);
    if (!line->empty() && line->back() == '\n') line->pop_back();
    return true;
}

// The props file's stamp, else the ini file's, else the default. A text too
// short to hold a stamp, or not digits, counts as absent: copying records
// again is better than never copying them.
std::string rememberedTime(const char* props) {
    std::string line;
    bool exists = false;
    if (firstLine(props, &line, &exists)) {
        if (line.size() >= 1 + kStampLength && line[0] == '#' &&
            isStamp(std::string_view(line).substr(1, kStampLength)))
            return line.substr(1, kStampLength);
    } else if (exists) {
        return kDefaultTime;
    }
    if (firstLine(kIni, &line, &exists) && line.size() >= kStampLength &&
        isStamp(std::string_view(line).substr(0, kStampLength))) {
        return line.substr(0, kStampLength);
    }
    return kDefaultTime;
}

// Writes "#<stamp>\n" into props whole or not at all.
bool storeTime(const char* props, const std::string& stamp) {
    const std::string text = "#" + stamp + "\n";
    return qor::ReplaceFile(props, 0640, [&](FILE* f) {
               return std::fwrite(text.data(), 1, text.size(), f) == text.size();
           }) == 0;
}

// Reads at most max bytes, stopping after a newline, as a line reader with a
// buffer of max + 1 would; bytes are counted, so a NUL is data. 0 at the end.
size_t readPiece(FILE* f, char* buffer, size_t max) {
    size_t n = 0;
    while (n < max) {
        int c = getc_unlocked(f);
        if (c == EOF) break;
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    return n;
}

}  // namespace

int RecordLength(const char* version) {
    return version[0] == '\0' || std::strcmp(version, "4.6") == 0 ? 180 : 200;
}

int Run(int argc, char** argv) {
    if (argc != 5) {
        std::printf("Call as %s outfile infile version props-file\n",
                    argc > 0 ? argv[0] : "morvish");
        return kExitUsage;
    }
    return chop(argv[1], argv[2], argv[3], argv[4]);
}

}  // namespace qor::morvish

int chop(const char* out, const char* in, const char* version, const char* props) {
    using namespace qor::morvish;
    const std::string remembered = rememberedTime(props);
    std::string newest = remembered;
    const size_t length = static_cast<size_t>(RecordLength(version));

    // The input first: a missing input costs the old output nothing. The
    // output is written aside and replaces the old one only when whole.
    qor::File input = qor::OpenForReading(in);
    if (!input) {
        std::fprintf(stderr, "Cannot open file %s for reading\n", in);
        return kExitInput;
    }
    if (qor::SameFile(in, out) || qor::SameFile(in, props)) {
        std::fprintf(stderr, "%s is the input file; the output must be another file\n",
                     qor::SameFile(in, out) ? out : props);
        return kExitOutput;
    }
    qor::ReplacingFile output;
    if (output.Open(out, 0640) != 0) {
        std::fprintf(stderr, "Cannot create file %s\n", out);
        return kExitOutput;
    }
    static char outBuffer[1 << 16];
    std::setvbuf(output.stream(), outBuffer, _IOFBF, sizeof outBuffer);
    std::vector<char> record(length + 1);
    int rc = kExitOk;
    long number = 0;
    for (;;) {
        size_t n = readPiece(input.get(), record.data(), length);
        if (n == 0) break;
        // A shorter piece (the last one, or one cut at a newline) is skipped.
        if (n < length) continue;
        ++number;
        std::string_view stamp(record.data() + kStampOffset, kStampLength);
        // A stamp that is not digits would become the remembered time and
        // hide every later record: such a record is skipped and reported.
        if (!isStamp(stamp)) {
            std::fprintf(stderr, "Record %ld of file %s has no valid time stamp; skipped\n", number,
                         in);
            continue;
        }
        if (stamp < std::string_view(remembered)) continue;
        record[length] = '\n';
        if (std::fwrite(record.data() + 1, 1, length, output.stream()) != length) {
            rc = kExitWrite;
            break;
        }
        newest.assign(stamp);
    }
    if (rc == kExitOk && std::ferror(input.get())) rc = kExitRead;
    if (rc == kExitOk && output.Commit() != 0) rc = kExitWrite;
    if (rc == kExitRead) std::fprintf(stderr, "Error while reading from file %s\n", in);
    if (rc == kExitWrite) std::fprintf(stderr, "Error while writing to file %s\n", out);
    if (rc != kExitOk) return rc;
    if (!storeTime(props, newest)) {
        std::fprintf(stderr, "Error while writing to file %s\n", props);
        return kExitWrite;
    }
    // The ini file is read only once.
    if (::access(kIni, F_OK) == 0) ::rename(kIni, kIniBackup);
    return kExitOk;
}
