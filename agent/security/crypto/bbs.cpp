/*
 * Produces random bytes by repeated squaring modulo N and keeps N and the current x in a state
 * file shared between processes. BBSSysInit restores or creates the state, picks a new start value
 * and saves it; BBSSysCompute takes the file lock, reads the state again, draws and saves before
 * it lets go. Integer arithmetic runs on a work stack owned by the engine, which is made the
 * default for the length of a call. The BBS and TrueRandom entry points at the end are thin layers
 * over these calls.
 */
#include "agent/security/crypto/bbs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agent/security/crypto/modular.h"
#include "agent/security/crypto/prime.h"
#include "foundation/runtime/qorcodes.h"
#include "foundation/runtime/qorcoding.h"
#include "foundation/runtime/qorfile.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/runtime/qorversion.h"

namespace {

constexpr int kLogModule = QOR_MODULE_RANDOM;
constexpr int kPrimeBits = 512;
constexpr int kSeedDigits = kPrimeBits / 16;
// Bounds on a restored modulus: the generator makes 1024-bit ones.
constexpr int kModulusBitsMin = 1000;
// 16 * 64 = 1024 bits, the most that the engine's fixed N array can hold.
constexpr int kModulusBitsMax = 16 * qor::kBBSDigits;
// Longest token of the state file, and the most of it that is read.
constexpr size_t kTokenMax = 1023;
constexpr size_t kStateFileMax = 4096;
// The constant is already below 2^31 - 1, so the remainder leaves it unchanged and within the
// generator's range.
constexpr int32_t kFastRandomSeed = 1103515245 % 2147483647;

// One state for the whole process, so every caller of fast_random moves the same sequence on.
int32_t g_fastState = kFastRandomSeed;

// A folder exists for us when it is one we could change into.
bool enterable(const char* dir) {
    struct stat st;
    return ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir, X_OK) == 0;
}

// Bytes from the operating system's random source.
void osRandom(uint8_t* buffer, size_t n) {
    while (n > 0) {
        // getrandom may deliver fewer bytes than asked for, so the loop goes on with the rest.
        ssize_t got = ::getrandom(buffer, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            qor::IntegerFatal("no system randomness");
        }
        buffer += got;
        n -= static_cast<size_t>(got);
    }
}

