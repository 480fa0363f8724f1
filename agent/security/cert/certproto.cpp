// Builders and parsers of the certification messages.
#include "agent/security/cert/certproto.h"

#include <algorithm>
#include <openssl/crypto.h>
#include <utility>

#include "agent/security/cert/certhndl.h"
#include "agent/security/crypto/qorcrypt.h"
#include "foundation/runtime/qormem.h"
#include "foundation/runtime/qorown.h"
#include "foundation/values/objvalxdr.h"

namespace qor {

namespace {

using List = UniquePtr<ObjVal>;

// Holds each new list in a UniquePtr so that an early return frees it. Builders call release()
// only at the end, and from then on the caller owns the raw pointer.
List newList() {
    return List(_ObjValCreate());
}

// Gives the digit's value from 0 to 15, or -1 for any other character. Both cases are accepted, so
// 'b' and 'B' both give 11.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Used by the builders, which return null on an incomplete set. The check functions do not call
// it; there a null party surfaces as a mismatch in partiesMatch.
bool partiesComplete(const CertProtoParties& p) {
    return p.srcModule != nullptr && p.srcAgent != nullptr && p.dstModule != nullptr &&
           p.dstAgent != nullptr;
}

// The order written here is the one partiesMatch compares against, so the two must change
// together.
void growParties(ObjVal* header, const CertProtoParties& p) {
    ObjValGrowObjId(header, p.srcModule);
    ObjValGrowObjId(header, p.srcAgent);
    ObjValGrowObjId(header, p.dstModule);
    ObjValGrowObjId(header, p.dstAgent);
}

// Header items from..from+3 equal the parties, compared in their order.
bool partiesMatch(const ObjVal* header, uint32_t from, const CertProtoParties& p) {
    // Same order as growParties. The offset differs by message: a request has the command at item
    // 0 and starts its parties at 1, while a reply starts them at 0.
    const ObjId* want[] = {p.srcModule, p.srcAgent, p.dstModule, p.dstAgent};
    for (uint32_t k = 0; k < 4; ++k) {
        const ObjId* got = ItemId(header, from + k);
        // A null on either side counts as a mismatch and is tested first, so ObjIdCmp is never
        // handed a null.
        if (got == nullptr || want[k] == nullptr || ObjIdCmp(got, want[k]) != 0) return false;
    }
    return true;
}

// [OBJVAL signedPart, OCTSTR mac] under key; null when the MAC cannot be made.
ObjVal* sealed(const ObjVal* signedPart, std::span<const uint8_t> key) {
    std::array<uint8_t, kCertProtoMacSize> mac{};
    if (!CertProtoMac(signedPart, key, &mac)) return nullptr;
    // The list is started only once the MAC exists, so a failure never yields a value without its
    // code.
    List value = newList();
    ObjValGrowObjVal(value.get(), signedPart);
    UniquePtr<Octstr> code(OctstrSetData(nullptr, mac.data(), kCertProtoMacSize));
    ObjValGrowOctstr(value.get(), code.get());
    return value.release();
}

// Whether the code is the MAC of signedPart under key, in constant time.
bool macMatches(const ObjVal* signedPart, const Octstr* code, std::span<const uint8_t> key) {
    std::array<uint8_t, kCertProtoMacSize> mac{};
    // A MAC that cannot be computed, for example under an empty key, is treated the same as a
    // wrong one.
    if (code == nullptr || !CertProtoMac(signedPart, key, &mac)) return false;
    // Only a result of exactly 1 is a match. The received code's own length is passed along, since
    // it comes from the message and need not be kCertProtoMacSize.
    return QORCryptDigestCmp(mac.data(), kCertProtoMacSize, OctstrGetData(code),
                             static_cast<uint32_t>(OctstrGetLen(code))) == 1;
}

// An absent time adds no placeholder, so the list is simply one item shorter. The Ncp parsers rely
// on that count to tell whether the time was sent.
void growOptionalTime(ObjVal* list, const TimeVal* t) {
    if (t != nullptr) ObjValGrowTime(list, t);
}

}  // namespace

// ---- Key --------------------------------------------------------------------

InstallKey& InstallKey::operator=(InstallKey&& other) noexcept {
    // Without this test a self-move would wipe the key before moving it.
    if (this != &other) {
        // The old key must be cleansed first, because the vector's move assignment would drop its
        // buffer with the bytes still in it.
        Wipe();
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

// Cleansing has to precede clear(), which only sets the size to zero and leaves the old bytes in
// the buffer. OPENSSL_cleanse is used because a plain memset could be optimised away.
void InstallKey::Wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

// Reads two hex digits per byte, high digit first. The output is wiped before anything is tested,
// so after a failure it holds no key, not the previous one.
bool InstallKey::FromText(std::string_view text, InstallKey* out) {
    if (out == nullptr) return false;
    out->Wipe();
    // An odd count would leave a digit without its pair. The minimum is counted in digits, not
    // bytes.
    if (text.size() < kInstallPasswordMinDigits || text.size() % 2 != 0) return false;
    std::vector<uint8_t> bytes(text.size() / 2);
    bool ok = true;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = hexDigit(text[2 * i]);
        const int low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            // Leaves the loop instead of returning, so that the partly decoded bytes still reach
            // the cleanse below.
            ok = false;
            break;
        }
        // For the digits "4f" this is 4 << 4 | 15, which is 79.
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    // Copied, not moved, so the scratch buffer keeps its contents and the next line can cleanse
    // them on success too.
    if (ok) out->bytes_ = bytes;
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return ok;
}

// ---- MAC --------------------------------------------------------------------

bool CertProtoMac(const ObjVal* signedPart, std::span<const uint8_t> key,
                  std::array<uint8_t, kCertProtoMacSize>* mac) {
    if (mac == nullptr) return false;
    // Clears the output before the other checks, so a failed call leaves no stale code from
    // earlier use.
    mac->fill(0);
    if (signedPart == nullptr || key.empty()) return false;
    // The MAC covers the encoded bytes, not the object in memory, so both ends must encode equal
    // values identically. The buffer is sized exactly, and an encoder that stops anywhere but at
    // its end counts as a failure.
    std::vector<unsigned char> form(ObjValEncodeSize(signedPart));
    if (ObjValEncode(form.data(), form.size(), signedPart) != form.data() + form.size())
        return false;
    uint8_t* digest = nullptr;
    uint32_t len = 0;
    if (QORCryptHmacMD5Compute(form.data(), static_cast<uint32_t>(form.size()), key.data(),
                               static_cast<uint32_t>(key.size()), &digest, &len) != 0)
        return false;
    // The length is checked before copying because the target array has a fixed size. The digest
    // is deleted whether or not the length fits.
    const bool ok = len == kCertProtoMacSize;
    if (ok) std::copy(digest, digest + len, mac->begin());
    QORCryptDigestDelete(digest);
    return ok;
}

// ---- 272 ----------------------------------------------------------------------

ObjVal* InitialCertRequestBuild(const CertProtoParties& parties, const ObjVal* forms,
                                std::span<const uint8_t> key) {
    if (!partiesComplete(parties) || forms == nullptr || key.empty()) return nullptr;
    // The signed part becomes [[command, four party ids], forms], and the MAC is added beside it
    // by sealed.
    List header = newList();
    ObjValGrowUInt(header.get(), kInitialCertCommand);
    growParties(header.get(), parties);
    List signedPart = newList();
    ObjValGrowObjVal(signedPart.get(), header.get());
    ObjValGrowObjVal(signedPart.get(), forms);
    return sealed(signedPart.get(), key);
}

// Checks the outer shape, then the MAC, and only then the header and body. A value with both a bad
// MAC and a bad header is therefore refused, not malformed. The forms output is written only on
// success.
CertProtoCheck InitialCertRequestCheck(const ObjVal* value, uint32_t command,
                                       const CertProtoParties& parties,
                                       std::span<const uint8_t> key, ObjVal** forms) {
    if (value == nullptr || ObjValDim(value) != 2) return kCertProtoMalformed;
    const ObjVal* signedPart = ItemList(value, 0);
    const Octstr* code = ItemOctstr(value, 1);
    if (signedPart == nullptr || code == nullptr) return kCertProtoMalformed;
    if (!macMatches(signedPart, code, key)) return kCertProtoRefused;
    const ObjVal* header = ItemList(signedPart, 0);
    const ObjVal* body = ItemList(signedPart, 1);
    if (ObjValDim(signedPart) != 2 || header == nullptr || body == nullptr ||
        ObjValDim(header) != 5)
        return kCertProtoMalformed;
    // Types are settled before the ids are compared, so a wrong type is malformed while a wrong id
    // is refused.
    for (uint32_t i = 1; i < 5; ++i)
        if (ItemOfType(header, i, OV_OBJID) == nullptr) return kCertProtoMalformed;
    // The type test must come before v.u is read. A command of another type is refused, just like
    // a wrong number.
    if (ItemOfType(header, 0, OV_UINT) == nullptr || ObjValQueryVal(header, 0)->v.u != command ||
        !partiesMatch(header, 1, parties))
        return kCertProtoRefused;
    // The body belongs to the received value, so the caller gets a copy that can outlive it. Pass
    // null when only the verdict is needed.
    if (forms != nullptr) *forms = ObjValCopy(body);
    return kCertProtoOk;
}

// Unlike a request, the reply header carries no command, just the four parties. The body pairs the
// CA records with the issued ones, in that order.
ObjVal* InitialCertReplyBuild(const CertProtoParties& parties, const ObjVal* caCertRecs,
                              const ObjVal* issued, std::span<const uint8_t> key) {
    if (!partiesComplete(parties) || caCertRecs == nullptr || issued == nullptr || key.empty())
        return nullptr;
    List header = newList();
    growParties(header.get(), parties);
    List body = newList();
    ObjValGrowObjVal(body.get(), caCertRecs);
    ObjValGrowObjVal(body.get(), issued);
    List signedPart = newList();
    ObjValGrowObjVal(signedPart.get(), header.get());
    ObjValGrowObjVal(signedPart.get(), body.get());
    return sealed(signedPart.get(), key);
}

// Here the whole shape is checked before the MAC, so a misshapen reply is malformed even when its
// MAC is wrong too. A bad MAC and differing parties give the same verdict. The parties must be
// passed in the order the builder used.
CertProtoCheck InitialCertReplyCheck(const ObjVal* value, const CertProtoParties& parties,
                                     std::span<const uint8_t> key, ObjVal** body) {
    if (value == nullptr || ObjValDim(value) != 2) return kCertProtoMalformed;
    const ObjVal* signedPart = ItemList(value, 0);
    const Octstr* code = ItemOctstr(value, 1);
    if (signedPart == nullptr || code == nullptr || ObjValDim(signedPart) != 2)
        return kCertProtoMalformed;
    const ObjVal* header = ItemList(signedPart, 0);
    const ObjVal* content = ItemList(signedPart, 1);
    if (header == nullptr || content == nullptr || ObjValDim(header) != 4 ||
        ObjValDim(content) != 2 || ItemList(content, 0) == nullptr ||
        ItemList(content, 1) == nullptr)
        return kCertProtoMalformed;
    for (uint32_t i = 0; i < 4; ++i)
        if (ItemOfType(header, i, OV_OBJID) == nullptr) return kCertProtoMalformed;
    if (!macMatches(signedPart, code, key) || !partiesMatch(header, 0, parties))
        return kCertProtoRefused;
    if (body != nullptr) *body = ObjValCopy(content);
    return kCertProtoOk;
}

ObjVal* InitialCertFormBuild(const char* subject, const char* algorithm, const ObjVal* verifyKey,
                             const TimeVal& begin, const TimeVal& end, uint32_t strength) {
    if (subject == nullptr || algorithm == nullptr || verifyKey == nullptr) return nullptr;
    List form(CertCreate());
    if (!form) return nullptr;
    // The algorithm parameters are a list with the strength as its single item.
    List parms = newList();
    ObjValGrowUInt(parms.get(), strength);
    // The setters return 0 on success, and the chain stops at the first failure. A half-filled
    // form is then freed by its UniquePtr and null is returned.
    const bool ok = CertSetSubject(form.get(), subject) == 0 &&
                    CertSetSubjectAlgorithm(form.get(), algorithm) == 0 &&
                    CertSetSubjectParms(form.get(), parms.get()) == 0 &&
                    CertSetSubjectPubKey(form.get(), verifyKey) == 0 &&
                    CertSetBeginTime(form.get(), &begin) == 0 &&
                    CertSetEndTime(form.get(), &end) == 0;
    return ok ? form.release() : nullptr;
}

// ---- Renewal ------------------------------------------------------------------

ObjVal* Ncp1Build(const ObjVal* certs, const TimeVal* caSerial) {
    if (certs == nullptr) return nullptr;
    List value = newList();
    ObjValGrowObjVal(value.get(), certs);
    growOptionalTime(value.get(), caSerial);
    return value.release();
}

// Returns null on success and an error text otherwise, as the other Ncp parsers do. The view takes
// the item pointers without copying them here, so keep the value alive while using it.
const char* Ncp1Parse(const ObjVal* value, Ncp1View* out) {
    if (value == nullptr || out == nullptr) return "no value";
    const uint32_t n = ObjValDim(value);
    ObjVal* certs = ItemList(value, 0);
    if ((n != 1 && n != 2) || certs == nullptr) return "expected [OBJVAL] or [OBJVAL, TIME]";
    TimeVal* caSerial = n == 2 ? ItemTime(value, 1) : nullptr;
    // Separates a missing time from a wrong one: [certs] passes with a null caSerial, while a
    // second item of another type is an error.
    if (n == 2 && caSerial == nullptr) return "expected [OBJVAL] or [OBJVAL, TIME]";
    *out = Ncp1View{certs, caSerial};
    return nullptr;
}

// Both items are times, so only their position tells them apart: cjSerial is first and caSerial,
// if given, second.
ObjVal* Ncp2Build(const TimeVal& cjSerial, const TimeVal* caSerial) {
    List value = newList();
    ObjValGrowTime(value.get(), &cjSerial);
    growOptionalTime(value.get(), caSerial);
    return value.release();
}

const char* Ncp2Parse(const ObjVal* value, Ncp2View* out) {
    if (value == nullptr || out == nullptr) return "no value";
    const uint32_t n = ObjValDim(value);
    TimeVal* cj = ItemTime(value, 0);
    TimeVal* ca = n == 2 ? ItemTime(value, 1) : nullptr;
    if ((n != 1 && n != 2) || cj == nullptr || (n == 2 && ca == nullptr))
        return "expected [TIME] or [TIME, TIME]";
    *out = Ncp2View{cj, ca};
    return nullptr;
}

ObjVal* Ncp3Build(const ObjVal* cj, const ObjVal* cn, const Octstr* signature,
                  const TimeVal* caSerial) {
    // The signature arrives ready-made; nothing here ties it to cj or cn.
    if (cj == nullptr || cn == nullptr || signature == nullptr) return nullptr;
    List value = newList();
    ObjValGrowObjVal(value.get(), cj);
    ObjValGrowObjVal(value.get(), cn);
    ObjValGrowOctstr(value.get(), signature);
    growOptionalTime(value.get(), caSerial);
    return value.release();
}

const char* Ncp3Parse(const ObjVal* value, Ncp3View* out) {
    if (value == nullptr || out == nullptr) return "no value";
    const uint32_t n = ObjValDim(value);
    ObjVal* cj = ItemList(value, 0);
    ObjVal* cn = ItemList(value, 1);
    // Items are fetched before the count is tested, so this relies on the Item helpers giving null
    // for an index past the end.
    Octstr* sig = ItemOctstr(value, 2);
    TimeVal* ca = n == 4 ? ItemTime(value, 3) : nullptr;
    if ((n != 3 && n != 4) || cj == nullptr || cn == nullptr || sig == nullptr ||
        (n == 4 && ca == nullptr))
        return "expected [OBJVAL, OBJVAL, OCTSTR] or [OBJVAL, OBJVAL, OCTSTR, TIME]";
    *out = Ncp3View{cj, cn, sig, ca};
    return nullptr;
}

// Built separately so the caller can sign exactly this list and then hand the same list to
// Ncp4Build.
ObjVal* Ncp4SignedPartBuild(const ObjVal* cn, const ObjVal* caCert) {
    if (cn == nullptr || caCert == nullptr) return nullptr;
    List part = newList();
    ObjValGrowObjVal(part.get(), cn);
    ObjValGrowObjVal(part.get(), caCert);
    return part.release();
}

ObjVal* Ncp4Build(const TimeVal& issuerSerial, const ObjVal* signedPart, const Octstr* signature) {
    if (signedPart == nullptr || signature == nullptr) return nullptr;
    List value = newList();
    ObjValGrowTime(value.get(), &issuerSerial);
    ObjValGrowObjVal(value.get(), signedPart);
    ObjValGrowOctstr(value.get(), signature);
    return value.release();
}

// Checks shape only and does not verify the signature. The view keeps the whole signed part beside
// its two members, so the signature can be checked over the part as received.
const char* Ncp4Parse(const ObjVal* value, Ncp4View* out) {
    if (value == nullptr || out == nullptr) return "no value";
    TimeVal* issuer = ItemTime(value, 0);
    ObjVal* part = ItemList(value, 1);
    Octstr* sig = ItemOctstr(value, 2);
    if (ObjValDim(value) != 3 || issuer == nullptr || part == nullptr || sig == nullptr)
        return "expected [TIME, OBJVAL, OCTSTR]";
    // Opened only after the outer test has shown that part is not null. Faults inside it get their
    // own message, which tells them from a wrong outer shape.
    ObjVal* cn = ItemList(part, 0);
    ObjVal* ca = ItemList(part, 1);
    if (ObjValDim(part) != 2 || cn == nullptr || ca == nullptr)
        return "second field: expected [OBJVAL, OBJVAL]";
    *out = Ncp4View{issuer, part, cn, ca, sig};
    return nullptr;
}

ObjVal* Ncacp1Build(const TimeVal& caSerial) {
    List value = newList();
    ObjValGrowTime(value.get(), &caSerial);
    return value.release();
}

// The output is written only when the value is exactly one time; on an error the caller's pointer
// keeps its old contents.
const char* Ncacp1Parse(const ObjVal* value, TimeVal** caSerial) {
    if (value == nullptr || caSerial == nullptr) return "no value";
    TimeVal* serial = ItemTime(value, 0);
    if (ObjValDim(value) != 1 || serial == nullptr) return "expected [TIME]";
    *caSerial = serial;
    return nullptr;
}

}  // namespace qor
