// The certificate authority among the agent's own adapters (dispatcher,
// guaranteed delivery, local database, timer) in one process, on a root from
// mkcaroot's function: installations (271 for the password, then 272 with one
// Cert form, its reply checked as the manager checks it) and renewals (NCP3
// with Cj issued at installation: Cj and the new certificate's signature
// verified, two signatures made). Next to them, OpenSSL's DSA-1024 sign plus
// verify over a 20-byte digest.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "agent/kernel/crypt/valsig.h"
#include "agent/kernel/delivery/guaranty.h"
#include "agent/kernel/services/dbaseser.h"
#include "agent/kernel/services/timerser.h"
#include "agent/security/ca/ca.h"
#include "agent/security/cert/certproto.h"
#include "bench/dsacompare.h"
#include "foundation/runtime/qormem.h"
#include "foundation/store/baselib.h"
#include "foundation/store/fdqorio.h"
#include "foundation/store/fire.h"
#include "foundation/store/iodbapi.h"
#include "foundation/store/modid.h"
#include "foundation/values/objvalascii.h"
#include "foundation/values/objvalxdr.h"

namespace {

using namespace qor;

// Sender and receiver share the agent id kOwn and differ only in the adapter: requests go from
// kLcm to kCa, replies come back the other way. Nothing is addressed to another agent.
constexpr const char* kOwn = "4.1.1.1";
constexpr const char* kLcm = "1.2.3.26";
constexpr const char* kCa = "1.2.3.27";
constexpr const char* kAlgorithm = "QORCRYPT_ELGAMAL_SIGNER";
const char* const kCaDicts =
    "((objid) 4.1.1.3) = (((objval) (relational (string) \"CAdbase\" (uint) 0 (objval) ("
    " (objval) ((string) \"cakeypairs\" (uint) 0 (objval) ("
    "  (objval) ((string) \"cakeypairrec\" (uint) 2 (objval) ("
    "   (objval) (atom (string) \"version\" (uint) 0) (objval) (atom (string) \"serial\" (time) "
    "0.0)"
    "   (objval) (atom (string) \"cert\" (objval) ())"
    "   (objval) (atom (string) \"signkey\" (objval) ())))))))))\n";

// The dicts store with the one record of text, as loftin writes it.
bool loadDicts() {
    QORIODelete("dicts");
    if (QORIOCreate("dicts", 0, 0) != 0) return false;
    QORIO* store = QORIOOpen("dicts", 1);
    FILE* in = fmemopen(const_cast<char*>(kCaDicts), std::strlen(kCaDicts), "r");
    ObjVal* key = nullptr;
    ObjVal** values = nullptr;
    uint32_t count = 0;
    // The tests stop at the first failure, so the reader runs only with both handles open. A
    // failure skips the write and falls through to the common clean-up.
    bool ok = store != nullptr && in != nullptr &&
              ObjValAsciReadRecord(in, &key, &values, &count) == 0 && count > 0;
    if (ok) {
        // Key and values are encoded into buffers of exactly their size. The values are appended
        // to v in order, without separators, and form one entry.
        std::string k(ObjValEncodeSize(key), '\0'), v;
        ObjValEncode(reinterpret_cast<unsigned char*>(k.data()), k.size(), key);
        for (uint32_t i = 0; i < count; ++i) {
            std::string one(ObjValEncodeSize(values[i]), '\0');
            ObjValEncode(reinterpret_cast<unsigned char*>(one.data()), one.size(), values[i]);
            v += one;
        }
        ok = QORIOWrite(store, reinterpret_cast<const uint8_t*>(k.data()),
                        static_cast<uint32_t>(k.size()), reinterpret_cast<const uint8_t*>(v.data()),
                        static_cast<uint32_t>(v.size())) == 0;
    }
    // Serves success and failure alike: whatever was not reached is still null.
    if (key != nullptr) _ObjValDelete(key);
    for (uint32_t i = 0; values != nullptr && i < count; ++i) _ObjValDelete(values[i]);
    if (values != nullptr) QOR_FREE(values);
    if (in != nullptr) fclose(in);
    if (store != nullptr) QORIOClose(store);
    return ok;
}

UniquePtr<ObjId> Id(const char* text) {
    return UniquePtr<ObjId>{ObjIdCreate(text)};
}

UniquePtr<ObjVal> g_reply;  // the value of the last reply of the authority
uint32_t g_status = 0;

// Stands in the dispatcher's reply slot where GuarantyReply would be. It copies status and value
// when the source is the authority, then passes each message on, recorded or not. The copy is
// taken first, because the message is out of this function's hands after the forwarding.
int replySlot(Message* m) {
    ObjId* from = nullptr;
    MessageGetSource(m, nullptr, &from);
    if (from != nullptr && std::string(ObjIdRawString(from)) == kCa) {
        g_status = MessageReplyGetStatus(m);
        g_reply.reset(_ObjValCreate());
        ObjValCpy(g_reply.get(), MessageGetValue(m));
    }
    return GuarantyReply(m);
}

// Delivering one message can queue others, so this runs until the queue is empty. Thus a request
// and its reply are both finished when send returns, and the caller can read g_status and g_reply
// at once.
void pump() {
    while (GuarantyQueued() > 0) GuarantyDeliver();
}

// A request of the own manager to the authority.
void send(uint32_t command, const ObjVal* value) {
    Message* m = MessageRequestCreate(nullptr);
    MessageRequestSetVersion(m, 1);
    MessageRequestSetCommand(m, command);
    // Gives 2.1.1.4.1.1.1.1.2.3.26: the prefix, the agent id and the adapter id.
    const std::string owner = std::string("2.1.1.") + kOwn + "." + kLcm;
    MessageRequestSetOwner(m, Id(owner.c_str()).get());
    MessageSetSource(m, Id(kOwn).get(), Id(kLcm).get());
    MessageSetDestination(m, Id(kOwn).get(), Id(kCa).get());
    MessageSetSecurityLvl(m, kSecurityMac);
    MessageSetGuarantyLvl(m, kGuarantyMinimal);
    MessageSetValue(m, value);
    (void)GuarantyRequest(m);
    pump();
}

// An authority in a scratch run folder, with a key pair of the manager.
struct Authority {
    std::filesystem::path dir;
    UniquePtr<Certificate> keys;
    UniquePtr<ObjVal> forms{_ObjValCreate()};
    // Set as the constructor's last step, so a return at any failed step leaves it false. The
    // benchmarks test it before they use the authority.
    bool ok = false;

