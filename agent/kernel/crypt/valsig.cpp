/*
 * Signs value lists and checks signatures on value lists and certificates, all over the bytes
 * crypt::encode makes of a list. Signing and checking both get their crypto object from pkcsFor,
 * which picks it by the certificate's SubjectAlgorithm. Both kinds of check end in verifiesBytes:
 * ObjValVerify reaches it after its validity test, the certificate checks through verifiesList.
 * CertificateVerifies tries two list forms of one certificate, and CertificateVerifiesCertificate
 * runs that again on a copy with another issuer serial. Objects made on the way are held in
 * UniquePtr, so early returns free them.
 */
#include "agent/kernel/crypt/valsig.h"

#include <vector>

#include "agent/kernel/crypt/internal.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qortrace.h"

using namespace qor;

namespace {

// A public-key object of the certificate's algorithm (private or public),
// or null with the algorithm id (0 unknown) in *id.
QORCryptPKCS* pkcsFor(const Certificate* cert, int isPrivate, int* id) {
    *id = 0;
    // Without an algorithm name the id stays 0; a name found under another kind than signer is
    // turned down as well, though the id may then be set.
    if (cert->SubjectAlgorithm == nullptr ||
        QORCryptPKCSGetIndex(cert->SubjectAlgorithm, id) != QORCRYPT_KIND_SIGNER)
        return nullptr;
    return QORCryptPKCSCreate(*id, isPrivate);
}

// The signature over bytes verifies with the certificate's VerifyKey.
bool verifiesBytes(const Certificate* cert, std::span<const uint8_t> bytes,
                   const Octstr* signature) {
    int id = 0;
    UniquePtr<QORCryptPKCS> pkcs{pkcsFor(cert, 0, &id)};
    if (!pkcs) {
        // Checking logs the unsupported algorithm, while ObjValSignature only returns null for it.
        QOR_LOG(kLogModuleCrypt, crypt::kVersionText, 5, 4, 26, ID_LOG_CRYPTPKCSUNSUPPORTED_LNG42,
                id);
        return false;
    }
    UniquePtr<PackedKey> key{ObjValToPacked(cert->VerifyKey)};
    if (!key || QORCryptPKCSImportKey(pkcs.get(), key.get()) != 0) return false;
#ifdef QOR_FUZZ_SKIP_AUTH
    (void)bytes;
    (void)signature;
    return true;
#else
    // Only a result of exactly 1 counts as verified; an error code of any other value is a
    // failure.
    return QORCryptPKCSVerify(pkcs.get(), bytes.data(), static_cast<uint32_t>(bytes.size()),
                              signature->data, static_cast<uint32_t>(signature->length)) == 1;
#endif
}

// Takes null for the list or signature and answers false, so callers can pass a conversion's
// result or a certificate's Signature unchecked.
bool verifiesList(const Certificate* verifier, const ObjVal* list, const Octstr* signature) {
    if (list == nullptr || signature == nullptr || signature->length <= 0 ||
        verifier->VerifyKey == nullptr)
        return false;
    bool ok = false;
    const std::vector<uint8_t> bytes = crypt::encode(list, &ok);
    return ok && verifiesBytes(verifier, bytes, signature);
}

}  // namespace

// A null pkcs is a normal failure here: ObjValSignature passes on what pkcsFor gave it without a
// test of its own.
int ImportSignKey(const ObjVal* signKey, QORCryptPKCS* pkcs) {
    if (signKey == nullptr || ObjValDim(signKey) == 0) {
        QORTrace("Crypt: ImportSignKey: sign key is empty");
        return 1;
    }
    if (pkcs == nullptr) {
        QORTrace("Crypt: ImportSignKey: signer is empty");
        return 1;
    }
    UniquePtr<PackedKey> packed{ObjValToPacked(signKey)};
    return packed && QORCryptPKCSImportKey(pkcs, packed.get()) == 0 ? 0 : 1;
}