// Holds the exclusive advisory lock of the state file beside it for a scope;
// without a lock file (a folder we cannot write) it goes on unlocked, and
// the state is not saved either.
class StateLock {
  public:
    explicit StateLock(const std::string& path) {
        // The lock sits on a separate file because saving replaces the state file: a lock on the
        // replaced file would not stop a process that opens the new one.
        fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~StateLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

  private:
    int fd_ = -1;
};

bool isOne(const uint16_t* a) {
    return qor::IntegerLength(a) == 1 && a[0] == qor::kSignPositive && a[2] == 1;
}

// Hexadecimal digits with an optional leading '-'.
bool hexToken(std::string_view token) {
    if (!token.empty() && token[0] == '-') token.remove_prefix(1);
    // Refuses a lone "-" as well as an empty token.
    if (token.empty()) return false;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// The first two whitespace-delimited tokens of the file, or false.
bool readTokens(const std::string& path, std::string& first, std::string& second) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // One byte more than the limit, so a file of 4096 bytes passes and a longer one is noticed
    // without reading all of it.
    std::vector<char> text(kStateFileMax + 1);
    size_t have = 0;
    while (have < text.size()) {
        ssize_t got = ::read(fd, text.data() + have, text.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<size_t>(got);
    }
    ::close(fd);
    if (have > kStateFileMax) return false;
    std::string_view rest(text.data(), have);
    std::string* out[2] = {&first, &second};
    for (std::string* token : out) {
        size_t start = rest.find_first_not_of(" \t\n\r\f\v");
        if (start == std::string_view::npos) return false;
        rest.remove_prefix(start);
        // find_first_of gives npos when the token runs to the end of the text, and the minimum
        // turns that into the remaining length.
        size_t end = std::min(rest.find_first_of(" \t\n\r\f\v"), rest.size());
        if (end > kTokenMax) return false;
        token->assign(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    return true;
}

// Reads N and x from the file into the engine; on any fault the engine is
// left as it was. Runs on the engine's stack.
int restoreFrom(qor::BBSEngine* engine, const std::string& path) {
    std::string first, second;
    if (!readTokens(path, first, second)) return 0;
    // atoI is given only text that has passed this check.
    if (!hexToken(first) || !hexToken(second)) {
        QORTrace("Found an unusable value in BBSstate.");
        return 0;
    }
    qor::StackFrame frame;
    Integer n = atoI(first.c_str(), 16);
    Integer x = atoI(second.c_str(), 16);
    if (n[0] != qor::kSignPositive || x[0] != qor::kSignPositive) {
        QORTrace("Found a nonpositive value in BBSstate.");
        return 0;
    }
    int bits = Ibitlength(n);
    // The bit limit keeps both copies below inside the engine's 64-digit arrays, since x is
    // smaller than N. A product of two odd primes is never even.
    if (Ieven(n) || bits < kModulusBitsMin || bits > kModulusBitsMax || Ige(x, n)) {
        QORTrace("Found an unusable value in BBSstate.");
        return 0;
    }
    // The engine is touched only after every check has passed, so it never holds N from one state
    // and x from another.
    IVcopy(engine->N, n);
    IVcopy(engine->x, x);
    return 1;
}

void notWritten(const std::string& path) {
    QOR_LOG(kLogModule, QOR_VERSION_SECURITY, 4, 16, 50,
            ID_LOG_QORCRYPT_BBS_STATE_NOT_WRITTEN_LNG27, path.c_str());
}

// Writes "N\nx\n" (mode 0600) whole or not at all: the state file is never
// empty or cut. Runs on the engine's stack.
void saveTo(qor::BBSEngine* engine, const std::string& path) {
    std::string text;
    {
        qor::StackFrame frame;
        text.append(Itoa(engine->N, 16)).append("\n").append(Itoa(engine->x, 16)).append("\n");
    }
    const int rc = qor::ReplaceFile(path.c_str(), 0600, [&](FILE* f) {
        // Unbuffered: no copy of the state stays behind in a stream buffer.
        return std::setvbuf(f, nullptr, _IONBF, 0) == 0 &&
               std::fwrite(text.data(), 1, text.size(), f) == text.size();
    });
    // The text holds x, from which all later output follows, so it is cleared before the string is
    // freed.
    explicit_bzero(text.data(), text.size());
    if (rc != 0) notWritten(path);
}

// A new Integer of n zero digits.
Integer zeroInteger(int n) {
    Integer r = qor::IntegerAlloc(n);
    // system_randomize_Integer XORs into the digits already there, so they need a defined value
    // first.
    std::fill(r + 2, r + 2 + n, uint16_t{0});
    return r;
}

void wipe(qor::BBSEngine* engine) {
    explicit_bzero(engine->N, sizeof engine->N);
    explicit_bzero(engine->x, sizeof engine->x);
}

}  // namespace

std::string qor::BBSStatePath() {
    if (enterable("../run")) return "../run/BBSstate";
    if (enterable("../share")) return "../share/BBSstate";
    return "./BBSstate";
}

void qor::SetFastRandomState(int32_t state) {
    g_fastState = state;
}

int32_t fast_random() {
    // Carta's method: 16807 * state split into 16-bit halves, reduced by 2^31 - 1
    // without overflow.
    uint32_t state = static_cast<uint32_t>(g_fastState);
    // At most 16807 * 65535 = 1101446745, which fits in 32 bits.
    uint32_t lo = 16807 * (state & 0xFFFF);
    uint32_t hi = 16807 * (state >> 16);
    // hi counts units of 2^16, so its bits from 15 up count units of 2^31, which is 1 modulo 2^31
    // - 1; they are added back as they are. For state 131072, hi is 33614: (846 << 16) + 1 =
    // 55443457, which equals 16807 * 131072 - (2^31 - 1).
    lo += (hi & 0x7FFF) << 16;
    lo += hi >> 15;
    // The sum stays below twice 2^31 - 1, so one subtraction is enough.
    if (lo > 0x7FFFFFFF) lo -= 0x7FFFFFFF;
    g_fastState = static_cast<int32_t>(lo);
    return g_fastState;
}

Integer Ilong_fast_random(const uint16_t* N) {
    int n = qor::IntegerLength(N);
    Integer r = qor::IntegerAlloc(n);
    for (int i = 0; i < n; ++i) r[2 + i] = static_cast<uint16_t>(fast_random());
    if (n > 0) {
        // Masks the top digit to the bit length of N. For N = 0x10000 the top digit is 1, so one
        // bit is kept and r stays below 0x20000.
        int topBits = 16 - cnt0(N[1 + n]);
        r[1 + n] = static_cast<uint16_t>(r[1 + n] & ((1u << topBits) - 1));
    }
    IVnormalize(r);
    // r has no more bits than N and is therefore below 2N, so a single subtraction brings it into
    // range.
    if (Ige(r, N)) IVsub(r, r, N);
    return r;
}

uint8_t system_clock_byte() {
    auto t = static_cast<uint32_t>(std::time(nullptr) + std::clock());
    // The shifts bind tighter than the XORs, and the cast keeps the low byte, where all four bytes
    // have been folded together.
    return static_cast<uint8_t>(t ^ t >> 8 ^ t >> 16 ^ t >> 24);
}

void system_randomize_bytes(uint8_t* buffer, size_t n) {
    std::vector<uint8_t> fresh(n);
    osRandom(fresh.data(), n);
    // The old contents stay part of the mix, so the buffer must be initialised by the caller.
    for (size_t i = 0; i < n; ++i)
        buffer[i] = static_cast<uint8_t>(buffer[i] ^ fresh[i] ^ system_clock_byte());
    explicit_bzero(fresh.data(), n);
}

void system_randomize_Integer(Integer a) {
    size_t n = a[1];
    std::vector<uint8_t> bytes(2 * n);
    for (size_t i = 0; i < n; ++i) qor::PutBE16(bytes.data() + 2 * i, a[2 + i]);
    system_randomize_bytes(bytes.data(), bytes.size());
    for (size_t i = 0; i < n; ++i) a[2 + i] = qor::GetBE16(bytes.data() + 2 * i);
    explicit_bzero(bytes.data(), bytes.size());
    // A nonzero top digit keeps the Integer at its full n digits.
    if (n > 0 && a[1 + n] == 0) a[1 + n] = 1;
}

void randomize_Integer(Integer a) {
    size_t n = a[1];
    std::vector<uint8_t> bytes(2 * n);
    {
        // The engine lives only in this block, so it is closed and wiped before the bytes are
        // mixed in.
        qor::UniquePtr<qor::BBSEngine> engine{BBSSysInit()};
        BBSSysCompute(engine.get(), bytes.size(), bytes.data());
    }
    for (size_t i = 0; i < n; ++i)
        a[2 + i] = static_cast<uint16_t>(a[2 + i] ^ qor::GetBE16(bytes.data() + 2 * i));
    explicit_bzero(bytes.data(), bytes.size());
    system_randomize_Integer(a);
}

void init_bbs(qor::BBSEngine* engine, const uint16_t* p, const uint16_t* q, const uint16_t* start) {
    {
        qor::StackFrame frame;
        Integer n = Imul(p, q);
        // The length is checked before the copy because engine->N has room for 64 digits only.
        if (qor::IntegerLength(n) > qor::kBBSDigits) qor::IntegerFatal("BBS modulus too long");
        IVcopy(engine->N, n);
    }
    {
        // The first value from the start value down that is prime to N.
        qor::StackFrame frame;
        Integer value = Icopy(start);
        IVnormalize(value);
        if (qor::IntegerLength(value) > qor::kBBSDigits) qor::IntegerFatal("BBS start too long");
        for (;;) {
            // Frees the temporaries of one round. value belongs to the outer frame and is
            // overwritten in place, so it survives.
            qor::StackFrame step;
            // For N = 21 and a start of 15 the search passes 15 (shares 3) and 14 (shares 7) and
            // stops at 13.
            if (isOne(Igcd(value, engine->N))) break;
            IVcopy(value, Isub(value, Iushort(1)));
        }
        IVcopy(engine->x, value);
    }
    // The first squaring brings x below N, even when the start value was above it, and makes it a
    // square modulo N. Its output is not used.
    bbs_bits(engine);
}

uint16_t bbs_bits(qor::BBSEngine* engine) {
    qor::StackFrame frame;
    IVcopy(engine->x, Isqrmod(engine->x, engine->N));
    // A zero x has no digits, so there is no x[2] to read.
    return engine->x[1] != 0 ? engine->x[2] : 0;
}

void fill_bbs(qor::BBSEngine* engine, size_t n, uint8_t* buffer) {
    unsigned digits = static_cast<unsigned>(qor::IntegerLength(engine->N));
    // 31 - clz is the floor of the base-2 logarithm. 64 digits are 1024 bits and give k = 10; one
    // digit gives k = 4.
    int k = 31 - __builtin_clz(16 * digits);
    uint32_t mask = (1u << k) - 1;
    uint32_t acc = 0;
    int have = 0;
    for (size_t i = 0; i < n; ++i) {
        // With k = 10 the bits left over after successive bytes are 2, 4, 6 and 8, so the fifth
        // byte needs no new step: five bytes take four squarings. Bits still in acc when the call
        // ends are dropped, so each call begins with a squaring.
        while (have < 8) {
            acc = (acc << k) + (bbs_bits(engine) & mask);
            have += k;
        }
        buffer[i] = static_cast<uint8_t>(acc);
        acc >>= 8;
        have -= 8;
    }
}

qor::BBSEngine* BBSSysInit() {
    auto* engine = QOR_NEW(qor::BBSEngine);
    if (engine == nullptr) qor::IntegerFatal("out of memory for a BBS engine");
    std::memcpy(engine->tag, "BBS", sizeof engine->tag);
    // Remembered before the engine's stack is made and put back at the end, so the caller's
    // default stack is unchanged.
    qor::IntegerStack* previous = current_default_stack();
    engine->stack = newstack(qor::kBBSStackCells);
    {
        std::string path = qor::BBSStatePath();
        // Held until the block ends, after saveTo, so no other process that takes the lock can
        // read the state between this read and this write.
        StateLock lock(path);
        qor::StackFrame frame;
        const uint16_t* p;
        const uint16_t* q;
        Integer start;
        if (restoreFrom(engine, path)) {
            p = Icopy(engine->N);
            // The restored N stands in for p and 1 for q, so init_bbs rebuilds the same modulus
            // and both branches share the code below.
            q = Iushort(1);
            start = Icopy(engine->x);
        } else {
            QOR_LOG(kLogModule, QOR_VERSION_SECURITY, 4, 0, 10,
                    ID_LOG_QORCRYPT_GENERATING_BBS_LNG27);
            Integer seed = zeroInteger(kSeedDigits);
            system_randomize_Integer(seed);
            p = blum_prime(kPrimeBits, seed);
            seed = zeroInteger(kSeedDigits);
            system_randomize_Integer(seed);
            q = blum_prime(kPrimeBits, seed);
            start = zeroInteger(qor::kBBSDigits);
        }
        // Every start value differs from the last saved x.
        system_randomize_Integer(start);
        uint16_t& top = start[1 + start[1]];
        // Keeps the low byte of the top digit and sets its bit 7, so 0x1234 becomes 0x00B4. The
        // start value is thus nonzero, and a 64-digit one has 63 * 16 + 8 = 1016 bits.
        top = static_cast<uint16_t>((top & 0xFF) | 0x80);
        init_bbs(engine, p, q, start);
        QOR_LOG(kLogModule, QOR_VERSION_SECURITY, 4, 0, 11, ID_LOG_QORCRYPT_GENERATED_BBS_LNG27);
        saveTo(engine, path);
    }
    setdefaultstack(previous);
    return engine;
}

void BBSSysCompute(qor::BBSEngine* engine, size_t n, uint8_t* buffer) {
    qor::UseStack use(engine->stack);
    std::string path = qor::BBSStatePath();
    StateLock lock(path);
    // Another engine may have drawn since this one last did, so the file overrides the values in
    // memory. Without a usable file the draw goes on from memory, and saveTo then writes that
    // state out.
    if (!restoreFrom(engine, path))
        QORTrace("QORCrypt: No BBSSysInit has been called before BBSCompute");
    fill_bbs(engine, n, buffer);
    // Saved while the lock is still held, so the next draw starts after the bytes just produced.
    saveTo(engine, path);
}

void BBSSysExit(qor::BBSEngine* engine) {
    if (engine == nullptr) return;
    delstack(engine->stack);
    wipe(engine);
    QOR_FREE(engine);
}

int BBSSysSeedLen(int n) {
    // Rounds n / 4 up: 5 and 8 both give 2, and 0 gives 0.
    return (n + 3) / 4;
}

void BBSSysSaveState(qor::BBSEngine* engine) {
    qor::UseStack use(engine->stack);
    saveTo(engine, qor::BBSStatePath());
}

int BBSSysRestoreState(qor::BBSEngine* engine) {
    qor::UseStack use(engine->stack);
    return restoreFrom(engine, qor::BBSStatePath());
}

int BBSInit(qor::BBSEngine** engine) {
    QORTrace("QORCrypt: BBSInit called");
    *engine = BBSSysInit();
    return 0;
}

int BBSCompute(qor::BBSEngine* engine, size_t n, uint8_t** out) {
    if (out == nullptr) return 1;
    *out = nullptr;
    if (engine == nullptr) return 1;
    // At least one byte is requested, so a draw of 0 bytes still returns a block for the caller to
    // free.
    auto* bytes = static_cast<uint8_t*>(QOR_CALLOC(n > 0 ? n : 1, 1));
    if (bytes == nullptr) return 1;
    BBSSysCompute(engine, n, bytes);
    *out = bytes;
    return 0;
}

void BBSExit(qor::BBSEngine* engine) {
    QORTrace("QORCrypt: BBSExit called");
    BBSSysExit(engine);
}

int BBSSeedLen(int n) {
    return BBSSysSeedLen(n);
}

int TrueRandomInit(qor::BBSEngine** engine) {
    QORTrace("QORCrypt: TrueRandomInit called");
    *engine = BBSSysInit();
    return 0;
}

int TrueRandomCompute(qor::BBSEngine* engine, size_t n, uint8_t** out) {
    QORTrace("QORCrypt: TrueRandomCompute called");
    // Returns 1 with *out set to null when there is no engine, as BBSCompute does.
    return BBSCompute(engine, n, out);
}

void TrueRandomExit(qor::BBSEngine* engine) {
    QORTrace("QORCrypt: TrueRandomExit called");
    BBSSysExit(engine);
}

int TrueRandomSeedLen(int n) {
    return BBSSysSeedLen(n);
}