    Authority() {
        std::string templ = (std::filesystem::temp_directory_path() / "cabench.XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) return;
        dir = templ;
        std::filesystem::current_path(dir);
        FireInit();
        FDQORIOInit();
        if (!loadDicts() || SetLocalRobot(kOwn) != 0) return;
        BaselibRefresh();
        DispatchSetup(qor::kDispatchSlotRequest, GuarantyRequest);
        DispatchSetup(qor::kDispatchSlotRequestDirect, GuarantyRequestDirect);
        DispatchSetup(qor::kDispatchSlotReply, replySlot);
        (void)GuarantySetup(qor::kGuarantySlotRequest, DispatchModuleRequest);
        (void)GuarantySetup(qor::kGuarantySlotRequestDirect, DispatchModuleRequestDirect);
        (void)GuarantySetup(qor::kGuarantySlotReply, DispatchModuleReply);
        DispatchInit();
        // The root has to exist before the authority is installed below.
        qor::CaRootOptions root;
        root.agent = kOwn;
        TimeVal serial{};
        if (qor::MakeCaRoot(root, &serial) != qor::kCaRootOk) return;
        // The order counts: the database comes first and the authority last. The queue is drained
        // after each installation, so messages an adapter sends while starting are handled before
        // the next one arrives.
        const std::pair<const char*, const AdapterService*> types[] = {
            {"localdatabase", &LocalDBaseService},
            {"timer", &TimerService},
            {"Certificate Authority", &CertificateAuthorityService}};
        for (const auto& [name, service] : types) {
            if (qor::AdapterTypeRegister(GetModule(name), service) != 0) return;
            UniquePtr<ObjVal> object{_ObjValCreate()};
            (void)ObjValAddClass(object.get(), ObjIdRawString(GetModule(name)));
            if (DispatchInstallAdapter(GetModule(name), object.get(), nullptr) != 0) return;
            pump();
        }
        UniquePtr<QORCryptGen> gen{QORCryptBBSGenerator()};
        keys.reset(PartiallyFilledNewCertificate(gen.get(), 31536000, kOwn, kAlgorithm, 1024));
        // The form carries the verify key and the validity times of keys. It is built once and
        // used again by each installation.
        UniquePtr<ObjVal> form{qor::InitialCertFormBuild(kOwn, kAlgorithm, keys->VerifyKey,
                                                         *keys->BeginTime, *keys->EndTime, 1024)};
        ObjValGrowObjVal(forms.get(), form.get());
        ok = true;
    }
    ~Authority() {
        // Removes the adapters in the reverse order of their installation. It also runs after a
        // constructor that returned early, hence the test for adapters that were never installed.
        for (const char* name : {"Certificate Authority", "timer", "localdatabase"})
            if (DispatchGetAdapterId(DispatchGetAdapter(GetModule(name))) != nullptr)
                DispatchDeleteAdapter(GetModule(name));
        GuarantyLayerExit();
        DispatchExit();
        ReplyCallBackClear();
        ResetLocalRobot(nullptr);
        g_reply.reset();
        FDQORIOExit();
        FireExit();
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    // One installation: the body of the checked reply, or null.
    UniquePtr<ObjVal> Install() {
        // The first of two exchanges: the agent's id goes out, and the reply's first item is the
        // password text.
        UniquePtr<ObjVal> who{_ObjValCreate()};
        ObjValGrowObjId(who.get(), Id(kOwn).get());
        send(kCaInstallPassword, who.get());
        // The text belongs to the reply, so it is turned into key before the second send replaces
        // g_reply.
        const char* text = g_status == 0 ? ItemString(g_reply.get(), 0) : nullptr;
        qor::InstallKey key;
        if (text == nullptr || !qor::InstallKey::FromText(text, &key)) return {};
        UniquePtr<ObjId> lcm = Id(kLcm), own = Id(kOwn), ca = Id(kCa);
        // The ids stand as sender adapter and agent, then receiver adapter and agent. The reply
        // check below takes the two pairs swapped, since the authority is then the sender. Both
        // sides use the same key.
        UniquePtr<ObjVal> request{qor::InitialCertRequestBuild(
            {lcm.get(), own.get(), ca.get(), own.get()}, forms.get(), key.Bytes())};
        send(kCaInitialCertify, request.get());
        ObjVal* body = nullptr;
        // The status is tested first, so the value of a refused request never reaches the check. A
        // body that passes becomes the caller's to free.
        if (g_status != 0 ||
            qor::InitialCertReplyCheck(g_reply.get(), {ca.get(), own.get(), lcm.get(), own.get()},
                                       key.Bytes(), &body) != qor::kCertProtoOk)
            return {};
        return UniquePtr<ObjVal>{body};
    }
};

// One authority for the run: the adapter types are registered once.
Authority& shared() {
    // Built at the first call, which both benchmarks make before their timed loops, so root and
    // key generation are not measured.
    static Authority ca;
    return ca;
}

void Installations272(benchmark::State& state) {
    Authority& ca = shared();
    if (!ca.ok) {
        state.SkipWithError("no authority");
        return;
    }
    for (auto _ : state)
        if (!ca.Install()) state.SkipWithError("installation refused");
    state.SetItemsProcessed(state.iterations());
}

void RenewalsNcp3(benchmark::State& state) {
    Authority& ca = shared();
    UniquePtr<ObjVal> body = ca.ok ? ca.Install() : UniquePtr<ObjVal>{};
    if (!body) {
        state.SkipWithError("no installation");
        return;
    }
    // Cj is rebuilt from the checked reply: the body's second item, then the first item of that
    // list, then the first of that.
    UniquePtr<Certificate> cj{NewCertificate()};
    (void)FillCertificateWithCertRecFields(cj.get(),
                                           ItemList(ItemList(ItemList(body.get(), 1), 0), 0));
    // The issued certificate belongs to the key pair made in the constructor, so its signing key
    // comes from there. Without it cj could not sign the renewal.
    cj->SignKey = SignKeyCopy(ca.keys->SignKey);
    UniquePtr<QORCryptGen> gen{QORCryptBBSGenerator()};
    UniquePtr<Certificate> cn{
        PartiallyFilledNewCertificate(gen.get(), 31536000, kOwn, kAlgorithm, 1024)};
    UniquePtr<ObjVal> cjForm{ObjValWithEmptySignKeyFromCertificate(cj.get())};
    UniquePtr<ObjVal> cnForm{ObjValWithEmptySignKeyFromCertificate(cn.get())};
    // The old certificate's key signs the new certificate's form, which ties the renewal to the
    // holder of Cj.
    UniquePtr<Octstr> signature{ObjValSignature(cj.get(), cnForm.get())};
    UniquePtr<ObjVal> ncp3{qor::Ncp3Build(cjForm.get(), cnForm.get(), signature.get(), nullptr)};
    // The finished message is sent again in each iteration, so the client's key generation and
    // signing stay outside the measurement.
    for (auto _ : state) send(kCaNcp3, ncp3.get());
    state.SetItemsProcessed(state.iterations());
}

using qorbench::Dsa1024SignAndVerifyOpenSsl;

}  // namespace

// The count is fixed here, while the other two leave it to the library.
BENCHMARK(Installations272)->Iterations(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(RenewalsNcp3)->Unit(benchmark::kMillisecond);
BENCHMARK(Dsa1024SignAndVerifyOpenSsl)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
