// The first CA certificate of an authority: a fresh key pair and a
// self-signed certificate, stored in cakeypairs of the run folder in the
// current directory through the local-database adapter, as the authority
// stores its renewed certificates.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "agent/kernel/crypt/valsig.h"
#include "agent/kernel/services/dbaseser.h"
#include "agent/security/ca/internal.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/store/fire.h"

using namespace qor;
using namespace qor::ca;

namespace {

// Makes and stores a self-signed root certificate: words of the command line become options, the
// rows already stored give the highest serial number, and a fresh certificate is signed, checked
// against itself and stored. The database is reached through an adapter object that lives for one
// MakeCaRoot call and is shut down on each return after its construction. The id check runs in
// both the parser and MakeCaRoot, so a caller that fills the options by hand meets the same rule.
// An id is digits with single dots between them.
bool agentIdText(const char* text) {
    if (text == nullptr || *text == '\0' || *text == '.') return false;
    // True while the previous character was a dot: "4.1..1" fails at the second dot in a row,
    // "4.1.1.1." at the final test.
    bool dot = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '.') {
            if (dot) return false;
            dot = true;
        } else if (*p >= '0' && *p <= '9') {
            dot = false;
        } else {
            return false;
        }
    }
    return !dot;
}

// The local-database adapter of this process, on the run folder's
// descriptions.
class LocalDatabase {
  public:
    LocalDatabase() : adapter_(_ObjValCreate()) { (void)DBaseInit(adapter_.get(), nullptr); }
    ~LocalDatabase() { (void)DBaseExit(adapter_.get(), nullptr); }
    LocalDatabase(const LocalDatabase&) = delete;
    LocalDatabase& operator=(const LocalDatabase&) = delete;

    // The command's reply status; rows read are copied into out.
    uint32_t Request(uint32_t command, const ObjVal* value, ObjVal* out) {
        ObjVal* body = nullptr;
        Message* m = MessageRequestCreate(&body);
        (void)MessageRequestSetCommand(m, command);
        ObjValCpy(body, value);
        (void)DBaseRequestDirect(adapter_.get(), m);
        const uint32_t status = MessageReplyGetStatus(m);
        // The copy into out has to come before the wipe below, which works on the reply's own
        // value.
        if (out != nullptr && status == 0) ObjValCpy(out, MessageGetValue(m));
        WipeOctstrs(MessageGetValue(m));
        MessageDelete(m);
        return status;
    }

  private:
    UniquePtr<ObjVal> adapter_;
};

}  // namespace

bool qor::ParseCaRootArguments(int argc, char** argv, CaRootOptions* options) {
    if (argc < 2) return false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--force") {
            options->force = true;
        } else if (word == "--lifetime") {
            // Steps onto the value, so the loop does not see it again as a word of its own; a
            // trailing --lifetime has none and is refused.
            if (++i >= argc) return false;
            errno = 0;
            char* end = nullptr;
            const char* text = argv[i];
            const unsigned long long seconds = std::strtoull(text, &end, 10);
            // strtoull skips leading blanks and takes a sign, turning "-5" into a huge number, so
            // the first character must be a digit. The end pointer refuses "12x" and errno refuses
            // a number too large for the type.
            if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || seconds == 0 ||
                seconds > kCaCertLifetime * 10ULL)
                return false;
            options->lifetime = static_cast<uint32_t>(seconds);
        } else if (options->agent == nullptr && agentIdText(argv[i])) {
            // Points into argv, which must outlive the options. A second id fails the null test
            // and falls through to the refusal.
            options->agent = argv[i];
        } else {
            return false;
        }
    }
    return options->agent != nullptr;
}

