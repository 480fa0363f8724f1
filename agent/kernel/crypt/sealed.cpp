/*
 * Builds and takes apart the sealed lists, wraps the DES-CBC calls, and hands signing and
 * verifying to the functions registered in a channel. The unpacking and verifying code runs
 * shapeError before it reads item values, so the casts and direct reads that follow rest on those
 * checks. A channel carries the registered handle and functions from registration to later calls.
 * Until a signer and verifier are registered, signing reports no certificate and verifying cannot
 * succeed.
 */
#include "agent/kernel/crypt/sealed.h"

#include <memory>

#include "agent/kernel/crypt/internal.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/values/objid.h"
#include "foundation/values/objvalxdr.h"

namespace qor::crypt {

// The count is compared before the types, so the index stays within the list. Only item types are
// looked at, so callers still test ItemList for null. The texts returned are literals and must not
// be freed.
const char* shapeError(const ObjVal* list, std::initializer_list<int32_t> types) {
    if (list == nullptr) return "no list";
    if (ObjValDim(list) != types.size()) return "wrong number of items";
    uint32_t i = 0;
    for (int32_t t : types)
        if (ObjValQueryType(list, i++) != t) return "item of the wrong type";
    return nullptr;
}

// The encoder must stop exactly at the end of the buffer sized beforehand. Any other end, or a
// size above INT32_MAX, sets ok to false and clears the bytes, so no partial form gets out.
std::vector<uint8_t> encode(const ObjVal* list, bool* ok) {
    const size_t size = ObjValEncodeSize(list);
    std::vector<uint8_t> bytes(size);
    *ok = size <= INT32_MAX && ObjValEncode(bytes.data(), size, list) == bytes.data() + size;
    if (!*ok) bytes.clear();
    return bytes;
}

// Trailing bytes are refused: a form that ends after 20 bytes of a 21-byte input leaves the end
// pointers unequal and gives null. The half-filled list is then freed by its UniquePtr.
ObjVal* decode(std::span<const uint8_t> bytes) {
    UniquePtr<ObjVal> list{_ObjValCreate()};
    if (ObjValDecode(bytes.data(), bytes.size(), list.get()) != bytes.data() + bytes.size())
        return nullptr;
    return list.release();
}

bool octets(const ObjVal* list, uint32_t i, std::span<const uint8_t>* out) {
    *out = {};
    const Octstr* o = qor::ItemOctstr(list, i);
    // A negative length would turn into a huge size_t in the cast below. Length 0 is valid and
    // returns true with an empty span, so callers must go by the result, not the span. The span
    // views the list's own bytes and lasts no longer than they do.
    if (o == nullptr || o->length < 0) return false;
    *out = {o->data, static_cast<size_t>(o->length)};
    return true;
}

bool sameAgent(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return false;
    UniquePtr<ObjId> x{ObjIdCreate(a)};
    UniquePtr<ObjId> y{ObjIdCreate(b)};
    // Two empty ids do not count as the same agent. Testing one length is enough, since the ids
    // must also be equal.
    return x && y && ObjIdLength(x.get()) > 0 && ObjIdCmp(x.get(), y.get()) == 0;
}

}  // namespace qor::crypt

using qor::ItemList;
using qor::crypt::shapeError;

int MsgPackDefault(const ObjVal* payload, uint32_t level, uint32_t keyIndex, ObjVal** sealed) {
    qor::UniquePtr<ObjVal> out{_ObjValCreate()};
    ObjVal* header = ObjValExpand(out.get());
    ObjValGrowUInt(header, qor::kSealVersion);
    ObjValGrowUInt(header, level);
    ObjValGrowUInt(header, keyIndex);
    ObjVal* body = ObjValExpand(out.get());
    // A null payload still leaves an empty body list in place, which keeps the two-item shape
    // MsgUnpackDefault requires. Level 4 with key index 2 gives [[1, 4, 2], payload].
    if (payload != nullptr) ObjValCpy(body, payload);
    *sealed = out.release();
    return 0;
}

