#include "foundation/store/iodbapi.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sched.h>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime/qorcoding.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qorlogdev.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/iodbmap.h"
#include "tests/support/logcapture.h"
#include "tests/support/scratch.h"
#include "tests/support/smallfs.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes one big-endian word into a file, as damage would.
void patchWord(const std::string& path, long off, uint32_t word) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(off);
    unsigned char b[4];
    qor::PutBE32(b, word);
    f.write(reinterpret_cast<const char*>(b), 4);
}

uint32_t wordAt(const Bytes& b, size_t off) {
    return qor::GetBE32(std::span<const unsigned char>(b).subspan(off).first<4>());
}

using Table = qor::UniquePtr<QORIO>;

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

class Store : public ::testing::Test {
  protected:
    void TearDown() override {
        QORIOSetFaultHook(nullptr);
        for (const char* n : {"table", "copy", "moved", "table.tmp", "table.old"})
            QORIODeleteStatEx((dir_ / n).string().c_str());
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string idx() const { return base_ + ".idx"; }
    std::string val() const { return base_ + ".val"; }
    uintmax_t idxSize() const { return fs::file_size(idx()); }
    uintmax_t valSize() const { return fs::file_size(val()); }

    Table fresh() {
        EXPECT_EQ(QORIOCreate(base_.c_str(), 0, 0), 0);
        Table h{QORIOOpen(base_.c_str(), 1)};
        EXPECT_NE(h, nullptr);
        return h;
    }

    qortest::Scratch scratch_;
    fs::path dir_ = scratch_.path();
    std::string base_ = (dir_ / "table").string();
};

TEST_F(Store, FreshStoreAndFirstPairAreLaidOutToTheByte) {
    Table h = fresh();
    EXPECT_EQ(fileBytes(idx()), Bytes(60484, 0));
    EXPECT_EQ(valSize(), 0u);
    char buf[8];
    uint32_t len;
    EXPECT_EQ(QORIOFirst(h.get(), buf, sizeof buf, &len), QORIO_ERR_EMPTY);

    ASSERT_EQ(put(h.get(), "ab", "x"), 0);
    Bytes i = fileBytes(idx());
    ASSERT_EQ(i.size(), 60484u + 12);
    for (size_t b = 0; b < 15121; ++b) EXPECT_EQ(wordAt(i, 4 * b), b == 1650 ? 60484u : 0u) << b;
    EXPECT_EQ(wordAt(i, 60484), 0u);  // next
    EXPECT_EQ(wordAt(i, 60488), 0u);  // key offset
    EXPECT_EQ(wordAt(i, 60492), 6u);  // value offset
    EXPECT_EQ(fileBytes(val()), (Bytes{0, 0, 0, 2, 'a', 'b', 0, 0, 0, 1, 'x'}));

    // A second pair in the same bucket goes in front and points at the first.
    ASSERT_EQ(put(h.get(), std::string("ab\0", 3), "yz"), 0);  // bucket 11279
    ASSERT_EQ(put(h.get(), "aq", "1"), 0);
    ASSERT_EQ(put(h.get(), "ba", "2"), 0);  // bucket 1665, after "aq"
    i = fileBytes(idx());
    EXPECT_EQ(wordAt(i, 11279 * 4), 60496u);
    EXPECT_EQ(wordAt(i, 1665 * 4), 60520u);
    EXPECT_EQ(wordAt(i, 60520), 60508u);
    EXPECT_EQ(get(h.get(), "ab"), "x");
    EXPECT_EQ(get(h.get(), std::string("ab\0", 3)), "yz");
    h.reset();
}

TEST_F(Store, StatusCodes) {
    Table h = fresh();
    ASSERT_EQ(put(h.get(), "k1", "v1"), 0);
    ASSERT_EQ(put(h.get(), "k2", "v2"), 0);
    ASSERT_EQ(put(h.get(), "gone", "v"), 0);
    ASSERT_EQ(erase(h.get(), "gone"), 0);
    std::vector<std::string> order = keys(h.get());
    ASSERT_EQ(order.size(), 2u);
    const std::string missingDir = path("no/such/dir/t");
    const std::string empty = path("empty");
    ASSERT_EQ(QORIOCreate(empty.c_str(), 0, 0), 0);
    Table e{QORIOOpen(empty.c_str(), 1)};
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
        {"write existing key", [&] { return put(h.get(), "k1", "other"); }, 1004},
        {"read absent key", [&] { return QORIORead(h.get(), "zz", 2, buf, 16, &len); }, 1005},
        {"update absent key", [&] { return update(h.get(), "zz", "v"); }, 1005},
        {"erase absent key", [&] { return erase(h.get(), "zz"); }, 1006},
        {"first on an empty store", [&] { return QORIOFirst(e.get(), buf, 16, &len); }, 1007},
        {"next of an erased key", [&] { return QORIONext(h.get(), "gone", 4, buf, 16, &len); },
         1008},
        {"next of the last key",
         [&] { return QORIONext(h.get(), order[1].data(), 2, buf, 16, &len); }, 1009},
        {"flush without a handle", [&] { return QORIOFlush(nullptr); }, 1010},
        {"write of a key over 4096 bytes", [&] { return put(h.get(), long_key, "v"); }, 1012},
        {"update with a key over 4096 bytes", [&] { return update(h.get(), long_key, "v"); }, 1012},
        {"read without a handle", [&] { return QORIORead(nullptr, "k1", 2, buf, 16, &len); }, 1014},
        {"copy of a missing store",
         [&] { return QORIOCopy(path("missing").c_str(), path("copy").c_str()); }, 1015},
        {"copy onto itself", [&] { return QORIOCopy(base_.c_str(), base_.c_str()); }, 1016},
        {"read of a key over 4096 bytes is not found",
         [&] { return QORIORead(h.get(), long_key.data(), 4097, buf, 16, &len); }, 1005},
    };
    const uintmax_t idxBefore = idxSize(), valBefore = valSize();
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.code) << c.what;
    // Refused writes appended nothing; the table is whole.
    EXPECT_EQ(idxSize(), idxBefore);
    EXPECT_EQ(valSize(), valBefore);
    EXPECT_EQ(get(h.get(), "k1"), "v1");
    EXPECT_EQ(keys(h.get()), order);
    e.reset();
    h.reset();
    QORIODeleteStatEx(empty.c_str());
}

