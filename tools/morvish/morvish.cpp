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

namespace qor::morvish {
namespace {

const char kIni[] = "../run/sap_time.ini";
const char kIniBackup[] = "../run/sap_time.ini.bck";
const char kDefaultTime[] = "1970010100000000";

// The first line of path (at most 255 characters) without its newline;
// false when the file has none.
bool firstLine(const char* path, std::string* line, bool* exists) {
    *exists = false;
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return false;
    *exists = true;
    // A stamp line is short: read a bounded piece of it.
    char buffer[256];
    bool ok = std::fgets(buffer, sizeof buffer, f) != nullptr;
    if (ok) {
        line->assign(buffer);
        if (!line->empty() && line->back() == '\n') line->pop_back();
    }
    std::fclose(f);
    return ok;
}

// The props file's stamp, else the ini file's, else the default. A text too
// short to hold a stamp counts as absent.
std::string rememberedTime(const char* props) {
    std::string line;
    bool exists = false;
    if (firstLine(props, &line, &exists)) {
        if (line.size() >= 1 + kStampLength && line[0] == '#') return line.substr(1, kStampLength);
    } else if (exists) {
        return kDefaultTime;
    }
    if (firstLine(kIni, &line, &exists) && line.size() >= kStampLength) {
        return line.substr(0, kStampLength);
    }
    return kDefaultTime;
}

// Writes "#<stamp>\n" into props through a temporary file in the same
// folder, so a crash never leaves it empty or half-written.
bool storeTime(const char* props, const std::string& stamp) {
    std::string text = "#" + stamp + "\n";
    struct stat st {};
    if (::lstat(props, &st) == 0 && !S_ISREG(st.st_mode)) {
        // Not a plain file (a symlink, a device): a rename would replace it.
        FILE* f = std::fopen(props, "we");
        if (f == nullptr) return false;
        bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        return std::fclose(f) == 0 && ok;
    }
    std::string temp = std::string(props) + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), props) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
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

    FILE* output = std::fopen(out, "we");
    if (output == nullptr) return kExitOutput;
    FILE* input = std::fopen(in, "re");
    if (input == nullptr) {
        std::fclose(output);
        return kExitInput;
    }
    static char outBuffer[1 << 16];
    std::setvbuf(output, outBuffer, _IOFBF, sizeof outBuffer);
    std::vector<char> record(length + 1);
    int rc = kExitOk;
    for (;;) {
        size_t n = readPiece(input, record.data(), length);
        if (n == 0) break;
        // A shorter piece (the last one, or one cut at a newline) is skipped.
        if (n < length) continue;
        std::string_view stamp(record.data() + kStampOffset, kStampLength);
        if (stamp < std::string_view(remembered)) continue;
        record[length] = '\n';
        if (std::fwrite(record.data() + 1, 1, length, output) != length) {
            rc = kExitWrite;
            break;
        }
        newest.assign(stamp);
    }
    if (rc == kExitOk && std::ferror(input)) rc = kExitRead;
    std::fclose(input);
    if (std::fclose(output) != 0 && rc == kExitOk) rc = kExitWrite;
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