CaRootExit qor::MakeCaRoot(const CaRootOptions& options, TimeVal* serial) {
    if (!agentIdText(options.agent) || options.lifetime == 0) return kCaRootUsage;
    // Never create the descriptions' store outside a run folder.
    if (::access("dicts.idx", F_OK) != 0) return kCaRootNoDescription;
    LocalDatabase db;
    UniquePtr<ObjVal> select{_ObjValCreate()};
    ObjValGrowString(select.get(), kCaDatabase);
    ObjValGrowString(select.get(), kCaTable);
    UniquePtr<ObjVal> any{_ObjValCreate()};
    ObjVal* all = ObjValExpand(select.get());
    ObjValGrowObjVal(all, any.get());
    ObjValGrowObjVal(all, any.get());
    UniquePtr<ObjVal> rows{_ObjValCreate()};
    // A nonzero status ends here as kCaRootNoDescription, whatever its cause; a described but
    // empty table has to pass for the first certificate to be made.
    if (db.Request(kDbSelectAll, select.get(), rows.get()) != 0) return kCaRootNoDescription;
    // Never a serial number already given, whatever the clock says.
    TimeVal last{0, 0};
    for (uint32_t i = 0; i < ObjValDim(rows.get()); ++i) {
        const ObjVal* row = ItemList(rows.get(), i);
        // The type is checked before the cast; a row without a time at item 1 is passed over, and
        // last stays 0.0 if no row has one.
        if (ObjValQueryType(row, 1) == OV_TIME)
            last = std::max(
                last, *static_cast<const TimeVal*>(row->items[1].v.p),
                [](const TimeVal& a, const TimeVal& b) { return CompareTimeVal(&a, &b) < 0; });
    }
    // Wiped before the return below, so a refused run clears the rows too. Only their number is
    // used afterwards.
    WipeOctstrs(rows.get());
    if (ObjValDim(rows.get()) > 0 && !options.force) return kCaRootStore;

    UniquePtr<QORCryptGen> generator{QORCryptBBSGenerator()};
    if (!generator) return kCaRootStore;
    UniquePtr<Certificate> cert{PartiallyFilledNewCertificate(
        generator.get(), options.lifetime, options.agent, kCaAlgorithm, kCaKeyStrength)};
    if (!cert) return kCaRootStore;
    if (options.beginShift != 0) {
        // Worked out in signed 64 bits so that a negative shift does not wrap on the way. The
        // shift must precede the building of the form that is signed; EndTime stays as it was.
        const int64_t begin = static_cast<int64_t>(cert->BeginTime->seconds) + options.beginShift;
        cert->BeginTime->seconds = static_cast<uint32_t>(begin);
    }
    // Takes both the highest stored serial number and the clock, so a clock set back still gives a
    // later number.
    const TimeVal own = ComputeSerialNumber(last, ClockNow());
    cert->SerialNo = SerialNoCopy(&own);
    // The issuer is the agent the certificate was made for, which is what makes it self-signed.
    cert->Issuer = NameCopy(options.agent);
    cert->IssuerAlgorithm = AlgorithmCopy(kCaAlgorithm);
    cert->IssuerParameters = _ObjValCreate();
    // Built only once the serial number, issuer and algorithm are in place, because the signature
    // is made over this form.
    UniquePtr<ObjVal> form{Cert1997FromCertificate(cert.get())};
    cert->Signature = ObjValSignature(cert.get(), form.get());
    // The certificate acts as its own issuer here; nothing is stored unless its signature verifies
    // with its own key.
    if (cert->Signature == nullptr || CertificateVerifiesCertificate(cert.get(), cert.get()) != 1)
        return kCaRootStore;
    // Set after signing, so the signed form was built without it while the stored row is built
    // with it.
    if (options.withIssuerSerial) cert->IssuerSerialNo = SerialNoCopy(&own);

    UniquePtr<ObjVal> store{_ObjValCreate()};
    ObjVal* path = ObjValExpand(store.get());
    ObjValGrowString(path, kCaDatabase);
    ObjValGrowString(path, kCaTable);
    UniquePtr<ObjVal> row{CACertRec1997FromCertificate(cert.get())};
    ObjVal* newRows = ObjValExpand(store.get());
    ObjValGrowObjVal(newRows, row.get());
    WipeOctstrs(row.get());
    const uint32_t status = db.Request(kDbStore, store.get(), nullptr);
    WipeOctstrs(store.get());
    if (status != 0) return kCaRootStore;
    // Written on success only; on any other exit the caller's value is untouched.
    if (serial != nullptr) *serial = own;
    return kCaRootOk;
}
