#include "foundation/store/iodbapi.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"
#include "tests/support/logcapture.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void patchWord(const std::string& path, long off, uint32_t word) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(off);
    const char b[4] = {static_cast<char>(word >> 24), static_cast<char>(word >> 16),
                       static_cast<char>(word >> 8), static_cast<char>(word)};
    f.write(b, 4);
}

uint32_t wordAt(const Bytes& b, size_t off) {
    return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) |
           b[off + 3];
}

int put(QORIO* h, const std::string& k, const std::string& v) {
    return QORIOWrite(h, k.data(), static_cast<uint32_t>(k.size()), v.data(),
                      static_cast<uint32_t>(v.size()));
}

int update(QORIO* h, const std::string& k, const std::string& v) {
    return QORIOUpdate(h, k.data(), static_cast<uint32_t>(k.size()), v.data(),
                       static_cast<uint32_t>(v.size()));
}

int erase(QORIO* h, const std::string& k) {
    return QORIOErase(h, k.data(), static_cast<uint32_t>(k.size()));
}

// Value of k, or "<code>" when the read fails.
std::string get(QORIO* h, const std::string& k) {
    std::string buf(64, '\0');
    uint32_t len = 0;
    int rc = QORIORead(h, k.data(), static_cast<uint32_t>(k.size()), buf.data(), 64, &len);
    if (rc == 0 && len > buf.size()) {
        buf.resize(len);
        rc = QORIORead(h, k.data(), static_cast<uint32_t>(k.size()), buf.data(), len, &len);
    }
    if (rc != 0) return "<" + std::to_string(rc) + ">";
    buf.resize(len);
    return buf;
}

// Keys in enumeration order; a failing step other than the end adds "<code>".
std::vector<std::string> keys(QORIO* h) {
    std::vector<std::string> out;
    char buf[QORIO_MAX_KEY];
    uint32_t len = 0;
    int rc = QORIOFirst(h, buf, sizeof buf, &len);
    while (rc == 0) {
        out.emplace_back(buf, len);
        rc = QORIONext(h, out.back().data(), static_cast<uint32_t>(out.back().size()), buf,
                       sizeof buf, &len);
    }
    if (rc != QORIO_ERR_NO_MORE && rc != QORIO_ERR_EMPTY)
        out.push_back("<" + std::to_string(rc) + ">");
    return out;
}

// Captures every log event and trace until destroyed.
class Capture {
  public:
    Capture() {
        QORLogInit();
        if (const char* built = std::getenv("defaultMSGDir")) QORMsgFileOpen(built, 261, 1);
        QORLog* log = nullptr;
        QORLogOpen(&log, "capture", 0, nullptr, qortest::OpenCapture, qortest::WriteCapture,
                   qortest::CloseCapture);
        SetTracing(1);
        qortest::capturedEvents.clear();
    }
    ~Capture() {
        SetTracing(0);
        QORLogExit();
    }
    std::vector<std::string> traces() const {
        std::vector<std::string> out;
        for (const qortest::LoggedEvent& e : qortest::capturedEvents)
            if (e.module == 1) out.push_back(e.text);
        return out;
    }
};

class Store : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* root = std::getenv("QOR_TEST_TMP");
        dir_ = fs::path(root != nullptr ? root : "/tmp") /
               ("iodbapi_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        base_ = (dir_ / "table").string();
    }
    void TearDown() override {
        QORIOSetFaultHook(nullptr);
        for (const char* n : {"table", "copy", "moved", "table.tmp", "table.old"})
            QORIODeleteStatEx((dir_ / n).string().c_str());
        fs::remove_all(dir_);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string idx() const { return base_ + ".idx"; }
    std::string val() const { return base_ + ".val"; }
    uintmax_t idxSize() const { return fs::file_size(idx()); }
    uintmax_t valSize() const { return fs::file_size(val()); }

    QORIO* fresh() {
        EXPECT_EQ(QORIOCreate(base_.c_str(), 0, 0), 0);
        QORIO* h = QORIOOpen(base_.c_str(), 1);
        EXPECT_NE(h, nullptr);
        return h;
    }

    fs::path dir_;
    std::string base_;
};