TEST_F(Store, ShortBufferReadReportsTheFullLength) {
    Table h = fresh();
    const std::string value(5000, 'v');
    ASSERT_EQ(put(h.get(), "key", value), 0);
    char buf[10] = {};
    uint32_t len = 0;
    ASSERT_EQ(QORIORead(h.get(), "key", 3, buf, 4, &len), 0);
    EXPECT_EQ(len, 5000u);
    EXPECT_EQ(std::string(buf, 5), std::string("vvvv\0", 5));
    ASSERT_EQ(QORIORead(h.get(), "key", 3, nullptr, 0, &len), 0);
    EXPECT_EQ(len, 5000u);
    char kbuf[2];
    ASSERT_EQ(QORIOFirst(h.get(), kbuf, 2, &len), 0);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(get(h.get(), "key"), value);
    h.reset();
}

TEST_F(Store, CollisionChains) {
    Table h = fresh();
    // Buckets 0, 1650, 1665 ("aq" and "ba"), 11279.
    for (const char* k : {"ab", "aq", "ba"}) ASSERT_EQ(put(h.get(), k, std::string("v") + k), 0);
    ASSERT_EQ(put(h.get(), std::string("ab\0", 3), "nul"), 0);
    ASSERT_EQ(put(h.get(), "", "empty key"), 0);
    const std::vector<std::string> expected = {"", "ab", "ba", "aq", std::string("ab\0", 3)};
    EXPECT_EQ(keys(h.get()), expected);

    // An update appends new blobs but keeps the entry and its place.
    const uintmax_t idxBefore = idxSize(), valBefore = valSize();
    ASSERT_EQ(update(h.get(), "aq", "new"), 0);
    EXPECT_EQ(idxSize(), idxBefore);
    EXPECT_EQ(valSize(), valBefore + 4 + 2 + 4 + 3);
    EXPECT_EQ(keys(h.get()), expected);
    EXPECT_EQ(get(h.get(), "aq"), "new");
    EXPECT_EQ(get(h.get(), ""), "empty key");

    // Erase of the later entry relinks its predecessor; of the head, the bucket.
    ASSERT_EQ(erase(h.get(), "aq"), 0);
    EXPECT_EQ(keys(h.get()), (std::vector<std::string>{"", "ab", "ba", std::string("ab\0", 3)}));
    EXPECT_EQ(wordAt(fileBytes(idx()), 1665 * 4), 60508u);  // "ba" still heads it
    ASSERT_EQ(put(h.get(), "cQ", "third"), 0);              // also bucket 1665, now the head
    ASSERT_EQ(put(h.get(), "aq", "back"), 0);
    EXPECT_EQ(keys(h.get()),
              (std::vector<std::string>{"", "ab", "aq", "cQ", "ba", std::string("ab\0", 3)}));
    ASSERT_EQ(erase(h.get(), "aq"), 0);
    ASSERT_EQ(erase(h.get(), "ba"), 0);
    EXPECT_EQ(keys(h.get()), (std::vector<std::string>{"", "ab", "cQ", std::string("ab\0", 3)}));
    EXPECT_EQ(get(h.get(), "ba"), "<1005>");
    EXPECT_EQ(get(h.get(), "cQ"), "third");
    EXPECT_EQ(erase(h.get(), "cQ"), 0);
    EXPECT_EQ(wordAt(fileBytes(idx()), 1665 * 4), 0u);
    h.reset();
}

TEST_F(Store, EnumerationVisitsEveryKeyOnceInBucketOrder) {
    Table h = fresh();
    std::set<std::string> written;
    for (int i = 0; i < 3000; ++i) {
        std::string k = "key-" + std::to_string(i * 7919);
        ASSERT_EQ(put(h.get(), k, std::to_string(i)), 0);
        written.insert(k);
    }
    std::vector<std::string> order = keys(h.get());
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), written);
    EXPECT_EQ(order.size(), written.size());
    for (size_t i = 1; i < order.size(); ++i)
        ASSERT_LE(IODBHashKey(order[i - 1].data(), order[i - 1].size()),
                  IODBHashKey(order[i].data(), order[i].size()));
    QORIOStatReport r{0, 0, 0, 0};
    EXPECT_EQ(QORIOStat(h.get(), &r), 0);
    EXPECT_EQ(r.records, 3000);
    EXPECT_EQ(r.buckets, 15121);
    EXPECT_GT(r.usedBuckets, 2000);
    EXPECT_GE(r.longestChain, 1);
    h.reset();
}

TEST_F(Store, ReadOnlyHandleReadsButCannotWrite) {
    Table w = fresh();
    ASSERT_EQ(put(w.get(), "a", "1"), 0);
    Table r{QORIOOpen(base_.c_str(), QORIO_MODE_READ)};
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(get(r.get(), "a"), "1");
    EXPECT_EQ(put(r.get(), "b", "2"), QORIO_ERR_WRITE);
    // What another handle writes is seen by the next call.
    ASSERT_EQ(put(w.get(), "c", "3"), 0);
    EXPECT_EQ(get(r.get(), "c"), "3");
    r.reset();
    w.reset();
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
    Table h = fresh();
    fill(h.get(), 5000, 500);
    const uintmax_t before = valSize();
    ASSERT_EQ(QORIOFlush(h.get()), 0);
    EXPECT_EQ(valSize(), before) << "5000 pairs written is not above the mark";
    ASSERT_EQ(put(h.get(), "one more", "x"), 0);  // 5001 pairs, 501 live: 5010 > 5001
    ASSERT_EQ(erase(h.get(), "one more"), 0);     // 500 live: 5000 < 5001
    ASSERT_EQ(QORIOFlush(h.get()), 0);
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
    EXPECT_EQ(get(h.get(), "key499"), "value499");
    EXPECT_EQ(get(h.get(), "key500"), "<1005>");
    ASSERT_EQ(put(h.get(), "after", "compaction"), 0);
    EXPECT_EQ(get(h.get(), "after"), "compaction");
    EXPECT_EQ(keys(h.get()).size(), 501u);
    h.reset();
}

