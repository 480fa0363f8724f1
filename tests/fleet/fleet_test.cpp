// A fleet of real agents on loopback (tests/fleet/fleet.h), installed through
// a certificate authority: hosts stream GUARANTEED level-4 requests, each
// carrying a record the central server stores, while the harness kills -9 a
// random host or the central server at random points and starts it again.
// At the end what every host was told was accepted must be in the central
// server's table.
//
// QOR_FLEET_LONG=1 runs the long form: 50 hosts, 16000 requests each, 24
// kills, and the central server's memory after the run against its memory a
// minute into its last life (its kills come in the first fifth of the run,
// and the run is sized to last minutes after them). QOR_FLEET_HOSTS,
// QOR_FLEET_REQUESTS (per host) and QOR_FLEET_KILLS set the sizes either way.
#include "tests/fleet/fleet.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>

#include <gtest/gtest.h>

namespace {

using namespace fleet;

uint32_t fromEnv(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? static_cast<uint32_t>(std::atoi(v)) : fallback;
}

class Fleet : public ::testing::Test {
  protected:
    void SetUp() override {
        programs_ = {QOR_FLEETAGENT, QOR_BIN_DIR, QOR_RUN_FOLDER_SCRIPT, QOR_RUN_INI, QOR_CAAGENT};
        const char* root = std::getenv("QOR_TEST_TMP");
        fs::path base = root != nullptr ? fs::path(root) : fs::temp_directory_path();
        fs::create_directories(base);
        std::string dir = (base / "fleet.XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        hosts_.clear();
        central_ = nullptr;
        network_.reset();
        if (!HasFailure()) fs::remove_all(dir_);
    }

    // The authority, the central server and n hosts installed through it;
    // the hosts' sources added to their start-up tables.
    void Make(uint32_t n, const Stream& stream) {
        network_ = std::make_unique<Network>(programs_, dir_);
        std::string why;
        ASSERT_TRUE(network_->Install(n, AdapterRow(90, "9.9.1", ""), &why)) << why;
        central_ = &network_->central();
        for (const auto& h : network_->hosts()) hosts_.push_back(h.get());
        // gdsource: to the central server, level-4 GUARANTEED, a 2-s time-out
        // per try so that its tries outlast a restart on a loaded machine.
        const std::string source = gdagents::SourceParams(Network::kCentralId, stream.perHost,
                                                          stream.window, 4, "2.000000") +
                                   " (uint) 4 (uint) " + std::to_string(stream.recordBytes);
        for (Member* h : hosts_)
            ASSERT_TRUE(h->AddStartup(AdapterRow(90, "9.9.2", source), &why)) << why;
    }

    // Lines of the hosts' answer logs (answers, repeats included).
    size_t AnswerLines() const {
        size_t n = 0;
        for (const auto& h : hosts_) n += LineCount(h->dir() / "answered.log");
        return n;
    }
    bool AllAnswered(uint32_t perHost) const {
        for (const auto& h : hosts_)
            if (LineCount(h->dir() / "answered.log") < perHost ||
                gdagents::Counts(h->dir() / "answered.log").size() < perHost)
                return false;
        return true;
    }
    std::string Tails() const {
        std::string out = central_->Tail();
        for (const auto& h : hosts_) out += "\n" + h->Tail(8);
        return out;
    }

    Programs programs_;
    fs::path dir_;
    std::unique_ptr<Network> network_;
    Member* central_ = nullptr;
    std::vector<Member*> hosts_;
};

TEST_F(Fleet, KillNineLosesNothingAcceptedByTheCentralServer) {
    const bool longRun = std::getenv("QOR_FLEET_LONG") != nullptr;
    const uint32_t hostCount = fromEnv("QOR_FLEET_HOSTS", longRun ? 50 : 4);
    Stream stream;
    stream.perHost = fromEnv("QOR_FLEET_REQUESTS", longRun ? 16000 : 75);
    const uint32_t kills = fromEnv("QOR_FLEET_KILLS", longRun ? 24 : 4);
    const uint64_t total = uint64_t{hostCount} * stream.perHost;
    // Generous: a loaded machine, the sanitizer build, a key exchange after
    // every restart.
    const auto stepLimit = std::chrono::seconds(longRun ? 900 : 300);
    std::mt19937 random(std::random_device{}());

    Make(hostCount, stream);
    ASSERT_FALSE(HasFailure());
    const long rssEmpty = central_->RssKb();  // installed, its table empty
    const auto begin = std::chrono::steady_clock::now();
    for (Member* h : hosts_) h->Launch();
    for (Member* h : hosts_) ASSERT_TRUE(h->Listens()) << h->Tail();

    // The kills come at these counts of answers, the central server's in the
    // first part of the run, so that its last life is long enough to be
    // measured; at least one of each kind.
    std::vector<std::pair<uint64_t, int>> plan;  // (answers, victim: -1 central, else host)
    std::uniform_int_distribution<uint64_t> early(1, std::max<uint64_t>(2, total / 5));
    std::uniform_int_distribution<uint64_t> any(1, std::max<uint64_t>(2, total * 9 / 10));
    std::uniform_int_distribution<int> host(0, static_cast<int>(hostCount) - 1);
    for (uint32_t i = 0; i < kills; ++i) {
        const bool central = i == 0 || (i != 1 && random() % 3 == 0);
        plan.emplace_back(central ? early(random) : any(random), central ? -1 : host(random));
    }
    std::sort(plan.begin(), plan.end());
    std::uniform_int_distribution<int> pause(0, 300);

    // Executed by the central server, not yet answered when it was killed:
    // how many kills caught each.
    std::map<Key, int> caught;
    std::vector<int> hostKills(hostCount, 0);
    int centralKills = 0;
    long rssAfterAMinute = 0;  // of the central server's current life
    long anonAfterAMinute = 0;
    size_t storedAfterAMinute = 0;  // records the central server had executed then
    auto sampleRss = [&] {
        if (longRun && rssAfterAMinute == 0 &&
            std::chrono::steady_clock::now() - central_->started() >= 60s) {
            rssAfterAMinute = central_->RssKb();
            anonAfterAMinute = central_->RssKb("RssAnon");
            storedAfterAMinute = LineCount(central_->dir() / "exec.log");
        }
    };
    for (const auto& [at, victim] : plan) {
        ASSERT_TRUE(gdagents::WaitFor(
            [&] {
                sampleRss();
                return AnswerLines() >= at;
            },
            stepLimit))
            << "waiting for " << at << " answers, " << AnswerLines() << " came\n"
            << Tails();
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random) * 100));
        Member& m = victim < 0 ? *central_ : *hosts_[static_cast<size_t>(victim)];
        m.Kill();
        if (victim < 0) {
            centralKills += 1;
            rssAfterAMinute = 0;
            const std::map<Key, int> executed = Executions(central_->dir() / "exec.log");
            std::set<Key> answered;
            for (const auto& h : hosts_)
                for (const auto& [n, times] : gdagents::Counts(h->dir() / "answered.log"))
                    answered.insert({h->id(), n});
            for (const auto& [key, times] : executed)
                if (answered.count(key) == 0) caught[key] += 1;
        } else {
            hostKills[static_cast<size_t>(victim)] += 1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random) * 100));
        ASSERT_TRUE(m.Start()) << m.Tail();
    }
    ASSERT_TRUE(gdagents::WaitFor(
        [&] {
            sampleRss();
            return AllAnswered(stream.perHost);
        },
        stepLimit))
        << AnswerLines() << " answers of " << total << "\n"
        << Tails();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const long rssAtEnd = central_->RssKb();
    const long anonAtEnd = central_->RssKb("RssAnon");
    const long fileAtEnd = central_->RssKb("RssFile");
    EXPECT_EQ(central_->Stop(), 15) << central_->Tail();
    for (const auto& h : hosts_) EXPECT_EQ(h->Stop(), 15) << h->Tail();
    EXPECT_EQ(network_->authority().Stop(), 15) << network_->authority().Tail();

    // What every host was told was accepted is in the table, once per
    // request; a request ran again only where a kill of the central server
    // caught it executed and unanswered, and at most once per such kill.
    std::map<Key, std::string> stored;
    ASSERT_TRUE(StoredRecords(programs_, central_->dir(), &stored));
    const std::map<Key, int> executed = Executions(central_->dir() / "exec.log");
    uint64_t accepted = 0, refused = 0, lost = 0, repeated = 0, answeredTwice = 0;
    for (size_t i = 0; i < hosts_.size(); ++i) {
        const Member& h = *hosts_[i];
        std::map<uint32_t, uint32_t> statuses;
        const std::map<uint32_t, int> answers =
            gdagents::Counts(h.dir() / "answered.log", nullptr, &statuses);
        int twice = 0;
        for (uint32_t n = 1; n <= stream.perHost; ++n) {
            const Key key{h.id(), n};
            ASSERT_EQ(answers.count(n), 1u) << h.id() << " " << n << " never answered";
            if (answers.at(n) > 1) twice += 1;
            if (statuses[n] != 0) {
                refused += 1;
                continue;
            }
            accepted += 1;
            const auto s = stored.find(key);
            if (s == stored.end()) {
                lost += 1;
                ADD_FAILURE() << h.id() << " " << n << " accepted, not stored";
            } else {
                // gdsource's record: recordBytes bytes 0x5a.
                EXPECT_EQ(s->second, std::string(stream.recordBytes, '\x5a')) << h.id() << " " << n;
            }
            const auto e = executed.find(key);
            if (e != executed.end() && e->second > 1) {
                repeated += static_cast<uint64_t>(e->second - 1);
                const auto c = caught.find(key);
                EXPECT_TRUE(c != caught.end() && e->second - 1 <= c->second)
                    << h.id() << " " << n << " executed " << e->second << " times";
            }
        }
        // A host sees an answer again only when it ended between taking it
        // and removing its stored request: once per kill of it at most.
        EXPECT_LE(twice, hostKills[i]) << h.id();
        answeredTwice += static_cast<uint64_t>(twice);
    }
    // Nothing is stored that no host sent.
    for (const auto& [key, record] : stored) {
        EXPECT_EQ(executed.count(key), 1u) << key.first << " " << key.second;
        EXPECT_LE(key.second, stream.perHost);
    }
    // GUARANTEED requests are tried until answered: none was refused here.
    EXPECT_EQ(refused, 0u);
    RecordProperty("accepted", static_cast<int>(accepted));
    RecordProperty("repeated_executions", static_cast<int>(repeated));
    int hostKillTotal = 0;
    for (int k : hostKills) hostKillTotal += k;
    std::printf(
        "fleet: %u hosts, %llu requests (%llu accepted, %llu refused), %d kills of the central "
        "server, %d of hosts; %llu lost, %llu repeated executions (caught executed and unanswered "
        "by a kill of the central server; %zu requests were so caught), %llu answers seen twice "
        "by a killed host; %.1f s, %.0f requests/s\n",
        hostCount, static_cast<unsigned long long>(total),
        static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(refused),
        centralKills, hostKillTotal, static_cast<unsigned long long>(lost),
        static_cast<unsigned long long>(repeated), caught.size(),
        static_cast<unsigned long long>(answeredTwice), seconds,
        static_cast<double>(total) / seconds);
    if (longRun) {
        // The record store keeps a hint of each entry of a large table's
        // chains (about 13 bytes, up to 24 MiB a table) and maps the table's
        // files: until those are full the central server's memory grows with
        // its table, about 25 bytes a record. Anything beyond that and 10% is
        // memory the requests left behind.
        const long grown = static_cast<long>(total) - static_cast<long>(storedAfterAMinute);
        std::printf(
            "fleet: central server RSS %ld kB (anonymous %ld kB) a minute into its last life with "
            "%zu records, %ld kB (anonymous %ld kB) at the end with %llu (%.1f bytes a record "
            "more)\n",
            rssAfterAMinute, anonAfterAMinute, storedAfterAMinute, rssAtEnd, anonAtEnd,
            static_cast<unsigned long long>(total),
            grown > 0 ? static_cast<double>(rssAtEnd - rssAfterAMinute) * 1024.0 /
                            static_cast<double>(grown)
                      : 0.0);
#if !defined(__SANITIZE_ADDRESS__)
        ASSERT_GT(rssAfterAMinute, 0) << "the central server's last life was shorter than a minute";
        constexpr long kStoreBytesPerRecord = 48;
        const long allowanceKb = kStoreBytesPerRecord * std::max(0L, grown) / 1024;
        EXPECT_LE((rssAtEnd - allowanceKb) * 10, rssAfterAMinute * 11);
#endif
        // Data or leftovers: the central server started again on its full
        // table holds what the table costs to open but nothing the run's
        // requests left behind (its chain hints come back only as inserts
        // walk the chains).
        ASSERT_TRUE(central_->Start()) << central_->Tail();
        std::this_thread::sleep_for(5s);
        std::printf(
            "fleet: central server RSS %ld kB installed with an empty table; started again on its "
            "%zu records: %ld kB (anonymous %ld kB, files %ld kB) against %ld kB (anonymous %ld "
            "kB, files %ld kB) at the end of the run\n",
            rssEmpty, stored.size(), central_->RssKb(), central_->RssKb("RssAnon"),
            central_->RssKb("RssFile"), rssAtEnd, anonAtEnd, fileAtEnd);
        EXPECT_EQ(central_->Stop(), 15) << central_->Tail();
    }
}

}  // namespace
