/*
 * Runs the generators against known answers and against a second implementation of the bit packing
 * built on OpenSSL's BIGNUM. Because an engine takes its state from the file on each draw, most
 * tests read N and x from that file, step the model from there, and expect the same bytes and the
 * same x written back. Others damage or block the file, or share it between engines and processes.
 * The fixture gives each test its own folder and captures logs and traces, which show the path
 * taken.
 */
#include "agent/security/crypto/bbs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <openssl/bn.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/security/crypto/modular.h"
#include "foundation/runtime/qormem.h"
#include "tests/support/bnutil.h"
#include "tests/support/logcapture.h"

namespace fs = std::filesystem;

namespace {

using qortest::Bn;
using qortest::Hex;

// Each test runs in a folder of its own: <root>/work is the working folder,
// and ../run and ../share are made when a test asks for them.
class BBSTest : public ::testing::Test {
  protected:
    // The process id and the test's name keep folders apart when several runs share one temporary
    // root. The state path is relative, so changing the working folder is what isolates a test.
    void SetUp() override {
        const char* tmp = std::getenv("QOR_TEST_TMP");
        root_ = fs::path(tmp != nullptr ? tmp : "/tmp") /
                ("bbs_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "work");
        previous_ = fs::current_path();
        fs::current_path(root_ / "work");
        qortest::StartLogCapture();
        // The trace texts that traced() looks for are captured only while tracing is on.
        SetTracing(1);
    }
    void TearDown() override {
        SetTracing(0);
        QORLogExit();
        // The old working folder is restored before the test's folder is deleted from under the
        // process.
        fs::current_path(previous_);
        fs::remove_all(root_);
    }

    // A valid state of two 512-bit Blum primes, written to path.
    void writeFixture(const std::string& path = "./BBSstate") {
        Bn p = qortest::NewBn(), q = qortest::NewBn(), n = qortest::NewBn(), x = qortest::NewBn();
        Bn add = qortest::NewBn(), rem = qortest::NewBn();
        // Asks for primes that leave 3 when divided by 4, which is what makes them Blum primes.
        BN_set_word(add.get(), 4);
        BN_set_word(rem.get(), 3);
        BN_generate_prime_ex(p.get(), 512, 0, add.get(), rem.get(), nullptr);
        BN_generate_prime_ex(q.get(), 512, 0, add.get(), rem.get(), nullptr);
        BN_mul(n.get(), p.get(), q.get(), ctx.get());
        // A value in [0, N), as restoreFrom wants x below N.
        BN_rand_range(x.get(), n.get());
        write(path, Hex(n.get()) + "\n" + Hex(x.get()) + "\n");
    }
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::trunc) << text;
    }
    static std::vector<std::string> lines(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The state file's values.
    Bn stateN(const std::string& path = "./BBSstate") { return bnFromHex(lines(path).at(0)); }
    Bn stateX(const std::string& path = "./BBSstate") { return bnFromHex(lines(path).at(1)); }
    static Bn bnFromHex(const std::string& hex) {
        BIGNUM* b = nullptr;
        BN_hex2bn(&b, hex.c_str());
        return Bn(b);
    }
    // The texts traced since the last call.
    static std::vector<std::string> traces() {
        std::vector<std::string> out;
        // Traced texts are picked out of the captured events by module 1; log messages carry other
        // modules.
        for (const qortest::LoggedEvent& e : qortest::capturedEvents)
            if (e.module == 1) out.push_back(e.text);
        return out;
    }
    static bool traced(const std::string& text) {
        for (const std::string& t : traces())
            if (t == text) return true;
        return false;
    }
    // The BBS outputs k bits at a time from x, as the generator packs them:
    // returns the bytes and moves x on.
    std::vector<uint8_t> model(BIGNUM* x, const BIGNUM* n, int k, size_t count) {
        std::vector<uint8_t> out;
        uint32_t acc = 0;
        int have = 0;
        while (out.size() < count) {
            while (have < 8) {
                BN_mod_sqr(x, x, n, ctx.get());
                // BN_get_word returns all ones for a number wider than one word, so a larger x is
                // first cut to 16 bits in a copy. x itself must stay whole for the next squaring.
                uint32_t low = static_cast<uint32_t>(BN_get_word(x) & 0xFFFF);
                if (BN_num_bits(x) > 16) {
                    Bn t = qortest::NewBn();
                    BN_copy(t.get(), x);
                    BN_mask_bits(t.get(), 16);
                    low = static_cast<uint32_t>(BN_get_word(t.get()));
                }
                // Newer bits enter at the bottom and bytes leave from the bottom, as in fill_bbs.
                // Bits left at the end are dropped here too, so one call of the model matches one
                // draw.
                acc = (acc << k) + (low & ((1u << k) - 1));
                have += k;
            }
            out.push_back(static_cast<uint8_t>(acc));
            acc >>= 8;
            have -= 8;
        }
        return out;
    }
    static std::vector<uint8_t> draw(qor::BBSEngine* engine, size_t n) {
        std::vector<uint8_t> out(n);
        BBSSysCompute(engine, n, out.data());
        return out;
    }

    fs::path root_, previous_;
    qortest::BnCtx ctx{BN_CTX_new()};
};

TEST(FastRandom, ParkMillerKnownAnswer) {
    qor::SetFastRandomState(1);
    int32_t v = 0;
    for (int i = 0; i < 10000; ++i) v = fast_random();
    // The published check value of this generator after 10000 steps from state 1.
    EXPECT_EQ(v, 1043618065);
    // Every step is 16807 * state mod (2^31 - 1), at the edges too.
    for (int64_t s : {int64_t{1}, int64_t{2}, int64_t{127773}, int64_t{2147483646},
                      int64_t{0x7FFF0000}, int64_t{0x0000FFFF}, int64_t{1103515245}}) {
        qor::SetFastRandomState(static_cast<int32_t>(s));
        // Computed in 64 bits, where the product cannot overflow. State 2147483646 is -1 modulo
        // 2^31 - 1, so its successor is 2147483647 - 16807 = 2147466840.
        EXPECT_EQ(fast_random(), 16807 * s % 2147483647) << s;
    }
}

TEST(FastRandom, LongValuesStayBelowTheBound) {
    qor::WorkStack stack(100000);
    std::mt19937_64 rng(3);
    Integer big = qortest::RandomInteger(rng, 64);
    // One bit, one full digit, a top digit of 1 above a zero digit, and 64 random digits; between
    // them they use narrow and wide masks on the top digit.
    for (Integer n : {Iushort(1), Iushort(0xFFFF), qortest::FromHex("10000"), big}) {
        bool powerOfTwo = Ieq(Ilshift(Iushort(1), Ihighbit(n)), n);
        bool high = false;
        for (int i = 0; i < 300; ++i) {
            // Gives back each round's Integer, so 300 rounds do not fill the work stack.
            qor::StackFrame frame;
            Integer r = Ilong_fast_random(n);
            ASSERT_EQ(Ilt(r, n), 1) << Hex(n);
            ASSERT_NE(r[0], qor::kSignNegative);
            ASSERT_TRUE(qortest::IsNormal(r));
            high = high || Ibitlength(r) == Ibitlength(n);
        }
        // The top bits are reached (a power of two has none below it).
        if (!powerOfTwo) {
            EXPECT_TRUE(high) << Hex(n);
        }
    }
    EXPECT_EQ(Ilong_fast_random(Iushort(0))[0], qor::kSignZero);
}

// Without a state file the first engine makes one: under ../run when that
// folder exists, else under ../share, else here; private, two lines of
// lower-case hex, a 1024-bit modulus first.
TEST_F(BBSTest, FirstEngineCreatesTheStateFile) {
    struct Layout {
        bool run, share;
        const char* path;
    } layouts[] = {{true, true, "../run/BBSstate"},
                   {false, true, "../share/BBSstate"},
                   {false, false, "./BBSstate"}};
    for (const Layout& l : layouts) {
        // Both folders are removed each time, so no state from the previous layout can be found.
        // The first layout has both and shows that ../run comes before ../share.
        fs::remove_all(root_ / "run");
        fs::remove_all(root_ / "share");
        if (l.run) fs::create_directory(root_ / "run");
        if (l.share) fs::create_directory(root_ / "share");
        EXPECT_EQ(qor::BBSStatePath(), l.path);
        qortest::Logged(74);
        qor::UniquePtr<qor::BBSEngine> engine{BBSSysInit()};
        EXPECT_EQ(qortest::Logged(74),
                  (std::vector<std::string>{"10/4/0: Random generator: generating a new state",
                                            "11/4/0: Random generator: new state generated"}));
        std::vector<std::string> text = lines(l.path);
        ASSERT_EQ(text.size(), 2u) << l.path;
        // 256 hexadecimal digits are 1024 bits; a shorter modulus would print fewer, as no leading
        // zeros are written.
        EXPECT_EQ(text[0].size(), 256u);
        for (const std::string& line : text)
            EXPECT_EQ(line.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
        struct stat st;
        ASSERT_EQ(::stat(l.path, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        Bn n = stateN(l.path), x = stateX(l.path);
        EXPECT_EQ(BN_num_bits(n.get()), 1024);
        EXPECT_LT(BN_cmp(x.get(), n.get()), 0);
        // The engine in memory and the file must agree on N after the save.
        EXPECT_EQ(Hex(engine->N), Hex(n.get()));
        // Only the state file and its lock are left behind.
        size_t files = 0;
        for ([[maybe_unused]] const auto& entry :
             fs::directory_iterator(fs::path(l.path).parent_path()))
            ++files;
        EXPECT_EQ(files, 2u);
    }
}

TEST_F(BBSTest, DrawsGoOnFromTheFile) {
    writeFixture();
    Bn n = stateN();
    qor::UniquePtr<qor::BBSEngine> engine{BBSSysInit()};
    EXPECT_TRUE(qortest::Logged(74).size() == 1);  // restored: only "generated"
    // Opening an engine over a usable file changes x but keeps N.
    EXPECT_EQ(BN_cmp(stateN().get(), n.get()), 0);
    // Every engine starts from a fresh value.
    Bn x = stateX();
    Bn x0 = qortest::NewBn();
    BN_copy(x0.get(), x.get());
    auto first = draw(engine.get(), 5);
    // Five bytes take four squarings: x moves to x^(2^4), and the bytes are
    // the low 10 bits of each step, packed.
    EXPECT_EQ(first, model(x.get(), n.get(), 10, 5));
    EXPECT_EQ(BN_cmp(stateX().get(), x.get()), 0);
    auto second = draw(engine.get(), 5);
    EXPECT_NE(first, second);
    // Starts from the x where the first model call stopped. The first draw used its 40 bits
    // exactly, so nothing was dropped between the two.
    EXPECT_EQ(second, model(x.get(), n.get(), 10, 5));
    EXPECT_EQ(BN_cmp(stateX().get(), x.get()), 0);
    EXPECT_NE(BN_cmp(stateX().get(), x0.get()), 0);
    // A long draw: 384 bytes in one go.
    auto longer = draw(engine.get(), 384);
    // 384 bytes are 3072 bits, so 308 steps are made and 8 of their 3080 bits are dropped.
    EXPECT_EQ(longer, model(x.get(), n.get(), 10, 384));
    // Each draw found a usable file, so none fell back to memory.
    EXPECT_FALSE(traced("QORCrypt: No BBSSysInit has been called before BBSCompute"));
}

// Bits per step follow N's length: a one-digit N gives 4 bits a step, two
// steps a byte.
TEST_F(BBSTest, BitPacking) {
    writeFixture();
    qor::UniquePtr<qor::BBSEngine> engine{BBSSysInit()};
    // Sets a one-digit state straight in the engine: sign, count, digit. It breaks the limits of
    // restoreFrom, so it can never come from a file.
    engine->N[0] = 1;
    engine->N[1] = 1;
    engine->N[2] = 0xC355;
    engine->x[0] = 1;
    engine->x[1] = 1;
    engine->x[2] = 1234;
    uint8_t out[3];
    {
        qor::UseStack use(engine->stack);
        // Called directly because BBSSysCompute would first restore the 1024-bit state and
        // overwrite these values.
        fill_bbs(engine.get(), 3, out);
    }
    uint32_t x = 1234;
    uint8_t expect[3];
    // The first step of a byte gives its high four bits. From 1234 the steps are 22606 (low bits
    // E) and 30141 (low bits D), so the first byte is 0xED. 50005 squared is below 2^32, so x * x
    // does not overflow.
    for (uint8_t& byte : expect) {
        x = x * x % 0xC355;
        uint32_t o1 = x & 0xF;
        x = x * x % 0xC355;
        byte = static_cast<uint8_t>(o1 << 4 | (x & 0xF));
    }
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(expect, expect + 3));
    EXPECT_EQ(engine->x[2], x);
}

TEST_F(BBSTest, TwoEnginesNeverRepeatEachOther) {
    writeFixture();
    Bn n = stateN();
    qor::UniquePtr<qor::BBSEngine> a{BBSSysInit()};
    qor::UniquePtr<qor::BBSEngine> b{BBSSysInit()};
    // Read once both engines are open: opening b replaced the x that a had saved, and a picks up
    // the new one at its draw.
    Bn x = stateX();
    auto fromA = draw(a.get(), 32);
    auto fromB = draw(b.get(), 32);
    EXPECT_NE(fromA, fromB);
    // b went on where a stopped.
    EXPECT_EQ(fromA, model(x.get(), n.get(), 10, 32));
    // x was moved on by the model call for a, so this expects b to start exactly at a's last
    // value, although b's own memory still holds the older one.
    EXPECT_EQ(fromB, model(x.get(), n.get(), 10, 32));
}

// Processes that share one state file take turns: no two draws are the same.
TEST_F(BBSTest, ProcessesTakeTurns) {
    writeFixture();
    constexpr int kChildren = 4, kDraws = 10, kBytes = 16;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            {
                // _exit runs no destructors, so the engine sits in an inner scope and is closed
                // before the child ends.
                qor::UniquePtr<qor::BBSEngine> engine{BBSSysInit()};
                for (int i = 0; i < kDraws; ++i) {
                    auto bytes = draw(engine.get(), kBytes);
                    // Writes this small to a pipe are atomic, so chunks from different children do
                    // not mix.
                    if (::write(fds[1], bytes.data(), kBytes) != kBytes) ::_exit(2);
                }
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(fds[1]);
    std::set<std::vector<uint8_t>> seen;
    std::vector<uint8_t> chunk(kBytes);
    size_t got = 0;
    // The parent has closed its own write end, so the read returns 0 once the last child is gone
    // and the loop ends.
    while (::read(fds[0], chunk.data(), kBytes) == kBytes) {
        seen.insert(chunk);
        ++got;
    }
    ::close(fds[0]);
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(got, size_t{kChildren * kDraws});
    // A set keeps one copy of equal chunks, so equal sizes mean that all 40 draws differ.
    EXPECT_EQ(seen.size(), got);
    ASSERT_EQ(lines("./BBSstate").size(), 2u);
    // The last save must still be a complete and usable state after all the turns.
    EXPECT_LT(BN_cmp(stateX().get(), stateN().get()), 0);
}

// A state file that is not usable is refused as a whole and the engine keeps
// what it has.
TEST_F(BBSTest, UnusableStateFilesAreRefused) {
    writeFixture();
    std::vector<std::string> good = lines("./BBSstate");
    Bn n = bnFromHex(good[0]);
    Bn even = qortest::NewBn(), small = qortest::NewBn(), above = qortest::NewBn();
    BN_sub_word(BN_copy(even.get(), n.get()), 1);
    // 2^990 + 1 is odd and positive but has only 991 bits, so the lower limit of 1000 is what
    // refuses it.
    BN_set_bit(small.get(), 990);
    BN_set_bit(small.get(), 0);
    // N + 2 is a valid positive number and fails only the rule that x is below N.
    BN_add_word(BN_copy(above.get(), n.get()), 2);
    struct Case {
        const char* what;
        std::string text;
        // Null for files that readTokens turns down, since it leaves no trace: a token over 1023
        // characters, fewer than two tokens, or more than 4096 bytes.
        const char* trace;
    } cases[] = {
        {"negative x", good[0] + "\n-5\n", "Found a nonpositive value in BBSstate."},
        {"zero N", "0\n" + good[1] + "\n", "Found a nonpositive value in BBSstate."},
        {"even N", Hex(even.get()) + "\n" + good[1] + "\n", "Found an unusable value in BBSstate."},
        {"short N", Hex(small.get()) + "\n5\n", "Found an unusable value in BBSstate."},
        {"x above N", good[0] + "\n" + Hex(above.get()) + "\n",
         "Found an unusable value in BBSstate."},
        {"non-hex text", good[0] + "\n12xy\n", "Found an unusable value in BBSstate."},
        {"2000-character token", good[0] + "\n" + std::string(2000, 'a') + "\n", nullptr},
        {"missing line", good[0] + "\n", nullptr},
        {"empty file", "", nullptr},
        {"huge file", good[0] + "\n" + good[1] + "\n" + std::string(5000, ' '), nullptr},
    };
    qor::UniquePtr<qor::BBSEngine> engine{BBSSysInit()};
    // The state before any bad file is tried; each refusal is compared with it, so a half-done
    // restore would show.
    std::string n0 = Hex(engine->N), x0 = Hex(engine->x);
    for (const Case& c : cases) {
        write("./BBSstate", c.text);
        traces();
        // Cleared for each case, so a trace from an earlier case cannot satisfy the check.
        qortest::capturedEvents.clear();
        EXPECT_EQ(BBSSysRestoreState(engine.get()), 0) << c.what;
        EXPECT_EQ(Hex(engine->N), n0) << c.what;
        EXPECT_EQ(Hex(engine->x), x0) << c.what;
        if (c.trace != nullptr) {
            EXPECT_TRUE(traced(c.trace)) << c.what;
        }
    }
    // The same N and x in a proper file are accepted, so the refusals above come from the damage
    // and not from the values.
    write("./BBSstate", good[0] + "\n" + good[1] + "\n");
    EXPECT_EQ(BBSSysRestoreState(engine.get()), 1);
    EXPECT_EQ(Hex(engine->N), Hex(n.get()));
}

// A draw over a broken file goes on from memory and repairs the file; a new
// engine over a broken file makes a new state.
TEST_F(BBSTest, BrokenFileAtDrawAndAtOpen) {
    writeFixture();
    qor::UniquePtr<qor::BBSEngine> engine{BBSSysInit()};
    Bn n = stateN(), x = stateX();
    write("./BBSstate", "-5\n");
    qortest::capturedEvents.clear();
    auto bytes = draw(engine.get(), 10);
    EXPECT_TRUE(traced("QORCrypt: No BBSSysInit has been called before BBSCompute"));
    // The file has a single token, so the restore fails and the draw continues from the x in
    // memory, which is the one read above.
    EXPECT_EQ(bytes, model(x.get(), n.get(), 10, 10));
    EXPECT_EQ(BN_cmp(stateX().get(), x.get()), 0);

    // The N line is still good here, yet the file is refused as a whole and a new modulus is made.
    write("./BBSstate", lines("./BBSstate").at(0) + "\n-5\n");
    qortest::Logged(74);
    qor::UniquePtr<qor::BBSEngine> fresh{BBSSysInit()};
    EXPECT_EQ(qortest::Logged(74).size(), 2u);  // generating, generated
    EXPECT_NE(BN_cmp(stateN().get(), n.get()), 0);
}

// When the state cannot be written, the engine says so and goes on.
TEST_F(BBSTest, StateNotWritten) {
    writeFixture();
    qor::UniquePtr<qor::BBSEngine> engine{BBSSysInit()};
    fs::remove("./BBSstate");
    fs::create_directory("./BBSstate");  // rename cannot replace a folder
    qortest::Logged(74);
    // The folder can be opened but not read as a file, so no token is found and the draw uses the
    // state in memory. The save then fails and is logged.
    auto bytes = draw(engine.get(), 8);
    EXPECT_EQ(
        qortest::Logged(74),
        (std::vector<std::string>{"50/4/16: Random generator: state not written to ./BBSstate"}));
    // Differs because x moved on in memory, even though the first draw was never saved.
    auto more = draw(engine.get(), 8);
    EXPECT_NE(bytes, more);
    // No temporary file is left behind.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(".")) ++files;
    EXPECT_EQ(files, 2u);  // the folder and the lock
}

TEST_F(BBSTest, GeneratorEntryPoints) {
    writeFixture();
    qor::BBSEngine* engine = nullptr;
    ASSERT_EQ(BBSInit(&engine), 0);
    uint8_t* out = nullptr;
    ASSERT_EQ(BBSCompute(engine, 20, &out), 0);
    ASSERT_NE(out, nullptr);
    QOR_FREE(out);
    BBSExit(engine);
    ASSERT_EQ(TrueRandomInit(&engine), 0);
    // A draw of 0 bytes succeeds and still hands over a block to free.
    ASSERT_EQ(TrueRandomCompute(engine, 0, &out), 0);
    QOR_FREE(out);
    TrueRandomExit(engine);
    for (const char* t :
         {"QORCrypt: BBSInit called", "QORCrypt: BBSExit called", "QORCrypt: TrueRandomInit called",
          "QORCrypt: TrueRandomCompute called", "QORCrypt: TrueRandomExit called"})
        EXPECT_TRUE(traced(t)) << t;
    EXPECT_EQ(BBSCompute(nullptr, 4, &out), 1);
    // out held the freed block from the draw above, so this shows that it is cleared even when the
    // call fails.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(BBSSeedLen(5), 2);
    EXPECT_EQ(TrueRandomSeedLen(8), 2);
    EXPECT_EQ(BBSSysSeedLen(0), 0);
}

TEST_F(BBSTest, RandomizedIntegers) {
    writeFixture();
    qor::WorkStack stack(100000);
    Integer a = qor::IntegerAlloc(64), b = qor::IntegerAlloc(64);
    // The digits are XORed, not assigned, so both start from zero; any difference between a and b
    // then comes from the random bits.
    std::fill(a + 2, a + 66, uint16_t{0});
    std::fill(b + 2, b + 66, uint16_t{0});
    randomize_Integer(a);
    randomize_Integer(b);
    // Index 65 is the top digit, as the 64 digits start at index 2.
    EXPECT_NE(a[65], 0);
    EXPECT_EQ(Ieq(a, b), 0);
    // randomize_Integer opens an engine with a stack of its own, and the caller's stack has to be
    // the default again afterwards.
    EXPECT_EQ(current_default_stack(), stack.get());
    // The top digit is never left zero.
    Integer one = qor::IntegerAlloc(1);
    for (int i = 0; i < 20; ++i) {
        one[2] = 0;
        system_randomize_Integer(one);
        // With one digit, the digit drawn is also the top one, so a random 0 has to come out as 1.
        EXPECT_NE(one[2], 0);
    }
    uint8_t bytes[64] = {};
    system_randomize_bytes(bytes, sizeof bytes);
    EXPECT_NE(std::vector<uint8_t>(bytes, bytes + 64), std::vector<uint8_t>(64, 0));
}

}  // namespace