TEST_F(Store, CompactionIsTraced) {
    Table h = fresh();
    fill(h.get(), 5001, 500);
    qortest::LogCapture capture(qortest::LogCapture::kTracing);
    QORIOSetFaultHook([](int s) { return s == QORIO_STEP_COPY ? 1 : 0; });
    ASSERT_EQ(QORIOFlush(h.get()), 0);  // a failed compaction does not fail the flush
    QORIOSetFaultHook(nullptr);
    ASSERT_EQ(QORIOFlush(h.get()), 0);
    EXPECT_EQ(capture.Traces(),
              (std::vector<std::string>{"Compress " + base_, "Could not compress " + base_,
                                        "Compress " + base_}));
    EXPECT_EQ(idxSize(), 60484u + 12 * 500);
    h.reset();
}

// A file the process may not open is logged with its full name.
TEST_F(Store, OpenWithoutAccessIsLogged) {
    ASSERT_EQ(QORIOCreate(base_.c_str(), 0, 0), 0);
    fs::permissions(idx(), fs::perms::none);
    // The child runs as an ordinary user, who may not be able to enter the
    // build folder (a build under a 0700 home): it reads a copy of the
    // catalogue from a folder anyone may enter.
    const char* built = std::getenv("defaultMSGDir");
    ASSERT_NE(built, nullptr) << "run through ctest, which names the built catalogue";
    char shared[] = "/tmp/qor_catalogue.XXXXXX";
    ASSERT_NE(::mkdtemp(shared), nullptr);
    const std::string catalogue = std::string(shared) + "/appmsg.msg";
    fs::copy_file(built, catalogue);
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(shared, readable);
    fs::permissions(catalogue, readable);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Root opens anything: test as an ordinary user.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        ::setenv("defaultMSGDir", catalogue.c_str(), 1);
        int status = 0;
        {
            qortest::LogCapture capture;
            if (Table{QORIOOpen(base_.c_str(), 1)} != nullptr) status |= 1;
            bool named = false;
            for (const qortest::LoggedEvent& e : capture.events()) {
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
    fs::remove_all(shared);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened, 2: wrong event fields, 3: no user, 4: no name";
    fs::permissions(idx(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Store, ReopenEstimatesPairsSoGarbageCompactsAtFirstFlush) {
    Table h = fresh();
    fill(h.get(), 6000, 500);
    h.reset();
    QORIODeleteStatEx(base_.c_str());  // as in a new process
    h.reset(QORIOOpen(base_.c_str(), 1));
    ASSERT_NE(h, nullptr);
    QORIOStatEx* st = QORIOGetStatEx(base_.c_str());
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->liveRecords, 500);
    EXPECT_GT(st->pairsWritten, 5000);
    ASSERT_EQ(QORIOFlush(h.get()), 0);
    EXPECT_EQ(valSize(), liveValBytes(500));
    EXPECT_EQ(get(h.get(), "key7"), "value7");
    h.reset();
}

TEST_F(Store, CompactionInterruptedAtAnyStepLeavesAReadableTable) {
    static int failAt = 0;
    for (int step = QORIO_STEP_COPY; step <= QORIO_STEP_REOPEN; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        QORIODelete(base_.c_str());
        Table h = fresh();
        fill(h.get(), 300, 40);
        const Bytes idxBefore = fileBytes(idx()), valBefore = fileBytes(val());
        failAt = step;
        QORIOSetFaultHook([](int s) { return s == failAt ? 1 : 0; });
        int rc = QORIOCompress(h.get());
        QORIOSetFaultHook(nullptr);
        if (step == QORIO_STEP_REOPEN) {
            // The compaction itself went through; the handle is no longer usable.
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(valSize(), liveValBytes(40));
            EXPECT_EQ(get(h.get(), "key1"), "<1014>");
            EXPECT_EQ(put(h.get(), "k", "v"), QORIO_ERR_SEEK);
            EXPECT_EQ(QORIOFlush(h.get()), QORIO_ERR_FLUSH);
            EXPECT_EQ(QORIOCompress(h.get()), 0);  // by name, without touching the handle's files
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(fileBytes(idx()), idxBefore);
            EXPECT_EQ(fileBytes(val()), valBefore);
            EXPECT_EQ(get(h.get(), "key39"), "value39");
        }
        for (const char* leftover : {".tmp.idx", ".tmp.val", ".old.idx", ".old.val"})
            EXPECT_FALSE(fs::exists(base_ + leftover)) << leftover;
        h.reset();
        Table again{QORIOOpen(base_.c_str(), 1)};
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(keys(again.get()).size(), 40u);
        EXPECT_EQ(get(again.get(), "key0"), "value0");
        again.reset();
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
        Table h = fresh();
        fill(h.get(), 300, 40);
        h.reset();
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
            Table again{QORIOOpen(base_.c_str(), 1)};
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(keys(again.get()).size(), 40u);
            EXPECT_EQ(get(again.get(), "key39"), "value39");
            again.reset();
        }
        for (const std::string& leftover : {tmp + ".idx", tmp + ".val", old + ".idx", old + ".val"})
            EXPECT_FALSE(fs::exists(leftover)) << leftover;
    }
}

TEST_F(Store, DamagedFilesFailPromptly) {
    Table h = fresh();
    ASSERT_EQ(put(h.get(), "aq", "1"), 0);  // entry 60484
    ASSERT_EQ(put(h.get(), "ba", "2"), 0);  // entry 60496, heads bucket 1665
    ASSERT_EQ(put(h.get(), "zz", "3"), 0);
    h.reset();

    // A chain cycle: "aq" points back at "ba".
    patchWord(idx(), 60484, 60496);
    QORIODeleteStatEx(base_.c_str());
    h.reset(QORIOOpen(base_.c_str(), 1));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(QORIOGetStatEx(base_.c_str()), nullptr) << "the scan must fail, not hang";
    char buf[8];
    uint32_t len;
    EXPECT_EQ(QORIORead(h.get(), "cQ", 2, buf, 8, &len), QORIO_ERR_READ);
    EXPECT_EQ(put(h.get(), "cQ", "x"), QORIO_ERR_READ);
    EXPECT_EQ(get(h.get(), "zz"), "3");
    QORIOStatReport r{0, 0, 0, 0};
    EXPECT_EQ(QORIOStat(h.get(), &r), 0);
    EXPECT_NE(QORIOCompress(h.get()), 0);
    EXPECT_EQ(get(h.get(), "zz"), "3");
    h.reset();
    patchWord(idx(), 60484, 0);

    // Length words that claim 4 GiB, or more than the file holds.
    h.reset(QORIOOpen(base_.c_str(), 1));
    ASSERT_NE(h, nullptr);
    const long aqValue = 4 + 2;
    patchWord(val(), aqValue, 0xFFFFFFFF);
    EXPECT_EQ(QORIORead(h.get(), "aq", 2, buf, 8, &len), QORIO_ERR_READ);
    EXPECT_EQ(QORIORead(h.get(), "aq", 2, nullptr, 0, &len), QORIO_ERR_READ);
    patchWord(val(), aqValue, 1000);
    EXPECT_EQ(QORIORead(h.get(), "aq", 2, buf, 8, &len), QORIO_ERR_READ);
    EXPECT_EQ(QORIOCopy(base_.c_str(), path("copy").c_str()), QORIO_ERR_READ);
    EXPECT_FALSE(fs::exists(path("copy.idx")));
    patchWord(val(), aqValue, 1);
    EXPECT_EQ(get(h.get(), "aq"), "1");
    patchWord(val(), 0, 0xFFFFFFFF);  // key length of "aq"
    EXPECT_EQ(QORIORead(h.get(), "aq", 2, buf, 8, &len), QORIO_ERR_READ);
    EXPECT_EQ(keys(h.get()), (std::vector<std::string>{"ba", "<1011>"}));
    patchWord(val(), 0, 4097);
    EXPECT_EQ(get(h.get(), "ba"), "2");  // found before the damaged key is reached
    EXPECT_EQ(get(h.get(), "cQ"), "<1011>");
    patchWord(val(), 0, 2);
    EXPECT_EQ(get(h.get(), "aq"), "1");

    // A link into the bucket table.
    patchWord(idx(), 1665 * 4, 8);
    EXPECT_EQ(get(h.get(), "ba"), "<1011>");
    h.reset();
}

// One changed link sends a chain into another bucket's chain or back on
// itself: an enumeration reports the damage instead of handing out the same
// keys again and again.
TEST_F(Store, EnumerationStopsAtALinkOutOfPlace) {
    Table h = fresh();
    ASSERT_EQ(put(h.get(), "ab", "1"), 0);  // entry 60484, bucket 0
    ASSERT_EQ(put(h.get(), "aq", "2"), 0);  // entry 60496, bucket 1665
    ASSERT_EQ(put(h.get(), "ba", "3"), 0);  // entry 60508, heads bucket 1665 before "aq"
    ASSERT_EQ(keys(h.get()), (std::vector<std::string>{"ab", "ba", "aq"}));
    h.reset();
    const struct {
        uint32_t next;  // new link of "aq", the last of its chain
        std::vector<std::string> keys;
    } cases[] = {
        {60484, {"ab", "ba", "aq", "<1011>"}},  // into the chain of an earlier bucket
        {60508, {"ab", "ba", "aq", "<1011>"}},  // back to the head of its own chain
        {60496, {"ab", "ba", "aq", "<1011>"}},  // to itself
    };
    for (const auto& c : cases) {
        patchWord(idx(), 60496, c.next);
        QORIODeleteStatEx(base_.c_str());
        h.reset(QORIOOpen(base_.c_str(), QORIO_MODE_READ));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(keys(h.get()), c.keys) << c.next;
        h.reset();
    }
}

TEST_F(Store, CreateOverHalfAStoreStartsAfresh) {
    { std::ofstream(idx()) << "garbage"; }
    ASSERT_FALSE(fs::exists(val()));
    ASSERT_EQ(QORIOCreate(base_.c_str(), 0, 0), 0);
    EXPECT_EQ(fileBytes(idx()), Bytes(60484, 0));
    EXPECT_EQ(valSize(), 0u);
}

TEST_F(Store, DeleteCopyAndRename) {
    Table h = fresh();
    fill(h.get(), 50, 30);
    ASSERT_EQ(update(h.get(), "key3", "changed"), 0);
    const std::vector<std::string> order = keys(h.get());
    h.reset();

    const std::string copy = path("copy"), moved = path("moved");
    ASSERT_EQ(QORIOCopy(base_.c_str(), copy.c_str()), 0);
    Table c{QORIOOpen(copy.c_str(), 1)};
    ASSERT_NE(c, nullptr);
    const std::vector<std::string> copied = keys(c.get());
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()),
              std::set<std::string>(copied.begin(), copied.end()));
    EXPECT_EQ(get(c.get(), "key3"), "changed");
    EXPECT_EQ(fs::file_size(copy + ".idx"), 60484u + 12 * 30);
    c.reset();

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
    Table m{QORIOOpen(moved.c_str(), 2)};
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(get(m.get(), "key29"), "value29");
    m.reset();

    // Handles outlive a delete of their store's statistics without harm.
    Table a{QORIOOpen(moved.c_str(), 1)};
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(QORIODelete(moved.c_str()), 0);
    EXPECT_FALSE(fs::exists(moved + ".idx"));
    EXPECT_FALSE(fs::exists(moved + ".val"));
    EXPECT_EQ(QORIOGetStatEx(moved.c_str()), nullptr);
    EXPECT_NE(put(a.get(), "k", "v"), 0);  // the bucket table was truncated away
    EXPECT_EQ(QORIOFlush(a.get()), 0);
    a.reset();
}

}  // namespace