TEST_F(Store, FreshStoreAndFirstPairAreLaidOutToTheByte) {
    QORIO* h = fresh();
    EXPECT_EQ(fileBytes(idx()), Bytes(60484, 0));
    EXPECT_EQ(valSize(), 0u);
    char buf[8];
    uint32_t len;
    EXPECT_EQ(QORIOFirst(h, buf, sizeof buf, &len), QORIO_ERR_EMPTY);

    ASSERT_EQ(put(h, "ab", "x"), 0);
    Bytes i = fileBytes(idx());
    ASSERT_EQ(i.size(), 60484u + 12);
    for (size_t b = 0; b < 15121; ++b) EXPECT_EQ(wordAt(i, 4 * b), b == 1650 ? 60484u : 0u) << b;
    EXPECT_EQ(wordAt(i, 60484), 0u);  // next
    EXPECT_EQ(wordAt(i, 60488), 0u);  // key offset
    EXPECT_EQ(wordAt(i, 60492), 6u);  // value offset
    EXPECT_EQ(fileBytes(val()), (Bytes{0, 0, 0, 2, 'a', 'b', 0, 0, 0, 1, 'x'}));

    // A second pair in the same bucket goes in front and points at the first.
    ASSERT_EQ(put(h, std::string("ab\0", 3), "yz"), 0);  // bucket 11279
    ASSERT_EQ(put(h, "aq", "1"), 0);
    ASSERT_EQ(put(h, "ba", "2"), 0);  // bucket 1665, after "aq"
    i = fileBytes(idx());
    EXPECT_EQ(wordAt(i, 11279 * 4), 60496u);
    EXPECT_EQ(wordAt(i, 1665 * 4), 60520u);
    EXPECT_EQ(wordAt(i, 60520), 60508u);
    EXPECT_EQ(get(h, "ab"), "x");
    EXPECT_EQ(get(h, std::string("ab\0", 3)), "yz");
    QORIOClose(h);
}

TEST_F(Store, StatusCodes) {
    QORIO* h = fresh();
    ASSERT_EQ(put(h, "k1", "v1"), 0);
    ASSERT_EQ(put(h, "k2", "v2"), 0);
    ASSERT_EQ(put(h, "gone", "v"), 0);
    ASSERT_EQ(erase(h, "gone"), 0);
    std::vector<std::string> order = keys(h);
    ASSERT_EQ(order.size(), 2u);
    const std::string missingDir = path("no/such/dir/t");
    const std::string empty = path("empty");
    ASSERT_EQ(QORIOCreate(empty.c_str(), 0, 0), 0);
    QORIO* e = QORIOOpen(empty.c_str(), 1);
    ASSERT_NE(e, nullptr);
    char buf[16];
    uint32_t len = 0;
    const std::string long_key(QORIO_MAX_KEY + 1, 'k');

    struct Case {
        const char* what;
        std::function<int()> call;
        int code;
    };
    const std::vector<Case> cases = {
        {"create existing", [&] { return QORIOCreate(base_.c_str(), 0, 0); }, 1001},
        {"create in a missing folder", [&] { return QORIOCreate(missingDir.c_str(), 0, 0); }, 1002},
        {"delete in a missing folder", [&] { return QORIODelete(missingDir.c_str()); }, 1003},
        {"write existing key", [&] { return put(h, "k1", "other"); }, 1004},
        {"read absent key", [&] { return QORIORead(h, "zz", 2, buf, 16, &len); }, 1005},
        {"update absent key", [&] { return update(h, "zz", "v"); }, 1005},
        {"erase absent key", [&] { return erase(h, "zz"); }, 1006},
        {"first on an empty store", [&] { return QORIOFirst(e, buf, 16, &len); }, 1007},
        {"next of an erased key", [&] { return QORIONext(h, "gone", 4, buf, 16, &len); }, 1008},
        {"next of the last key", [&] { return QORIONext(h, order[1].data(), 2, buf, 16, &len); },
         1009},
        {"flush without a handle", [&] { return QORIOFlush(nullptr); }, 1010},
        {"write of a key over 4096 bytes", [&] { return put(h, long_key, "v"); }, 1012},
        {"update with a key over 4096 bytes", [&] { return update(h, long_key, "v"); }, 1012},
        {"read without a handle", [&] { return QORIORead(nullptr, "k1", 2, buf, 16, &len); }, 1014},
        {"copy of a missing store",
         [&] { return QORIOCopy(path("missing").c_str(), path("copy").c_str()); }, 1015},
        {"copy onto itself", [&] { return QORIOCopy(base_.c_str(), base_.c_str()); }, 1016},
        {"read of a key over 4096 bytes is not found",
         [&] { return QORIORead(h, long_key.data(), 4097, buf, 16, &len); }, 1005},
    };
    const uintmax_t idxBefore = idxSize(), valBefore = valSize();
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.code) << c.what;
    // Refused writes appended nothing; the table is whole.
    EXPECT_EQ(idxSize(), idxBefore);
    EXPECT_EQ(valSize(), valBefore);
    EXPECT_EQ(get(h, "k1"), "v1");
    EXPECT_EQ(keys(h), order);
    QORIOClose(e);
    QORIOClose(h);
    QORIODeleteStatEx(empty.c_str());
}

