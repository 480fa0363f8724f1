// The messages in which a certificate manager gets its certificates from the
// authority: the initial certification request 272 and its reply, both
// authenticated with HMAC-MD5 under the installation password, and the renewal
// messages NCP1 to NCP4 and NCACP1. Both the manager and the authority build
// and read them here, so the bytes they MAC and sign are the same.
//
// Ownership: builders return a new value list (the caller's) and copy what
// they are given. Parsers fill a view of borrowed pointers into the value they
// read; the view is valid while that value lives. Received values pass
// through ConvertOnePointersToNullPointers before they are parsed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/runtime/qortime.h"
#include "foundation/values/objid.h"
#include "foundation/values/objval.h"
#include "foundation/values/octstr.h"

namespace qor {

// Commands of the protocol.
constexpr uint32_t kInitialCertCommand = 272;
enum NcpCommand : uint32_t {
    kNcpStart = 200100,
    kNcp1 = 200101,
    kNcp2 = 200102,
    kNcp3 = 200103,
    kNcp4 = 200104,
    kNcacp1 = 200131,
};

// Bytes of an HMAC-MD5.
constexpr uint32_t kCertProtoMacSize = 16;
// Fewest hexadecimal digits of a password: the authority issues 10, and a
// shorter (or empty) key would let anyone forge the reply that names the CA.
constexpr size_t kInstallPasswordMinDigits = 10;

// The installation key: the password's bytes, wiped when it goes.
class InstallKey {
  public:
    InstallKey() = default;
    explicit InstallKey(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    ~InstallKey() { Wipe(); }
    InstallKey(const InstallKey&) = delete;
    InstallKey& operator=(const InstallKey&) = delete;
    InstallKey(InstallKey&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    InstallKey& operator=(InstallKey&& other) noexcept;

    // The key of a password text: an even number (at least 10) of
    // hexadecimal digits of either case, each pair one byte, first pair
    // first. False for any other text (out left empty).
    [[nodiscard]] static bool FromText(std::string_view text, InstallKey* out);

    std::span<const uint8_t> Bytes() const { return bytes_; }
    bool Empty() const { return bytes_.empty(); }
    // Overwrites the bytes and empties the key.
    void Wipe();

  private:
    std::vector<uint8_t> bytes_;
};

// The four ids a message names, as the 272 header and its reply's header
// repeat them: source module, source agent, destination module, destination
// agent. Borrowed.
struct CertProtoParties {
    const ObjId* srcModule;
    const ObjId* srcAgent;
    const ObjId* dstModule;
    const ObjId* dstAgent;
};

// Results of the 272 checks.
enum CertProtoCheck : int {
    kCertProtoOk = 0,
    kCertProtoMalformed = 1,
    kCertProtoRefused = 2,  // wrong HMAC or header
};

// HMAC-MD5 of the binary value form of signedPart under key. False (mac
// zeroed) for a null list or an empty key.
[[nodiscard]] bool CertProtoMac(const ObjVal* signedPart, std::span<const uint8_t> key,
                                std::array<uint8_t, kCertProtoMacSize>* mac);

// ---- 272 and its reply ----------------------------------------------------------
//
// Request: [OBJVAL [OBJVAL [UINT 272, OBJID src module, OBJID src agent, OBJID
// dst module, OBJID dst agent], OBJVAL forms], OCTSTR mac].
// Reply: [OBJVAL [OBJVAL [OBJID src module, OBJID src agent, OBJID dst module,
// OBJID dst agent], OBJVAL [OBJVAL CA CertRecs, OBJVAL issued]], OCTSTR mac],
// where issued holds one OBJVAL list of CertRecs per submitted form, in order.
// The parties are those of the message that carries the value (for the reply:
// the authority's module and agent first).

// The request value; null when an id is missing or the key is empty.
ObjVal* InitialCertRequestBuild(const CertProtoParties& parties, const ObjVal* forms,
                                std::span<const uint8_t> key);
// Checks a request value in the authority's order: shape, HMAC, header shape,
// header ids against the message's parties and command. Ok with *forms a new
// copy of the body; else forms untouched.
[[nodiscard]] CertProtoCheck InitialCertRequestCheck(const ObjVal* value, uint32_t command,
                                                     const CertProtoParties& parties,
                                                     std::span<const uint8_t> key, ObjVal** forms);
// The reply value; null when an id is missing or the key is empty.
ObjVal* InitialCertReplyBuild(const CertProtoParties& parties, const ObjVal* caCertRecs,
                              const ObjVal* issued, std::span<const uint8_t> key);
// Checks a reply value: malformed when it is not [OBJVAL, OCTSTR], the signed
// part not [OBJVAL four OBJIDs, OBJVAL [OBJVAL, OBJVAL]]; refused when the HMAC
// differs (compared in constant time) or a header id differs from the parties
// (source module, source agent, destination module, destination agent). Ok
// with *body a new copy of [OBJVAL CA CertRecs, OBJVAL issued].
[[nodiscard]] CertProtoCheck InitialCertReplyCheck(const ObjVal* value,
                                                   const CertProtoParties& parties,
                                                   std::span<const uint8_t> key, ObjVal** body);

// The unsigned Cert form a manager submits: the fresh Cert with the subject,
// the subject algorithm, SubjectParameters [UINT strength], the verify key and
// the validity; SerialNo, Issuer and the sign function keep the fresh Cert's
// placeholders (the sign-function parameters an empty list) for the authority
// to overwrite. Null when an argument is null.
ObjVal* InitialCertFormBuild(const char* subject, const char* algorithm, const ObjVal* verifyKey,
                             const TimeVal& begin, const TimeVal& end, uint32_t strength);

// ---- Renewal ---------------------------------------------------------------------
//
// NCP1   [OBJVAL own flat forms ; TIME CA serial]
// NCP2   [TIME serial of Cj ; TIME CA serial]
// NCP3   [OBJVAL Cj, OBJVAL Cn, OCTSTR signature of Cn by Cj ; TIME CA serial]
// NCP4   [TIME serial of Cj's issuer, OBJVAL [OBJVAL signed Cn, OBJVAL CA
//        certificate], OCTSTR signature of that list by Cj's issuer]
// NCACP1 [TIME serial of a new CA certificate]
// The optional CA serial is left out when null. Parsers give null on success,
// else a short reason for the log (static text).

ObjVal* Ncp1Build(const ObjVal* certs, const TimeVal* caSerial);
struct Ncp1View {
    ObjVal* certs;
    TimeVal* caSerial;  // null when absent
};
[[nodiscard]] const char* Ncp1Parse(const ObjVal* value, Ncp1View* out);

ObjVal* Ncp2Build(const TimeVal& cjSerial, const TimeVal* caSerial);
struct Ncp2View {
    TimeVal* cjSerial;
    TimeVal* caSerial;
};
[[nodiscard]] const char* Ncp2Parse(const ObjVal* value, Ncp2View* out);

ObjVal* Ncp3Build(const ObjVal* cj, const ObjVal* cn, const Octstr* signature,
                  const TimeVal* caSerial);
struct Ncp3View {
    ObjVal* cj;
    ObjVal* cn;
    Octstr* signature;
    TimeVal* caSerial;
};
[[nodiscard]] const char* Ncp3Parse(const ObjVal* value, Ncp3View* out);

// The list NCP4 signs: [OBJVAL signed Cn, OBJVAL CA certificate].
ObjVal* Ncp4SignedPartBuild(const ObjVal* cn, const ObjVal* caCert);
ObjVal* Ncp4Build(const TimeVal& issuerSerial, const ObjVal* signedPart, const Octstr* signature);
struct Ncp4View {
    TimeVal* issuerSerial;
    ObjVal* signedPart;  // what the signature covers
    ObjVal* cn;
    ObjVal* caCert;
    Octstr* signature;
};
// Reasons starting "second field" concern the signed part.
[[nodiscard]] const char* Ncp4Parse(const ObjVal* value, Ncp4View* out);

ObjVal* Ncacp1Build(const TimeVal& caSerial);
[[nodiscard]] const char* Ncacp1Parse(const ObjVal* value, TimeVal** caSerial);

}  // namespace qor