namespace {

std::string fileText(const std::string& path) {
    const Bytes b = fileBytes(path);
    return std::string(b.begin(), b.end());
}

// Links planted at a table's files, or at the scratch and leftover names of a
// compaction, are never followed: their targets keep their bytes.
TEST_F(Store, PlantedLinksAreNeverFollowed) {
    const std::string victim = path("victim");
    { std::ofstream(victim) << "precious"; }

    fs::create_symlink(victim, idx());
    EXPECT_EQ(QORIOCreate(base_.c_str(), 0, 0), QORIO_ERR_CREATE);
    EXPECT_EQ(Table{QORIOOpen(base_.c_str(), 1)}, nullptr);
    EXPECT_EQ(QORIODelete(base_.c_str()), QORIO_ERR_DELETE);
    EXPECT_EQ(fileText(victim), "precious");
    fs::remove(idx());
    fs::remove(val());

    Table h = fresh();
    fill(h.get(), 300, 40);
    fs::create_symlink(victim, base_ + ".tmp.idx");
    fs::create_symlink(victim, base_ + ".tmp.val");
    EXPECT_EQ(QORIOCompress(h.get()), 0);
    EXPECT_EQ(keys(h.get()).size(), 40u);
    h.reset();
    EXPECT_EQ(fileText(victim), "precious");

    // A link where a compaction leaves the live files is no leftover of it.
    ASSERT_EQ(QORIODelete(base_.c_str()), 0);
    fs::create_symlink(victim, base_ + ".old.idx");
    { std::ofstream(base_ + ".old.val") << ""; }
    EXPECT_EQ(Table{QORIOOpen(base_.c_str(), 1)}, nullptr);
    EXPECT_FALSE(fs::is_symlink(idx()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(base_ + ".old.idx")));
    EXPECT_EQ(fileText(victim), "precious");
}

// A create or delete cut short leaves an index shorter than its bucket
// table: it is refused on open with the corruption code, and a create makes
// a whole table over it.
TEST_F(Store, ShortIndexIsRefusedAndCreatedOver) {
    {
        Table h = fresh();
        ASSERT_EQ(put(h.get(), "k", "v"), 0);
    }
    for (uintmax_t cut : {uintmax_t{0}, uintmax_t{100}, uintmax_t{60483}}) {
        SCOPED_TRACE(cut);
        fs::resize_file(idx(), cut);
        int status = 0;
        EXPECT_EQ(Table{qor::OpenStore(base_.c_str(), 1, &status)}, nullptr);
        EXPECT_EQ(status, QORIO_ERR_READ);
        EXPECT_EQ(Table{QORIOOpen(base_.c_str(), QORIO_MODE_READ)}, nullptr);
        ASSERT_EQ(QORIOCreate(base_.c_str(), 0, 0), 0);
        EXPECT_EQ(fileBytes(idx()), Bytes(60484, 0));
        EXPECT_EQ(valSize(), 0u);
        EXPECT_FALSE(fs::exists(idx() + ".new"));
        Table h{QORIOOpen(base_.c_str(), 1)};
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(keys(h.get()), std::vector<std::string>{});
        ASSERT_EQ(put(h.get(), "k", "v"), 0);
    }
}

// A compaction killed during its copy, or a create killed before its rename,
// leaves scratch files that the next open removes.
TEST_F(Store, LeftoversOfAKilledCopyOrCreateGoAtTheNextOpen) {
    {
        Table h = fresh();
        fill(h.get(), 50, 50);
    }
    ASSERT_EQ(QORIOCopy(base_.c_str(), (base_ + ".tmp").c_str()), 0);
    { std::ofstream(idx() + ".new") << "cut short"; }
    Table h{QORIOOpen(base_.c_str(), 1)};
    ASSERT_NE(h, nullptr);
    for (const char* leftover : {".tmp.idx", ".tmp.val", ".idx.new"})
        EXPECT_FALSE(fs::exists(base_ + leftover)) << leftover;
    EXPECT_EQ(keys(h.get()).size(), 50u);
    EXPECT_EQ(get(h.get(), "key49"), "value49");
}

// ---- killed and full-disk stores -----------------------------------------

// The value stored under a key at a given version: lengths vary from a few
// bytes to a few hundred.
std::string valueOf(const std::string& key, int version) {
    std::string v = key + "#" + std::to_string(version) + ":";
    const size_t length = 8 + static_cast<size_t>(version * 37 + key.size() * 11) % 400;
    while (v.size() < length) v += v;
    v.resize(length);
    return v;
}

// What the table holds by the acknowledgements: absent, or these records.
struct Model {
    bool present = false;
    std::map<std::string, int> records;  // key -> version
};

enum Step : char {
    kCreate = 'C',
    kDelete = 'D',
    kWrite = 'W',
    kUpdate = 'U',
    kErase = 'E',
    kCompact = 'K',
    kFlush = 'F'
};

void sendLine(int fd, const std::string& line) {
    const std::string l = line + "\n";
    if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) ::_exit(5);
}