int MsgUnpackDefault(const ObjVal* sealed, uint32_t* level, uint32_t* keyIndex, ObjVal** payload) {
    *payload = nullptr;
    const char* why = shapeError(sealed, {OV_OBJVAL, OV_OBJVAL});
    const ObjVal* header = why == nullptr ? ItemList(sealed, 0) : nullptr;
    // The first failure found is kept and later checks are skipped. A header item without a list
    // arrives here as null and is reported as "no list".
    if (why == nullptr) why = shapeError(header, {OV_UINT, OV_UINT, OV_UINT});
    if (why == nullptr && ItemList(sealed, 1) == nullptr) why = "no payload";
    if (why != nullptr) {
        QORTrace("MsgUnpackDefault: illegal packet format: %s", why);
        return qor::kUnpackBadShape;
    }
    // Versions 0 and 1 pass, 2 is refused. On either failure level and keyIndex stay unwritten, so
    // callers must check the result before using them.
    if (ObjValQueryVal(header, 0)->v.u > qor::kSealVersion) return qor::kUnpackBadVersion;
    *level = ObjValQueryVal(header, 1)->v.u;
    *keyIndex = ObjValQueryVal(header, 2)->v.u;
    qor::UniquePtr<ObjVal> copy{_ObjValCreate()};
    ObjValCpy(copy.get(), ItemList(sealed, 1));
    *payload = copy.release();
    return qor::kUnpackOk;
}

QORCryptDes* DesInit(const uint8_t* key, uint32_t keyLength) {
    if (key == nullptr || keyLength < qor::kDesKeyLength) return nullptr;
    return QORCryptDesInit(key);
}

void DesDelete(QORCryptDes* des) {
    QORCryptDesDelete(des);
}

int DesCbcEncrypt(QORCryptDes* des, const uint8_t* data, uint32_t length, uint8_t** text,
                  uint32_t* textLength) {
    // Only a negative result counts as failure here, while DesCbcDecrypt treats zero as failure;
    // the two conversions are not interchangeable.
    return QORCryptDesCbcEncrypt(des, data, length, text, textLength) < 0 ? 1 : 0;
}

int DesCbcDecrypt(QORCryptDes* des, const uint8_t* text, uint32_t length, uint8_t** data,
                  uint32_t* dataLength) {
    return QORCryptDesCbcDecrypt(des, text, length, data, dataLength) == 0 ? 1 : 0;
}

PubChnl* PubChnlCreate() {
    return new PubChnl;
}

void PubChnlDelete(PubChnl* channel) {
    delete channel;
}

ObjVal* qor::PubChnlRegister(PubChnl* channel, ObjVal* lcm, PubChnlAlertFn alert, LCMSignMsgFn sign,
                             LCMVerifiesMsgFn verify) {
    // All four fields are replaced together, so a new handle is never paired with an earlier
    // registration's functions. The channel does not delete the handle.
    if (channel != nullptr) *channel = PubChnl{lcm, alert, sign, verify};
    UniquePtr<ObjVal> algorithms{_ObjValCreate()};
    const char** names = QORCryptPKCSListAlgorithms();
    for (const char** name = names; name != nullptr && *name != nullptr; ++name) {
        if (QORCryptPKCSGetIndex(*name, nullptr) != QORCRYPT_KIND_SIGNER) continue;
        ObjVal* pair = ObjValExpand(algorithms.get());
        ObjValGrowString(pair, *name);
        ObjValGrowUInt(pair, 1024);
    }
    if (names != nullptr) QOR_FREE(names);
    return algorithms.release();
}

ObjVal* CryptRegisterCertMgr(ObjVal* lcm, PubChnlAlertFn alert, LCMSignMsgFn sign,
                             LCMVerifiesMsgFn verify) {
    // Without a default layer nothing is stored, yet the caller still gets the algorithm list.
    return qor::PubChnlRegister(encr_layer != nullptr ? encr_layer->channel : nullptr, lcm, alert,
                                sign, verify);
}