TEST_F(Store, ShortBufferReadReportsTheFullLength) {
    QORIO* h = fresh();
    const std::string value(5000, 'v');
    ASSERT_EQ(put(h, "key", value), 0);
    char buf[10] = {};
    uint32_t len = 0;
    ASSERT_EQ(QORIORead(h, "key", 3, buf, 4, &len), 0);
    EXPECT_EQ(len, 5000u);
    EXPECT_EQ(std::string(buf, 5), std::string("vvvv\0", 5));
    ASSERT_EQ(QORIORead(h, "key", 3, nullptr, 0, &len), 0);
    EXPECT_EQ(len, 5000u);
    char kbuf[2];
    ASSERT_EQ(QORIOFirst(h, kbuf, 2, &len), 0);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(get(h, "key"), value);
    QORIOClose(h);
}

TEST_F(Store, CollisionChains) {
    QORIO* h = fresh();
    // Buckets 0, 1650, 1665 ("aq" and "ba"), 11279.
    for (const char* k : {"ab", "aq", "ba"}) ASSERT_EQ(put(h, k, std::string("v") + k), 0);
    ASSERT_EQ(put(h, std::string("ab\0", 3), "nul"), 0);
    ASSERT_EQ(put(h, "", "empty key"), 0);
    const std::vector<std::string> expected = {"", "ab", "ba", "aq", std::string("ab\0", 3)};
    EXPECT_EQ(keys(h), expected);

    // An update appends new blobs but keeps the entry and its place.
    const uintmax_t idxBefore = idxSize(), valBefore = valSize();
    ASSERT_EQ(update(h, "aq", "new"), 0);
    EXPECT_EQ(idxSize(), idxBefore);
    EXPECT_EQ(valSize(), valBefore + 4 + 2 + 4 + 3);
    EXPECT_EQ(keys(h), expected);
    EXPECT_EQ(get(h, "aq"), "new");
    EXPECT_EQ(get(h, ""), "empty key");

    // Erase of the later entry relinks its predecessor; of the head, the bucket.
    ASSERT_EQ(erase(h, "aq"), 0);
    EXPECT_EQ(keys(h), (std::vector<std::string>{"", "ab", "ba", std::string("ab\0", 3)}));
    EXPECT_EQ(wordAt(fileBytes(idx()), 1665 * 4), 60508u);  // "ba" still heads it
    ASSERT_EQ(put(h, "cQ", "third"), 0);                    // also bucket 1665, now the head
    ASSERT_EQ(put(h, "aq", "back"), 0);
    EXPECT_EQ(keys(h),
              (std::vector<std::string>{"", "ab", "aq", "cQ", "ba", std::string("ab\0", 3)}));
    ASSERT_EQ(erase(h, "aq"), 0);
    ASSERT_EQ(erase(h, "ba"), 0);
    EXPECT_EQ(keys(h), (std::vector<std::string>{"", "ab", "cQ", std::string("ab\0", 3)}));
    EXPECT_EQ(get(h, "ba"), "<1005>");
    EXPECT_EQ(get(h, "cQ"), "third");
    EXPECT_EQ(erase(h, "cQ"), 0);
    EXPECT_EQ(wordAt(fileBytes(idx()), 1665 * 4), 0u);
    QORIOClose(h);
}