// Runs random steps on the table named base until killed, announcing each
// step ("I <step> <key> <version>") and acknowledging each that succeeded
// ("A"). Starts from the model the parent verified.
[[noreturn]] void runSteps(const std::string& base, Model model, unsigned seed, int out) {
    std::mt19937 rng(seed);
    Table h;
    int next = static_cast<int>(model.records.size()) + static_cast<int>(seed % 100000) * 1000;
    auto pick = [&]() {
        auto it = model.records.begin();
        std::advance(it, static_cast<long>(rng() % model.records.size()));
        return it;
    };
    for (int n = 0; n < 100000; ++n) {
        if (model.present && h == nullptr) {
            h.reset(QORIOOpen(base.c_str(), 1));
            if (h == nullptr) {
                sendLine(out, "X open failed");
                ::_exit(1);
            }
        }
        const unsigned dice = rng() % 100;
        char step = kFlush;
        std::string key;
        int version = 0;
        if (!model.present)
            step = kCreate;
        else if (dice < 55 || model.records.empty())
            step = kWrite, key = "k" + std::to_string(next++), version = 1;
        else if (dice < 75)
            step = kUpdate, key = pick()->first, version = model.records[key] + 1;
        else if (dice < 88)
            step = kErase, key = pick()->first;
        else if (dice < 91)
            step = kCompact;
        else if (dice < 96)
            step = kDelete;
        sendLine(out, std::string("I ") + step + " " + key + " " + std::to_string(version));
        const std::string v = valueOf(key, version);
        int rc = 0;
        switch (step) {
            case kCreate:
                rc = QORIOCreate(base.c_str(), 0, 0);
                model.present = rc == 0;
                model.records.clear();
                break;
            case kDelete:
                h.reset();
                rc = QORIODelete(base.c_str());
                model.present = false;
                model.records.clear();
                break;
            case kWrite:
            case kUpdate:
                rc = step == kWrite ? put(h.get(), key, v) : update(h.get(), key, v);
                model.records[key] = version;
                break;
            case kErase:
                rc = erase(h.get(), key);
                model.records.erase(key);
                break;
            case kCompact:
                rc = QORIOCompress(h.get());
                break;
            default:
                rc = QORIOFlush(h.get());
                break;
        }
        if (rc != 0) {
            sendLine(out, "X step " + std::string(1, step) + " failed with " + std::to_string(rc));
            ::_exit(1);
        }
        sendLine(out, "A");
    }
    ::_exit(0);
}