Octstr* ObjValSignature(const Certificate* cert, const ObjVal* list) {
    if (cert == nullptr || list == nullptr) return nullptr;
    int id = 0;
    UniquePtr<QORCryptPKCS> pkcs{pkcsFor(cert, 1, &id)};
    if (ImportSignKey(cert->SignKey, pkcs.get()) != 0) return nullptr;
    bool ok = false;
    const std::vector<uint8_t> bytes = crypt::encode(list, &ok);
    if (!ok) return nullptr;
    uint8_t* signature = nullptr;
    uint32_t length = 0;
    if (QORCryptPKCSSign(pkcs.get(), bytes.data(), static_cast<uint32_t>(bytes.size()), &signature,
                         &length) != 0)
        return nullptr;
    // The Octstr is built before the signature buffer is given back, since the crypto interface
    // made that buffer and has its own call to free it.
    Octstr* out = OctstrSetData(nullptr, signature, static_cast<int32_t>(length));
    QORCryptSignatureDel(signature);
    return out;
}

int ObjValVerify(const Certificate* cert, const ObjVal* list, const Octstr* signature) {
    if (cert == nullptr) {
        QORTrace("Crypt: ObjValVerify: certificate is empty");
        return 0;
    }
    // The time test comes before encoding and key import, so an expired certificate costs neither.
    if (CurrentlyValid(cert, nullptr) != 1) {
        QORTrace("Crypt: ObjValVerify: certificate is not currently valid");
        return 0;
    }
    // Collected in a flag rather than returned at once, so that one call traces each input that is
    // absent.
    bool missing = false;
    if (cert->VerifyKey == nullptr) {
        QORTrace("Crypt: ObjValVerify: verification key is empty");
        missing = true;
    }
    if (list == nullptr) {
        QORTrace("Crypt: ObjValVerify: data to be verified is empty");
        missing = true;
    }
    if (signature == nullptr) {
        QORTrace("Crypt: ObjValVerify: signature is empty");
        missing = true;
    }
    if (missing) return 0;
    bool ok = false;
    const std::vector<uint8_t> bytes = crypt::encode(list, &ok);
    return ok && verifiesBytes(cert, bytes, signature) ? 1 : 0;
}

int CertificateVerifies(const Certificate* verifier, const Certificate* cert) {
    if (verifier == nullptr) QORTrace("Crypt: CertificateVerifies: Verifier is empty");
    if (cert == nullptr) QORTrace("Crypt: CertificateVerifies: Certificate is empty");
    if (verifier == nullptr || cert == nullptr) return 0;
    UniquePtr<ObjVal> form{Cert1997FromCertificate(cert)};
    if (verifiesList(verifier, form.get(), cert->Signature)) return 1;
    // The flat form with the Signature left out, built from a copy so that
    // the certificate itself is never touched.
    UniquePtr<Certificate> bare{CertificateCopy(cert)};
    if (!bare) return 0;
    // Only the copy's Signature is freed. The pointer must be cleared too, or the copy's own
    // cleanup would meet a freed one.
    DeleteSignature(bare->Signature);
    bare->Signature = nullptr;
    UniquePtr<ObjVal> flat{ObjValFromCertificate(bare.get())};
    // The signature comes from cert, as the copy has none any more.
    return verifiesList(verifier, flat.get(), cert->Signature) ? 1 : 0;
}

int CertificateVerifiesCertificate(const Certificate* verifier, const Certificate* cert) {
    if (verifier == nullptr) QORTrace("Crypt: CertificateVerifiesCertificate: Verifier is empty");
    if (cert == nullptr) QORTrace("Crypt: CertificateVerifiesCertificate: Certificate is empty");
    if (verifier == nullptr || cert == nullptr) return 0;
    // The certificate as stored goes first; the copy is made only when that fails.
    if (CertificateVerifies(verifier, cert) == 1) return 1;
    // The issuer serial as it may have stood when the certificate was signed,
    // tried on a copy.
    UniquePtr<Certificate> variant{CertificateCopy(cert)};
    if (!variant) return 0;
    // The serial is switched to the opposite state: a present one is dropped, an absent one filled
    // in from the verifier. With two forms tried for each state, a certificate gets at most four
    // signature checks.
    if (variant->IssuerSerialNo != nullptr) {
        DeleteSerialNo(variant->IssuerSerialNo);
        variant->IssuerSerialNo = nullptr;
    } else {
        variant->IssuerSerialNo = SerialNoCopy(verifier->SerialNo);
    }
    return CertificateVerifies(verifier, variant.get());
}
