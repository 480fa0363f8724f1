// Public-key objects: the algorithm table and the objects bound to the
// ElGamal operations.
#include <cstdio>
#include <cstring>

#include "agent/security/crypto/elgamal.h"
#include "agent/security/crypto/qorcrypt.h"
#include "foundation/runtime/qormem.h"

// The function pointers act as a method table filled in by QORCryptPKCSCreate. A null entry means
// that the object does not support the operation, and the wrappers below test for it before
// calling.
struct QORCryptPKCS {
    int id;
    ElGamalKey* key;  // none for an algorithm that is not available
    int isPrivate;
    int (*sign)(ElGamalKey*, const uint8_t*, uint32_t, uint8_t**, uint32_t*);
    PackedKey* (*exportKey)(const ElGamalKey*);
    int (*importKey)(ElGamalKey*, const PackedKey*);
    int (*generate)(QORCryptGen*, int, PackedKey**, PackedKey**);
    void (*destroy)(ElGamalKey*);
};

namespace {

struct Algorithm {
    const char* name;
    int id;
    int kind;
};

// Holds what callers may look up by name. The cypher id is known to QORCryptPKCSCreate but has no
// row, so it is neither listed nor found.
constexpr Algorithm kAlgorithms[] = {
    {"QORCRYPT_ELGAMAL_SIGNER", QORCRYPT_ELGAMAL_SIGNER, QORCRYPT_KIND_SIGNER},
};

}  // namespace

const char** QORCryptPKCSListAlgorithms() {
    constexpr size_t count = sizeof kAlgorithms / sizeof kAlgorithms[0];
    // The extra zeroed slot is the null that ends the list. The caller frees the array alone,
    // since the names are string literals.
    auto** names = static_cast<const char**>(QOR_CALLOC(count + 1, sizeof(const char*)));
    if (names == nullptr) return nullptr;
    for (size_t i = 0; i < count; ++i) names[i] = kAlgorithms[i].name;
    return names;
}

// Returns the kind, or 0 when the name is unknown, in which case *id is left as it was. The match
// is exact, including case and spaces.
int QORCryptPKCSGetIndex(const char* name, int* id) {
    if (name == nullptr) return 0;
    for (const Algorithm& a : kAlgorithms) {
        if (std::strcmp(a.name, name) == 0) {
            if (id != nullptr) *id = a.id;
            return a.kind;
        }
    }
    return 0;
}

QORCryptPKCS* QORCryptPKCSCreate(int id, int isPrivate) {
    if (id != QORCRYPT_ELGAMAL_CYPHER && id != QORCRYPT_ELGAMAL_SIGNER) return nullptr;
    // Slots not assigned below must read as null, so this depends on QOR_NEW giving zeroed fields.
    QORCryptPKCS* pkcs = QOR_NEW(QORCryptPKCS);
    if (pkcs == nullptr) return nullptr;
    pkcs->id = id;
    pkcs->isPrivate = isPrivate ? 1 : 0;
    // The cypher still yields an object, but one with no key and no operations: signing, import,
    // export and generation report failure on it, and verification returns 0.
    if (id == QORCRYPT_ELGAMAL_CYPHER) {
        std::fputs("<F> QORCRYPT_ELGAMAL_CYPHER not available\n", stderr);
        return pkcs;
    }
    const int made =
        pkcs->isPrivate ? ElGamalPriveCreate(&pkcs->key) : ElGamalPubCreate(&pkcs->key);
    // No key exists yet, so only the outer object is freed.
    if (made != 0) {
        QOR_FREE(pkcs);
        return nullptr;
    }
    pkcs->generate = ElGamalSignVerifyGenKeys;
    // Only a private object gets a sign function; a public one is refused through the null slot.
    if (pkcs->isPrivate) {
        pkcs->sign = ElGamalSign;
        pkcs->exportKey = ElGamalPackPriveKey;
        pkcs->importKey = ElGamalUnpackPriveKey;
        pkcs->destroy = ElGamalPriveDestroy;
    } else {
        pkcs->exportKey = ElGamalPackPubKey;
        pkcs->importKey = ElGamalUnpackPubKey;
        pkcs->destroy = ElGamalPubDestroy;
    }
    return pkcs;
}

int QORCryptPKCSImportKey(QORCryptPKCS* pkcs, const PackedKey* key) {
    if (pkcs == nullptr || pkcs->importKey == nullptr) return -1;
    return pkcs->importKey(pkcs->key, key);
}

PackedKey* QORCryptPKCSExportKey(const QORCryptPKCS* pkcs) {
    if (pkcs == nullptr || pkcs->exportKey == nullptr) return nullptr;
    return pkcs->exportKey(pkcs->key);
}

// The new pair goes to the caller as two packed lists. The object's own key is not changed, so the
// keys must be imported before signing or verifying.
int QORCryptPKCSKeyPairGen(QORCryptPKCS* pkcs, QORCryptGen* gen, int bits, PackedKey** privateKey,
                           PackedKey** publicKey) {
    if (pkcs == nullptr || pkcs->generate == nullptr) return -1;
    return pkcs->generate(gen, bits, privateKey, publicKey);
}

int QORCryptPKCSSign(QORCryptPKCS* pkcs, const uint8_t* data, uint32_t n, uint8_t** signature,
                     uint32_t* length) {
    // Cleared before the checks, so a refused call leaves no stale pointer for the caller to free.
    if (signature != nullptr) *signature = nullptr;
    if (length != nullptr) *length = 0;
    if (pkcs == nullptr || pkcs->sign == nullptr) return -1;
    return pkcs->sign(pkcs->key, data, n, signature, length);
}

// Returns 1 for a good signature and 0 for everything else. Requiring exactly 1 from the ElGamal
// check keeps an error code from counting as success.
int QORCryptPKCSVerify(QORCryptPKCS* pkcs, const uint8_t* data, uint32_t n,
                       const uint8_t* signature, uint32_t length) {
    if (pkcs == nullptr || pkcs->id != QORCRYPT_ELGAMAL_SIGNER || pkcs->isPrivate) return 0;
    return ElGamalExpectedDigestOK(pkcs->key, data, n, signature, length) == 1 ? 1 : 0;
}

void QORCryptSignatureDel(uint8_t* signature) {
    if (signature != nullptr) QOR_FREE(signature);
}

void QORCryptPKCSDel(QORCryptPKCS* pkcs) {
    if (pkcs == nullptr) return;
    // The cypher object has no destroy function because it never had a key.
    if (pkcs->destroy != nullptr) pkcs->destroy(pkcs->key);
    QOR_FREE(pkcs);
}