// Checks the table against the acknowledged model, allowing the step under
// way either outcome, and makes the model what the table holds.
void verify(const std::string& base, Model& model, const std::string& inFlight) {
    char step = 0;
    std::string key;
    int version = 0;
    if (!inFlight.empty()) {
        std::istringstream in(inFlight.substr(2));
        in >> step;
        if (step == kWrite || step == kUpdate || step == kErase) in >> key >> version;
    }
    QORIODeleteStatEx(base.c_str());  // as a new process would
    int status = 0;
    Table h{qor::OpenStore(base.c_str(), 1, &status)};
    if (h == nullptr) {
        // Only a create or delete under way may leave no table, and what it
        // leaves can be created over.
        ASSERT_TRUE(!model.present || step == kDelete)
            << "table lost (" << status << ") during step " << inFlight;
        ASSERT_TRUE(status == ENOENT || status == QORIO_ERR_READ) << status;
        ASSERT_EQ(QORIOCreate(base.c_str(), 0, 0), 0);
        model = Model{true, {}};
        return;
    }
    if (!model.present) {
        // Only a create under way that finished makes a table the model lacks.
        ASSERT_EQ(step, kCreate) << inFlight;
        ASSERT_EQ(keys(h.get()), std::vector<std::string>{});
        model = Model{true, {}};
        return;
    }
    if (step == kDelete) {
        ASSERT_EQ(keys(h.get()).size(), model.records.size());
    }
    std::set<std::string> seen;
    for (const std::string& k : keys(h.get())) {
        ASSERT_EQ(k.find('<'), std::string::npos) << "enumeration failed: " << k;
        seen.insert(k);
    }
    for (const auto& [k, v] : model.records) {
        const std::string got = get(h.get(), k);
        if (k == key && step == kUpdate && got == valueOf(k, version)) {
            model.records[k] = version;
            seen.erase(k);
            continue;
        }
        if (k == key && step == kErase && got == "<1005>") continue;
        ASSERT_EQ(got, valueOf(k, v)) << "acknowledged record " << k << " after " << inFlight;
        seen.erase(k);
    }
    if (step == kErase && get(h.get(), key) == "<1005>") model.records.erase(key);
    if (step == kWrite && seen.count(key) != 0) {
        ASSERT_EQ(get(h.get(), key), valueOf(key, version));
        model.records[key] = version;
        seen.erase(key);
    }
    if (step == kErase) seen.erase(key);
    ASSERT_TRUE(seen.empty()) << "records nobody acknowledged: " << *seen.begin() << " after "
                              << inFlight;
}

int envCount(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// SIGKILL at random points of creates, deletes, writes, updates, erases and
// compactions: every acknowledged record is there when the table is opened
// again, and nothing else is. QOR_KILL_ROUNDS sets the number of kills.
TEST_F(Store, KilledAtRandomPointsKeepsEveryAcknowledgedRecord) {
    const int rounds = envCount("QOR_KILL_ROUNDS", 60);
    const unsigned seed = static_cast<unsigned>(envCount("QOR_KILL_SEED", 20261));
    SCOPED_TRACE("QOR_KILL_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    Model model;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const unsigned childSeed = rng();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            runSteps(base_, model, childSeed, fds[1]);
        }
        ::close(fds[1]);
        // Most kills land in the first milliseconds, some after many steps.
        const unsigned delay = rng() % 4 == 0 ? 5000 + rng() % 40000 : 800 + rng() % 4000;
        ::usleep(delay);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
        ::close(fds[0]);
        // Replay the acknowledged steps into the model.
        std::istringstream lines(out);
        std::string line, inFlight;
        for (std::string l; std::getline(lines, l);) {
            if (l.rfind("X ", 0) == 0) FAIL() << l;
            if (l.rfind("I ", 0) == 0) {
                inFlight = l;
                continue;
            }
            if (l != "A" || inFlight.empty()) continue;
            std::istringstream in(inFlight.substr(2));
            char step = 0;
            std::string key;
            int version = 0;
            in >> step >> key >> version;
            if (step == kCreate) model = Model{true, {}};
            if (step == kDelete) model = Model{};
            if (step == kWrite || step == kUpdate) model.records[key] = version;
            if (step == kErase) model.records.erase(key);
            inFlight.clear();
        }
        verify(base_, model, inFlight);
        if (HasFatalFailure()) return;
    }
}

}  // namespace

namespace {

// A full disk refuses a write, a create and a log record, and loses nothing:
// acknowledged records stay readable, a create leaves no table, the log keeps
// whole lines; once space returns, all of it works again.
TEST_F(Store, FullDiskRefusesWithoutLoss) {
    qortest::OnSmallTmpfs(dir_, [](std::string& fail) {
        auto check = [&fail](bool ok, const std::string& what) {
            if (!ok) fail += what + "\n";
        };
        QORBinLogArgs args{"audit.log", 100000};
        void* log = nullptr;
        check(OpenBinLog(0, &args, &log) == 0, "bin log opens");
        auto record = [&](long event) {
            return WriteToBinLog(0, 261, 9, "f.cpp", "1.0", 1, 2, 0, event,
                                 std::string(300, 'x').c_str(), log);
        };

        check(QORIOCreate("t", 0, 0) == 0, "create t");
        Table t{QORIOOpen("t", 1)};
        check(t != nullptr, "open t");
        if (t == nullptr) return;
        int written = 0, rc = 0;
        const std::string value(1500, 'v');
        while ((rc = put(t.get(), "k" + std::to_string(written), value)) == 0) ++written;
        check(rc == QORIO_ERR_WRITE,
              "a full disk refuses a write with 1012: " + std::to_string(rc));
        long logged = 0;
        while (record(logged) == 0) ++logged;
        t.reset();

        t.reset(QORIOOpen("t", 1));
        check(t != nullptr, "t opens on the full disk");
        if (t == nullptr) return;
        for (int i = 0; i < written; ++i)
            check(get(t.get(), "k" + std::to_string(i)) == value, "record k" + std::to_string(i));
        rc = QORIOCreate("u", 0, 0);
        check(rc == 1 || rc == QORIO_ERR_CREATE,
              "create on a full disk fails: " + std::to_string(rc));
        check(!fs::exists("u.idx") && !fs::exists("u.idx.new"), "a failed create leaves no index");
        check(Table{QORIOOpen("u", 1)} == nullptr, "no table u");
        t.reset();

        check(QORIODelete("t") == 0, "delete t frees the space");
        check(record(logged + 1) == 0, "the log writes again");
        check(QORIOCreate("u", 0, 0) == 0, "create u once space is back");
        check(Table{QORIOOpen("u", 1)} != nullptr, "u opens");
        CloseBinLog(0, nullptr, log);
        // Every line is one whole record; the failed ones left nothing.
        std::ifstream in("audit.log");
        long lines = 0;
        for (std::string line; std::getline(in, line); ++lines)
            check(line.size() > 300 &&
                      line.compare(line.size() - 301, 301, ":" + std::string(300, 'x')) == 0,
                  "whole record: " + line.substr(0, 60));
        check(lines == logged + 1,
              "records " + std::to_string(lines) + " of " + std::to_string(logged + 1));
        std::ifstream again("audit.log", std::ios::binary | std::ios::ate);
        check(again.tellg() > 0, "log not empty");
    });
}

}  // namespace