int PubChnlSignMsg(PubChnl* channel, const char* peer, const ObjVal* data, ObjVal** signedForm) {
    *signedForm = nullptr;
    if (channel == nullptr || channel->sign == nullptr) return qor::kSignNoCertificate;
    const int result = channel->sign(channel->lcm, peer, data, signedForm);
    // A signer that reports success without a form is treated as a failure. Any form left by a
    // failed call is deleted here, so the caller owns something only on kSignOk.
    if (result != qor::kSignOk || *signedForm == nullptr) {
        if (*signedForm != nullptr) _ObjValDelete(*signedForm);
        *signedForm = nullptr;
        return qor::kSignNoCertificate;
    }
    return qor::kSignOk;
}

int PubChnlVerifyMsg(PubChnl* channel, const char* origin, ObjVal* signedForm, ObjVal** data) {
    using namespace qor;
    QORTrace("Crypt: Checking Format of PKCS signed message");
    *data = nullptr;
    const char* why = shapeError(signedForm, {OV_OBJVAL, OV_OCTSTR});
    ObjVal* inner = why == nullptr ? ItemList(signedForm, 0) : nullptr;
    if (why == nullptr) why = shapeError(inner, {OV_OBJVAL, OV_OBJVAL});
    if (why == nullptr && (ItemList(inner, 0) == nullptr || ItemList(inner, 1) == nullptr))
        why = "no data or attachments";
    if (why != nullptr) {
        QORTrace("Crypt: PubChnlVerifyMsg: %s", why);
        return kVerifyBadShape;
    }
    ObjVal* entry = ItemList(ItemList(inner, 1), 0);
    ObjVal* form = entry != nullptr ? ItemList(entry, 0) : nullptr;
    // Catches an attachment without a certificate list before CertTestFormat is given the pointer.
    if (form == nullptr) return kVerifyBadShape;
    if (CertTestFormat(form) != 1) return kVerifyBadCertificate;
    QORTrace("Crypt: Format of PKCS signed message Correct");
    if (const char* bad = shapeError(entry, {OV_OBJVAL, OV_OCTSTR})) {
        QORTrace("Crypt: PubEntryExtractMsg: %s", bad);
        return kVerifyBadShape;
    }
    // The verifier picks its keys by the subject the sender attached: it must
    // be the agent the message came from.
    if (!crypt::sameAgent(CertGetSubject(form), origin)) {
        QORTrace("Crypt: PubChnlVerifyMsg: signer %s is not %s", CertGetSubject(form),
                 origin != nullptr ? origin : "-");
        return kVerifyNotOrigin;
    }
    UniquePtr<Certificate> sender{NewCertificate()};
    if (FillCertificateWithCertFields(sender.get(), form) != 0) return kVerifyBadCertificate;
    // The shape check on entry established that item 1 is an OCTSTR, which this cast relies on;
    // the check on signedForm does the same for the next one.
    sender->Signature = SignatureCopy(static_cast<const Octstr*>(ObjValQueryVal(entry, 1)->v.p));
    const auto* signature = static_cast<const Octstr*>(ObjValQueryVal(signedForm, 1)->v.p);
    if (channel == nullptr || channel->verify == nullptr ||
        channel->verify(channel->lcm, sender.get(), inner, signature) != 1) {
        // Also reached when no verifier is registered. Only a result of exactly 1 accepts.
        QOR_LOG(kLogModuleCrypt, crypt::kVersionText, 5, 8, 27,
                ID_LOG_CRYPTMSGSIGNATUREINVALID_LNG42);
        return kVerifyBadSignature;
    }
    *data = ItemList(inner, 0);
    // The data handed back lies inside inner, the same body the verifier was given.
    return kVerifyOk;
}