TEST_F(Store, EnumerationVisitsEveryKeyOnceInBucketOrder) {
    QORIO* h = fresh();
    std::set<std::string> written;
    for (int i = 0; i < 3000; ++i) {
        std::string k = "key-" + std::to_string(i * 7919);
        ASSERT_EQ(put(h, k, std::to_string(i)), 0);
        written.insert(k);
    }
    std::vector<std::string> order = keys(h);
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), written);
    EXPECT_EQ(order.size(), written.size());
    for (size_t i = 1; i < order.size(); ++i)
        ASSERT_LE(IODBHashKey(order[i - 1].data(), order[i - 1].size()),
                  IODBHashKey(order[i].data(), order[i].size()));
    QORIOStatReport r{0, 0, 0, 0};
    EXPECT_EQ(QORIOStat(h, &r), 0);
    EXPECT_EQ(r.records, 3000);
    EXPECT_EQ(r.buckets, 15121);
    EXPECT_GT(r.usedBuckets, 2000);
    EXPECT_GE(r.longestChain, 1);
    QORIOClose(h);
}

TEST_F(Store, ReadOnlyHandleReadsButCannotWrite) {
    QORIO* w = fresh();
    ASSERT_EQ(put(w, "a", "1"), 0);
    QORIO* r = QORIOOpen(base_.c_str(), QORIO_MODE_READ);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(get(r, "a"), "1");
    EXPECT_EQ(put(r, "b", "2"), QORIO_ERR_WRITE);
    // What another handle writes is seen by the next call.
    ASSERT_EQ(put(w, "c", "3"), 0);
    EXPECT_EQ(get(r, "c"), "3");
    QORIOClose(r);
    QORIOClose(w);
}

// Writes n pairs and erases all but `live` of them.
void fill(QORIO* h, int n, int live) {
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(put(h, "key" + std::to_string(i), "value" + std::to_string(i)), 0);
    for (int i = live; i < n; ++i) ASSERT_EQ(erase(h, "key" + std::to_string(i)), 0);
}

uintmax_t liveValBytes(int live) {
    uintmax_t bytes = 0;
    for (int i = 0; i < live; ++i)
        bytes += 8 + ("key" + std::to_string(i)).size() + ("value" + std::to_string(i)).size();
    return bytes;
}

TEST_F(Store, FlushCompactsAbove5000PairsWithATenthLive) {
    QORIO* h = fresh();
    fill(h, 5000, 500);
    const uintmax_t before = valSize();
    ASSERT_EQ(QORIOFlush(h), 0);
    EXPECT_EQ(valSize(), before) << "5000 pairs written is not above the mark";
    ASSERT_EQ(put(h, "one more", "x"), 0);  // 5001 pairs, 501 live: 5010 > 5001
    ASSERT_EQ(erase(h, "one more"), 0);     // 500 live: 5000 < 5001
    ASSERT_EQ(QORIOFlush(h), 0);
    EXPECT_EQ(valSize(), liveValBytes(500));
    EXPECT_EQ(idxSize(), 60484u + 12 * 500);
    for (const std::string& f : {idx(), val()})
        EXPECT_EQ(fs::status(f).permissions(), fs::perms::owner_read | fs::perms::owner_write)
            << "compaction must keep the files private: " << f;
    QORIOStatEx* st = QORIOGetStatEx(base_.c_str());
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->pairsWritten, 500);
    EXPECT_EQ(st->liveRecords, 500);
    EXPECT_EQ(QORIOGetStatEx((base_ + ".tmp").c_str()), nullptr);
    EXPECT_FALSE(fs::exists(base_ + ".tmp.idx"));
    EXPECT_FALSE(fs::exists(base_ + ".old.val"));
    // The handle keeps working on the compacted files.
    EXPECT_EQ(get(h, "key499"), "value499");
    EXPECT_EQ(get(h, "key500"), "<1005>");
    ASSERT_EQ(put(h, "after", "compaction"), 0);
    EXPECT_EQ(get(h, "after"), "compaction");
    EXPECT_EQ(keys(h).size(), 501u);
    QORIOClose(h);
}