namespace {

// FNV-1a over a file's bytes: a short fingerprint of its exact layout.
uint64_t layoutOf(const std::string& path) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : fileBytes(path)) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// The files a fixed run of operations leaves, as the store wrote them before
// its reads went through shared mappings and an in-memory chain index: any
// change of a byte, an offset or an order shows here.
TEST_F(Store, FilesKeepTheirLayoutToTheByte) {
    Table h = fresh();
    auto key = [](int i) { return "k" + std::to_string(i * 7919 % 6007); };
    auto value = [](int i, char c) { return std::string(static_cast<size_t>(i % 37), c); };
    for (int i = 0; i < 6000; ++i) ASSERT_EQ(put(h.get(), key(i), value(i, 'a')), 0);
    for (int i = 0; i < 6000; i += 3) ASSERT_EQ(update(h.get(), key(i), value(i + 5, 'b')), 0);
    for (int i = 0; i < 6000; ++i) {
        if (i % 10 == 0) continue;
        ASSERT_EQ(erase(h.get(), key(i)), 0);
    }
    ASSERT_EQ(put(h.get(), key(3), "again"), 0);
    EXPECT_EQ(get(h.get(), key(30)), value(35, 'b'));
    std::vector<std::pair<uint64_t, uintmax_t>> seen;
    auto snap = [&](const std::string& base) {
        seen.emplace_back(layoutOf(base + ".idx"), fs::file_size(base + ".idx"));
        seen.emplace_back(layoutOf(base + ".val"), fs::file_size(base + ".val"));
    };
    snap(base_);
    ASSERT_EQ(QORIOFlush(h.get()), 0);  // 8000 pairs written, 601 live: compacts
    snap(base_);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(put(h.get(), "after" + std::to_string(i), "v"), 0);
    ASSERT_EQ(update(h.get(), key(0), "new"), 0);
    ASSERT_EQ(erase(h.get(), key(10)), 0);
    snap(base_);
    h.reset();
    ASSERT_EQ(QORIOCopy(base_.c_str(), path("copy").c_str()), 0);
    snap(path("copy"));
    // Index and value file after the writes, after the compaction, after more
    // writes, and of the copy.
    const std::vector<std::pair<uint64_t, uintmax_t>> expected = {
        {0x807869b09c6a2b76ull, 132496}, {0xdd1e02ada17b11d5ull, 246431},
        {0x509ae0be5eb25054ull, 67696},  {0xe31f96d4053bad64ull, 18492},
        {0x28d63bacc67e1596ull, 68176},  {0x3e2bc54f803461a4ull, 19135},
        {0xbf468d8e965aec50ull, 68164},  {0x6abbb94aeb2338f9ull, 19097},
    };
    EXPECT_EQ(seen, expected);
}

// Put is update, then write when the key is absent, with one search: a twin
// store driven by those two calls ends with the same bytes, through chains
// long enough for the in-memory chain hints.
TEST_F(Store, PutLeavesTheBytesOfUpdateThenWrite) {
    Table h = fresh();
    const std::string twin = path("twin");
    ASSERT_EQ(QORIOCreate(twin.c_str(), 0, 0), 0);
    Table t{QORIOOpen(twin.c_str(), 1)};
    ASSERT_NE(t, nullptr);
    auto key = [](int i) { return "k" + std::to_string(i * 7919 % 9001); };
    auto putBoth = [&](const std::string& k, const std::string& v) {
        const int rc = qor::StorePut(h.get(), k.data(), static_cast<uint32_t>(k.size()), v.data(),
                                     static_cast<uint32_t>(v.size()));
        int twinRc = update(t.get(), k, v);
        if (twinRc == QORIO_ERR_NOT_FOUND) twinRc = put(t.get(), k, v);
        EXPECT_EQ(rc, twinRc) << k;
    };
    // New keys, replaced ones (several times), erased and put again.
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 4500; i += round + 1) putBoth(key(i), std::string(i % 23, 'a' + round));
    for (int i = 0; i < 4500; i += 4) {
        ASSERT_EQ(erase(h.get(), key(i)), 0);
        ASSERT_EQ(erase(t.get(), key(i)), 0);
    }
    for (int i = 0; i < 4500; i += 8) putBoth(key(i), "back");
    EXPECT_EQ(get(h.get(), key(8)), "back");
    EXPECT_EQ(get(h.get(), key(1)), std::string(1, 'a'));
    EXPECT_EQ(get(h.get(), key(2)), std::string(2, 'b'));
    ASSERT_EQ(QORIOFlush(h.get()), 0);
    ASSERT_EQ(QORIOFlush(t.get()), 0);
    EXPECT_EQ(fileBytes(idx()), fileBytes(twin + ".idx"));
    EXPECT_EQ(fileBytes(val()), fileBytes(twin + ".val"));
    // A key the format cannot hold, and a closed handle, give the codes of update.
    const std::string tooLong(QORIO_MAX_KEY + 1, 'k');
    EXPECT_EQ(qor::StorePut(h.get(), tooLong.data(), QORIO_MAX_KEY + 1, "v", 1), QORIO_ERR_WRITE);
    h.reset();
    QORIO closed{};
    EXPECT_EQ(qor::StorePut(&closed, "k", 1, "v", 1), QORIO_ERR_SEEK);
    t.reset();
    QORIODeleteStatEx(twin.c_str());
}

