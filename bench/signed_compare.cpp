// Level-16 messages from agent A to agent B in one process: A's encryption
// layer seals through its certificate manager, B's unseals through its own.
// Arg 0: B verifies with the certificate agreed for A. Arg n > 0: B has no
// agreement and holds n certificates of A, the signing one last, so it tries
// each in turn. Next to it, OpenSSL's DSA-1024 sign plus verify over a
// 20-byte digest.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/kernel/crypt/crypt.h"
#include "agent/kernel/crypt/sealed.h"
#include "agent/kernel/crypt/valsig.h"
#include "agent/security/lcm/lcm.h"
#include "bench/dsacompare.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"

namespace {

// Times a whole seal, deliver and unseal trip as one call. Pair builds both sides: a self-signed
// CA known to both, A's own certificate signed by it, and B's copies without the signing key. A's
// network hook hands the sealed message straight to B's Unseal, so a Seal on layer A also carries
// B's verification, and received counts what arrived. Scratch starts the generator and must exist
// before a Pair makes certificates.
constexpr const char* kA = "4.1.1.1";
constexpr const char* kB = "4.1.1.2";
constexpr const char* kAlgorithm = "QORCRYPT_ELGAMAL_SIGNER";

// A scratch working folder for the random generator's state, removed at exit.
struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        std::string templ =
            (std::filesystem::temp_directory_path() / "signedbench.XXXXXX").string();
        // mkdtemp fills in the X's within templ itself, so dir is taken from it afterwards. When
        // it fails, dir stays empty, the current folder is kept and the destructor removes
        // nothing.
        if (mkdtemp(templ.data()) != nullptr) {
            dir = templ;
            std::filesystem::current_path(dir);
        }
        FireInit();
        FDQORIOInit();
    }
    ~Scratch() {
        FDQORIOExit();
        FireExit();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

// The result carries no Signature yet; the callers pass it to signBy next. The issuer serial {1,
// 0} equals the CA's own serial, so the CA names itself as issuer and can sign itself.
Certificate* newCert(QORCryptGen* gen, const char* subject, uint32_t serial) {
    Certificate* c = PartiallyFilledNewCertificate(gen, 1000000, subject, kAlgorithm, 1024);
    const TimeVal s{serial, 0};
    const TimeVal issuer{1, 0};
    c->SerialNo = SerialNoCopy(&s);
    c->IssuerSerialNo = SerialNoCopy(&issuer);
    c->Issuer = NameCopy("CA");
    c->IssuerAlgorithm = AlgorithmCopy(kAlgorithm);
    c->IssuerParameters = ParametersCopy(c->SubjectParameters);
    return c;
}

void signBy(const Certificate* ca, Certificate* c) {
    qor::UniquePtr<ObjVal> form{Cert1997FromCertificate(c)};
    c->Signature = ObjValSignature(ca, form.get());
}

Certificate* publicCopy(const Certificate* c) {
    Certificate* p = CertificateCopy(c);
    // The copy's signing key is freed and the pointer cleared, so B's lists hold no key of A to
    // sign with and no dangling pointer.
    DeleteSignKey(p->SignKey);
    p->SignKey = nullptr;
    return p;
}

struct Pair {
    qor::UniquePtr<ObjVal> a{_ObjValCreate()}, b{_ObjValCreate()};
    EncryptionLayer layerA, layerB;
    qor::UniquePtr<ObjVal> message{_ObjValCreate()};
    int received = 0;

    explicit Pair(int64_t yours) {
        (void)LCMInit(a.get(), nullptr);
        (void)LCMInit(b.get(), nullptr);
        QORCryptGen* gen = RandomGeneratorFromLCMAdapter(a.get());
        qor::UniquePtr<Certificate> ca{newCert(gen, "CA", 1)};
        signBy(ca.get(), ca.get());
        AddCertificate(OurCACertificates(a.get()), CertificateCopy(ca.get()));
        AddCertificate(OurCACertificates(b.get()), CertificateCopy(ca.get()));
        Certificate* mine = newCert(gen, kA, 10);
        signBy(ca.get(), mine);
        AddCertificate(MyLCMCertificates(a.get()), mine);
        SetMyBestLCMCertificate(a.get());
        (void)SetOutgoingLCMCertificate(a.get(), mine, kB);
        Certificate* version = NewCertificate();
        version->Subject = SubjectCopy(kB);
        version->Version = VersionCopy(&qor::kCertVersion);
        AddCertificate(VersionCertificates(a.get()), version);
        if (yours == 0) {
            (void)SetIncomingLCMCertificate(b.get(), publicCopy(mine));
        } else {
            // With yours = 50 this adds 49 certificates, serials 101 to 149, and mine follows with
            // serial 10 as the fiftieth. With yours = 1 the loop adds none.
            for (int64_t i = 1; i < yours; ++i) {
                Certificate* other = newCert(gen, kA, static_cast<uint32_t>(100 + i));
                signBy(ca.get(), other);
                AddCertificate(YourLCMCertificates(b.get()), publicCopy(other));
                DeleteCertificate(other);
            }
            AddCertificate(YourLCMCertificates(b.get()), publicCopy(mine));
        }
        _ObjValDelete(qor::PubChnlRegister(layerA.channel, a.get(), HandleCryptAlert, LCMSignMsg,
                                           LCMVerifiesMsg));
        _ObjValDelete(qor::PubChnlRegister(layerB.channel, b.get(), HandleCryptAlert, LCMSignMsg,
                                           LCMVerifiesMsg));
        // Both hooks capture this, so a Pair must stay at the address where it was built.
        layerA.network = [this](const char*, ObjVal* sealed) { return layerB.Unseal(kA, sealed); };
        layerB.receive = [this](const char*, ObjVal*, uint32_t, uint32_t) {
            ++received;
            return 0;
        };
        ObjValGrowUInt(message.get(), 7);
    }
    ~Pair() {
        LCMExit(a.get(), nullptr);
        LCMExit(b.get(), nullptr);
    }
};

void Level16SignAndVerify(benchmark::State& state) {
    // Static, because the library may enter this function several times while it settles the
    // iteration count; the folder and generator are set up once, the Pair anew each time.
    static Scratch scratch;
    Pair pair(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(pair.layerA.Seal(kB, 16, pair.message.get(), 1));
    // Seal's result is discarded in the loop, so this count is the check that the messages got
    // through B.
    if (pair.received != static_cast<int>(state.iterations()))
        state.SkipWithError("a message was not accepted");
    state.SetItemsProcessed(state.iterations());
}

using qorbench::Dsa1024SignAndVerifyOpenSsl;

BENCHMARK(Level16SignAndVerify)->Arg(0)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(Dsa1024SignAndVerifyOpenSsl)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