TEST_F(Store, CompactionIsTraced) {
    QORIO* h = fresh();
    fill(h, 5001, 500);
    Capture capture;
    QORIOSetFaultHook([](int s) { return s == QORIO_STEP_COPY ? 1 : 0; });
    ASSERT_EQ(QORIOFlush(h), 0);  // a failed compaction does not fail the flush
    QORIOSetFaultHook(nullptr);
    ASSERT_EQ(QORIOFlush(h), 0);
    EXPECT_EQ(capture.traces(),
              (std::vector<std::string>{"Compress " + base_, "Could not compress " + base_,
                                        "Compress " + base_}));
    EXPECT_EQ(idxSize(), 60484u + 12 * 500);
    QORIOClose(h);
}

// A file the process may not open is logged with its full name.
TEST_F(Store, OpenWithoutAccessIsLogged) {
    ASSERT_EQ(QORIOCreate(base_.c_str(), 0, 0), 0);
    fs::permissions(idx(), fs::perms::none);
    fs::permissions(dir_, fs::perms::all);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Root opens anything: test as an ordinary user.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        int status = 0;
        {
            Capture capture;
            if (QORIOOpen(base_.c_str(), 1) != nullptr) status |= 1;
            bool named = false;
            for (const qortest::LoggedEvent& e : qortest::capturedEvents) {
                if (e.module != 9 || e.audience != 4 || e.severity != 16 || e.event != 10)
                    status |= 2;
                if (e.text.find(idx()) != std::string::npos) named = true;
            }
            if (!named) status |= 4;
        }
        ::_exit(status);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened, 2: wrong event fields, 3: no user, 4: no name";
    fs::permissions(idx(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Store, ReopenEstimatesPairsSoGarbageCompactsAtFirstFlush) {
    QORIO* h = fresh();
    fill(h, 6000, 500);
    QORIOClose(h);
    QORIODeleteStatEx(base_.c_str());  // as in a new process
    h = QORIOOpen(base_.c_str(), 1);
    ASSERT_NE(h, nullptr);
    QORIOStatEx* st = QORIOGetStatEx(base_.c_str());
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->liveRecords, 500);
    EXPECT_GT(st->pairsWritten, 5000);
    ASSERT_EQ(QORIOFlush(h), 0);
    EXPECT_EQ(valSize(), liveValBytes(500));
    EXPECT_EQ(get(h, "key7"), "value7");
    QORIOClose(h);
}

TEST_F(Store, CompactionInterruptedAtAnyStepLeavesAReadableTable) {
    static int failAt = 0;
    for (int step = QORIO_STEP_COPY; step <= QORIO_STEP_REOPEN; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        QORIODelete(base_.c_str());
        QORIO* h = fresh();
        fill(h, 300, 40);
        const Bytes idxBefore = fileBytes(idx()), valBefore = fileBytes(val());
        failAt = step;
        QORIOSetFaultHook([](int s) { return s == failAt ? 1 : 0; });
        int rc = QORIOCompress(h);
        QORIOSetFaultHook(nullptr);
        if (step == QORIO_STEP_REOPEN) {
            // The compaction itself went through; the handle is no longer usable.
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(valSize(), liveValBytes(40));
            EXPECT_EQ(get(h, "key1"), "<1014>");
            EXPECT_EQ(put(h, "k", "v"), QORIO_ERR_SEEK);
            EXPECT_EQ(QORIOFlush(h), QORIO_ERR_FLUSH);
            EXPECT_EQ(QORIOCompress(h), 0);  // by name, without touching the handle's files
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(fileBytes(idx()), idxBefore);
            EXPECT_EQ(fileBytes(val()), valBefore);
            EXPECT_EQ(get(h, "key39"), "value39");
        }
        for (const char* leftover : {".tmp.idx", ".tmp.val", ".old.idx", ".old.val"})
            EXPECT_FALSE(fs::exists(base_ + leftover)) << leftover;
        QORIOClose(h);
        QORIO* again = QORIOOpen(base_.c_str(), 1);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(keys(again).size(), 40u);
        EXPECT_EQ(get(again, "key0"), "value0");
        QORIOClose(again);
    }
}

// The process dies between two file moves of a compaction: the next open
// finds the whole table again, under its name, and nothing left beside it.
TEST_F(Store, CompactionKilledBetweenMovesIsRecoveredAtOpen) {
    const std::string old = base_ + ".old", tmp = base_ + ".tmp";
    const std::vector<std::pair<std::string, std::string>> moves = {
        {idx(), old + ".idx"}, {val(), old + ".val"}, {tmp + ".idx", idx()},
        {tmp + ".val", val()}, {old + ".idx", ""},  // the old files are being deleted
    };
    for (size_t done = 1; done <= moves.size(); ++done) {
        SCOPED_TRACE("moves done: " + std::to_string(done));
        QORIODelete(base_.c_str());
        QORIO* h = fresh();
        fill(h, 300, 40);
        QORIOClose(h);
        ASSERT_EQ(QORIOCopy(base_.c_str(), tmp.c_str()), 0);
        for (size_t i = 0; i < done; ++i) {
            if (moves[i].second.empty())
                fs::remove(moves[i].first);
            else
                fs::rename(moves[i].first, moves[i].second);
        }
        for (bool viaCreate : {true, false}) {
            if (viaCreate) {
                EXPECT_EQ(QORIOCreate(base_.c_str(), 0, 0), QORIO_ERR_EXISTS);
            }
            QORIO* again = QORIOOpen(base_.c_str(), 1);
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(keys(again).size(), 40u);
            EXPECT_EQ(get(again, "key39"), "value39");
            QORIOClose(again);
        }
        for (const std::string& leftover : {tmp + ".idx", tmp + ".val", old + ".idx", old + ".val"})
            EXPECT_FALSE(fs::exists(leftover)) << leftover;
    }
}

TEST_F(Store, DamagedFilesFailPromptly) {
    QORIO* h = fresh();
    ASSERT_EQ(put(h, "aq", "1"), 0);  // entry 60484
    ASSERT_EQ(put(h, "ba", "2"), 0);  // entry 60496, heads bucket 1665
    ASSERT_EQ(put(h, "zz", "3"), 0);
    QORIOClose(h);

    // A chain cycle: "aq" points back at "ba".
    patchWord(idx(), 60484, 60496);
    QORIODeleteStatEx(base_.c_str());
    const auto start = std::chrono::steady_clock::now();
    h = QORIOOpen(base_.c_str(), 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(QORIOGetStatEx(base_.c_str()), nullptr) << "the scan must fail, not hang";
    char buf[8];
    uint32_t len;
    EXPECT_EQ(QORIORead(h, "cQ", 2, buf, 8, &len), QORIO_ERR_READ);
    EXPECT_EQ(put(h, "cQ", "x"), QORIO_ERR_READ);
    EXPECT_EQ(get(h, "zz"), "3");
    QORIOStatReport r{0, 0, 0, 0};
    EXPECT_EQ(QORIOStat(h, &r), 0);
    EXPECT_NE(QORIOCompress(h), 0);
    EXPECT_EQ(get(h, "zz"), "3");
    QORIOClose(h);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    patchWord(idx(), 60484, 0);

    // Length words that claim 4 GiB, or more than the file holds.
    h = QORIOOpen(base_.c_str(), 1);
    ASSERT_NE(h, nullptr);
    const long aqValue = 4 + 2;
    patchWord(val(), aqValue, 0xFFFFFFFF);
    EXPECT_EQ(QORIORead(h, "aq", 2, buf, 8, &len), QORIO_ERR_READ);
    EXPECT_EQ(QORIORead(h, "aq", 2, nullptr, 0, &len), QORIO_ERR_READ);
    patchWord(val(), aqValue, 1000);
    EXPECT_EQ(QORIORead(h, "aq", 2, buf, 8, &len), QORIO_ERR_READ);
    EXPECT_EQ(QORIOCopy(base_.c_str(), path("copy").c_str()), QORIO_ERR_READ);
    EXPECT_FALSE(fs::exists(path("copy.idx")));
    patchWord(val(), aqValue, 1);
    EXPECT_EQ(get(h, "aq"), "1");
    patchWord(val(), 0, 0xFFFFFFFF);  // key length of "aq"
    EXPECT_EQ(QORIORead(h, "aq", 2, buf, 8, &len), QORIO_ERR_READ);
    EXPECT_EQ(keys(h), (std::vector<std::string>{"ba", "<1011>"}));
    patchWord(val(), 0, 4097);
    EXPECT_EQ(get(h, "ba"), "2");  // found before the damaged key is reached
    EXPECT_EQ(get(h, "cQ"), "<1011>");
    patchWord(val(), 0, 2);
    EXPECT_EQ(get(h, "aq"), "1");

    // A link into the bucket table.
    patchWord(idx(), 1665 * 4, 8);
    EXPECT_EQ(get(h, "ba"), "<1011>");
    QORIOClose(h);
}

TEST_F(Store, CreateOverHalfAStoreStartsAfresh) {
    { std::ofstream(idx()) << "garbage"; }
    ASSERT_FALSE(fs::exists(val()));
    ASSERT_EQ(QORIOCreate(base_.c_str(), 0, 0), 0);
    EXPECT_EQ(fileBytes(idx()), Bytes(60484, 0));
    EXPECT_EQ(valSize(), 0u);
}

TEST_F(Store, DeleteCopyAndRename) {
    QORIO* h = fresh();
    fill(h, 50, 30);
    ASSERT_EQ(update(h, "key3", "changed"), 0);
    const std::vector<std::string> order = keys(h);
    QORIOClose(h);

    const std::string copy = path("copy"), moved = path("moved");
    ASSERT_EQ(QORIOCopy(base_.c_str(), copy.c_str()), 0);
    QORIO* c = QORIOOpen(copy.c_str(), 1);
    ASSERT_NE(c, nullptr);
    const std::vector<std::string> copied = keys(c);
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()),
              std::set<std::string>(copied.begin(), copied.end()));
    EXPECT_EQ(get(c, "key3"), "changed");
    EXPECT_EQ(fs::file_size(copy + ".idx"), 60484u + 12 * 30);
    QORIOClose(c);

    // A rename whose second half fails puts the first back.
    QORIOSetFaultHook([](int s) { return s == QORIO_STEP_RENAME_VAL ? 1 : 0; });
    EXPECT_NE(QORIORename(copy.c_str(), moved.c_str()), 0);
    QORIOSetFaultHook(nullptr);
    EXPECT_TRUE(fs::exists(copy + ".idx"));
    EXPECT_FALSE(fs::exists(moved + ".idx"));
    ASSERT_NE(QORIOGetStatEx(copy.c_str()), nullptr);

    ASSERT_EQ(QORIORename(copy.c_str(), moved.c_str()), 0);
    EXPECT_EQ(QORIOGetStatEx(copy.c_str()), nullptr);
    ASSERT_NE(QORIOGetStatEx(moved.c_str()), nullptr);
    EXPECT_EQ(QORIOGetStatEx(moved.c_str())->liveRecords, 30);
    QORIO* m = QORIOOpen(moved.c_str(), 2);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(get(m, "key29"), "value29");
    QORIOClose(m);

    // Handles outlive a delete of their store's statistics without harm.
    QORIO* a = QORIOOpen(moved.c_str(), 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(QORIODelete(moved.c_str()), 0);
    EXPECT_FALSE(fs::exists(moved + ".idx"));
    EXPECT_FALSE(fs::exists(moved + ".val"));
    EXPECT_EQ(QORIOGetStatEx(moved.c_str()), nullptr);
    EXPECT_NE(put(a, "k", "v"), 0);  // the bucket table was truncated away
    EXPECT_EQ(QORIOFlush(a), 0);
    QORIOClose(a);
}

}  // namespace