// A table larger than the chain hints may hold: the hints stay within their
// budget (and hold what they count) while writes, updates and erases churn
// them, every answer still comes from the files, and lookups keep using
// hints where there is room.
TEST_F(Store, ChainHintsStayWithinTheirBudget) {
    struct Budget {
        size_t old = qor::iodb::chainLinksMax;
        Budget() { qor::iodb::chainLinksMax = 3000; }
        ~Budget() { qor::iodb::chainLinksMax = old; }
    } budget;
    Table h = fresh();
    const auto& chains = [&]() -> const qor::iodb::Chains& { return h->shared->chains; };
    auto checkBudget = [&](const char* phase) {
        SCOPED_TRACE(phase);
        ASSERT_TRUE(chains().on);
        size_t capacity = 0, known = 0;
        for (size_t b = 0; b < chains().links.size(); ++b) {
            capacity += chains().links[b].capacity();
            known += chains().known[b];
        }
        EXPECT_EQ(chains().held, capacity);
        EXPECT_LE(chains().held, qor::iodb::chainLinksMax);
        EXPECT_GT(known, 0u);
    };
    std::map<std::string, std::string> model;
    std::mt19937 rng(7);
    auto key = [&] { return "k" + std::to_string(rng() % 30000); };
    for (int i = 0; i < 20000; ++i) {
        const std::string k = key(), v(rng() % 40, static_cast<char>('a' + i % 26));
        const int rc = qor::StorePut(h.get(), k.data(), static_cast<uint32_t>(k.size()), v.data(),
                                     static_cast<uint32_t>(v.size()));
        ASSERT_EQ(rc, 0) << k;
        model[k] = v;
    }
    checkBudget("written");
    for (int i = 0; i < 8000; ++i) {
        const std::string k = key();
        const bool there = model.erase(k) == 1;
        ASSERT_EQ(erase(h.get(), k), there ? 0 : QORIO_ERR_ERASE) << k;
    }
    checkBudget("erased");
    for (const auto& [k, v] : model) ASSERT_EQ(get(h.get(), k), v) << k;
    for (int i = 0; i < 3000; ++i) {
        const std::string k = key();
        EXPECT_EQ(get(h.get(), k), model.count(k) ? model[k] : "<1005>") << k;
    }
    checkBudget("looked up");
    const std::vector<std::string> seen = keys(h.get());
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), model.size());
    EXPECT_EQ(seen.size(), model.size());
}

}  // namespace

namespace {

// Runs body in a child process and waits for it to end well.
void inAnotherProcess(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// What a handle sees after another process changed the files between two of
// its calls: lookups, enumeration and a write's existence check follow at
// once. The index file's time stamp is set back after each change, so that
// neither size nor time tells: a change within the same clock tick.
TEST_F(Store, ChangesOfAnotherProcessAreSeenAtTheNextCall) {
    for (const int records : {3, 6000}) {  // chains short, and long enough to be kept
        SCOPED_TRACE(std::to_string(records) + " records");
        Table h = fresh();
        std::set<std::string> model;
        for (int i = 0; i < records; ++i) {
            ASSERT_EQ(put(h.get(), "k" + std::to_string(i), "v"), 0);
            model.insert("k" + std::to_string(i));
        }
        ASSERT_EQ(get(h.get(), "k1"), "v");
        ASSERT_EQ(put(h.get(), "k2", "x"), QORIO_ERR_KEY_EXISTS);
        ASSERT_EQ(keys(h.get()).size(), model.size());
        struct stat before;
        ASSERT_EQ(::stat(idx().c_str(), &before), 0);
        auto sameTick = [&] {
            const timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, idx().c_str(), times, 0), 0);
        };

        // Erases only: the index keeps its size.
        inAnotherProcess([&] {
            Table other{QORIOOpen(base_.c_str(), 1)};
            ASSERT_NE(other, nullptr);
            EXPECT_EQ(erase(other.get(), "k1"), 0);
            EXPECT_EQ(erase(other.get(), "k2"), 0);
        });
        sameTick();
        ASSERT_EQ(idxSize(), static_cast<uintmax_t>(before.st_size));
        model.erase("k1");
        EXPECT_EQ(get(h.get(), "k1"), "<1005>");
        char buf[16];
        uint32_t len;
        EXPECT_EQ(QORIONext(h.get(), "k1", 2, buf, sizeof buf, &len), QORIO_ERR_NEXT_KEY);
        EXPECT_EQ(put(h.get(), "k2", "again"), 0);
        EXPECT_EQ(get(h.get(), "k2"), "again");
        std::vector<std::string> seen = keys(h.get());
        EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), model);

        // Writes and updates.
        ASSERT_EQ(::stat(idx().c_str(), &before), 0);
        inAnotherProcess([&] {
            Table other{QORIOOpen(base_.c_str(), 1)};
            ASSERT_NE(other, nullptr);
            EXPECT_EQ(put(other.get(), "fresh", "new"), 0);
            EXPECT_EQ(update(other.get(), "k0", "changed"), 0);
        });
        sameTick();
        model.insert("fresh");
        EXPECT_EQ(get(h.get(), "fresh"), "new");
        EXPECT_EQ(get(h.get(), "k0"), "changed");
        EXPECT_EQ(put(h.get(), "fresh", "x"), QORIO_ERR_KEY_EXISTS);
        seen = keys(h.get());
        EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), model);

        // The store deleted under the handle: its files are cut to nothing.
        inAnotherProcess([&] { EXPECT_EQ(QORIODelete(base_.c_str()), 0); });
        EXPECT_EQ(get(h.get(), "k0"), "<1011>");
        EXPECT_EQ(keys(h.get()), (std::vector<std::string>{"<1011>"}));
        EXPECT_NE(put(h.get(), "k0", "x"), 0);
        h.reset();
        QORIODeleteStatEx(base_.c_str());
    }
}

}  // namespace
