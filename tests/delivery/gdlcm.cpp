// "gdlcm": the certificate manager's stand-in of the test build. It signs
// level-16 messages with a keyed digest under a fixture key per agent (known
// to every test agent) and, asked for a certificate agreement (200120), takes
// it as made at once and calls the key exchange's continuation.
#include <string>
#include <vector>

#include "agent/kernel/crypt/crypt.h"
#include "agent/security/cert/certhndl.h"
#include "agent/security/crypto/qorcrypt.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/store/baselib.h"
#include "foundation/values/objvalxdr.h"
#include "tests/delivery/gdagent.h"

using namespace qor;

namespace {

constexpr uint32_t kAgreement = 200120;

using Continuation = void (*)(ObjVal* params);

// HMAC-MD5 over the encoded body. The key is built from the signer's name alone, so sign and
// verify reach the same key without exchanging one. A failed computation gives an empty vector.
std::vector<uint8_t> digest(const ObjVal* body, const std::string& signer) {
    std::vector<uint8_t> bytes(ObjValEncodeSize(body));
    ObjValEncode(bytes.data(), bytes.size(), body);
    const std::string key = "fixture key of " + signer;
    uint8_t* mac = nullptr;
    uint32_t len = 0;
    if (QORCryptHmacMD5Compute(bytes.data(), static_cast<uint32_t>(bytes.size()),
                               reinterpret_cast<const uint8_t*>(key.data()),
                               static_cast<uint32_t>(key.size()), &mac, &len) != 0)
        return {};
    std::vector<uint8_t> out(mac, mac + len);
    // The bytes are copied into out first, since the library's buffer must go back through its own
    // delete call.
    QORCryptDigestDelete(mac);
    return out;
}

std::string ownAgent() {
    ObjId* own = BaselibGetAgent(BASELIB_LOCAL_AGENT);
    return own != nullptr ? ObjIdRawString(own) : "";
}

// Builds [[data, [[certificate form, "ca"]]], digest] and hands it over through signedForm. If the
// subject cannot be set it returns 1 before anything is allocated for the result, and signedForm
// stays untouched.
int sign(ObjVal*, const char*, const ObjVal* data, ObjVal** signedForm) {
    const std::string signer = ownAgent();
    UniquePtr<ObjVal> form{CertCreate()};
    if (CertSetSubject(form.get(), signer.c_str()) != 0) return 1;
    ObjVal* out = _ObjValCreate();
    ObjVal* body = ObjValExpand(out);
    ObjValCpy(ObjValExpand(body), data);
    ObjVal* entry = ObjValExpand(ObjValExpand(body));
    ObjValCpy(ObjValExpand(entry), form.get());
    // A fixed two-byte filler in the place of the certificate's signature; verify does not look at
    // it on its own.
    UniquePtr<Octstr> certSig{OctstrSetData(nullptr, "ca", 2)};
    ObjValGrowOctstr(entry, certSig.get());
    // The body must be complete by now: the digest covers the certificate entry too, and anything
    // added to body later would make verify compute a different one.
    const std::vector<uint8_t> d = digest(body, signer);
    UniquePtr<Octstr> sig{OctstrSetData(nullptr, d.data(), static_cast<int32_t>(d.size()))};
    ObjValGrowOctstr(out, sig.get());
    *signedForm = out;
    return 0;
}

// Recomputes the digest of sign from the sender's Subject, the name sign put into the certificate
// form. The body has to encode to the same bytes as it did there. The result of the comparison is
// passed on unchanged.
int verify(ObjVal*, Certificate* sender, const ObjVal* body, const Octstr* signature) {
    if (sender == nullptr || sender->Subject == nullptr) return 0;
    const std::vector<uint8_t> d = digest(body, sender->Subject);
    return QORCryptDigestCmp(d.data(), static_cast<uint32_t>(d.size()), OctstrGetData(signature),
                             static_cast<uint32_t>(OctstrGetLen(signature)));
}

int lcmInit(ObjVal* adapter, ObjVal*) {
    // The call returns a value that is ours to delete, and it is not needed here.
    _ObjValDelete(CryptRegisterCertMgr(adapter, nullptr, sign, verify));
    return 0;
}

int lcmExit(ObjVal*, ObjVal*) {
    return 0;
}

int lcmRequest(ObjVal* adapter, Message* request) {
    const uint32_t command = MessageRequestGetCommand(request);
    // The parameters are copied before the request becomes its own reply and is given away, as the
    // continuation needs them after that.
    UniquePtr<ObjVal> params{_ObjValCreate()};
    ObjValCpy(params.get(), MessageGetValue(request));
    (void)MessageRequest2Reply(request, command == kAgreement ? 0 : 32, nullptr);
    (void)MessageReplySetVersion(request, 1);
    if (DispatchReply(adapter, request) != 0) MessageDelete(request);
    // Other commands end here with their status 32 reply already sent. An agreement goes on if it
    // has six items or more and the first is a pointer.
    if (command != kAgreement || ObjValDim(params.get()) < 6 ||
        ObjValQueryType(params.get(), 0) != OV_POINTER)
        return 0;
    QORTrace("gdlcm: agreement with the peer taken as made");
    // The pointer is a function address, so the request must come from this same process. The
    // continuation gets the whole list, which is freed when this method returns.
    reinterpret_cast<Continuation>(ItemPointer(params.get(), 0))(params.get());
    return 0;
}

// The reply is left in the request for the caller, without a dispatch.
int lcmDirect(ObjVal*, Message* request) {
    (void)MessageRequest2Reply(request, 32, nullptr);
    return 0;
}

int lcmReply(ObjVal*, Message* reply) {
    MessageDelete(reply);
    return 0;
}

}  // namespace

const AdapterService GdLcmService =
    MakeAdapterService<lcmInit, lcmExit, lcmRequest, lcmDirect, lcmReply, lcmRequest>();
