// ElGamal signatures over the built-in prime P, generator 11.
#include "agent/security/crypto/elgamal.h"

#include <cstring>
#include <openssl/crypto.h>

#include "agent/security/crypto/array.h"
#include "agent/security/crypto/bbs.h"
#include "agent/security/crypto/groupprime.h"
#include "agent/security/crypto/init.h"
#include "agent/security/crypto/integer.h"
#include "agent/security/crypto/md5.h"
#include "agent/security/crypto/modular.h"
#include "agent/security/crypto/montgomery.h"
#include "agent/security/crypto/secretstack.h"
#include "foundation/runtime/qorcoding.h"
#include "foundation/runtime/qormem.h"

const uint16_t ElGamalpreMont[193] = {
    0xffff, 0xffff, 0xffff, 0xffff, 0x5381, 0xece6, 0x6651, 0x4928, 0x1fe6, 0x7c4b, 0x2411, 0xae9f,
    0x9fa5, 0x5a89, 0x6bfb, 0xee38, 0xb7ed, 0xf406, 0x5cb6, 0x0bff, 0xed6b, 0xa637, 0x42e9, 0xf44c,
    0x7ec6, 0x625e, 0xb576, 0xe485, 0xc245, 0x6d51, 0x356d, 0x4fe1, 0x1437, 0xf25f, 0x0a6d, 0x302b,
    0x431b, 0xcd3a, 0x19b3, 0xef95, 0x04dd, 0x8e34, 0x0879, 0x514a, 0x9b22, 0x3b13, 0xbea6, 0x020b,
    0xcc74, 0x8a67, 0x4e08, 0x2902, 0x1cd1, 0x80dc, 0x628b, 0xc4c6, 0xc234, 0x2168, 0xdaa2, 0xc90f,
    0xffff, 0xffff, 0xffff, 0xffff, 0x0001, 0x0001, 0x0000, 0x0000, 0x0000, 0xac7e, 0x1319, 0x99ae,
    0xb6d7, 0xe019, 0x83b4, 0xdbee, 0x5160, 0x605a, 0xa576, 0x9404, 0x11c7, 0x4812, 0x0bf9, 0xa349,
    0xf400, 0x1294, 0x59c8, 0xbd16, 0x0bb3, 0x8139, 0x9da1, 0x4a89, 0x1b7a, 0x3dba, 0x92ae, 0xca92,
    0xb01e, 0xebc8, 0x0da0, 0xf592, 0xcfd4, 0xbce4, 0x32c5, 0xe64c, 0x106a, 0xfb22, 0x71cb, 0xf786,
    0xaeb5, 0x64dd, 0xc4ec, 0x4159, 0xfdf4, 0x338b, 0x7598, 0xb1f7, 0xd6fd, 0xe32e, 0x7f23, 0x9d74,
    0x3b39, 0x3dcb, 0xde97, 0x255d, 0x36f0, 0x0000, 0x0000, 0x0000, 0x0000, 0x1f42, 0x6003, 0xf055,
    0x86b8, 0xe3b2, 0xc7b5, 0x1890, 0xc52e, 0x172a, 0x1893, 0x7232, 0x7cae, 0x89e3, 0x9699, 0x58a4,
    0x55da, 0x09b5, 0x267f, 0xfbfa, 0x1f69, 0x0803, 0x01b8, 0x5d0d, 0x64e9, 0x1c6d, 0x00c5, 0x5e84,
    0x0d95, 0x37f2, 0x63e6, 0xaea8, 0xa513, 0x158c, 0x74ce, 0x1526, 0x0cb0, 0x5e02, 0xeb65, 0x91e4,
    0xe127, 0x41c7, 0x3100, 0xd1e7, 0x0092, 0x80c2, 0xc388, 0x8fec, 0x010d, 0x648d, 0xa6b7, 0xe34c,
    0xb990, 0x16fb, 0xe986, 0x67cc, 0x4325, 0x698d, 0x5a74, 0x28c7, 0x0345, 0x3ead, 0x3c30, 0xc282,
    0x6415,
};

struct ElGamalKey {
    char tag[15];
    Integer p;
    Integer g;
    Integer xy;  // x for a private key, y for a public one
};

namespace {

constexpr char kPrivateTag[] = "PRIVATEELGAMAL";
constexpr char kPublicTag[] = "PUBLICELGAMAL";
constexpr char kFreedTag[] = "UNALLOCED";
// Data read as an integer keeps its length in one 16-bit digit.
constexpr size_t kMaxData = 0xFFFF;
// Key generation draws at most this many bits: the key is reduced mod P - 2.
constexpr int kMaxBits = 1024;

bool tagged(const ElGamalKey* key, const char* tag) {
    return key != nullptr && std::strncmp(key->tag, tag, sizeof key->tag) == 0;
}

bool holdsKey(const ElGamalKey* key, const char* tag) {
    return tagged(key, tag) && key->p != nullptr && key->g != nullptr && key->xy != nullptr;
}

void setTag(ElGamalKey* key, const char* tag) {
    std::memset(key->tag, 0, sizeof key->tag);
    std::memcpy(key->tag, tag, std::strlen(tag));
}

int create(ElGamalKey** key, const char* tag) {
    if (key == nullptr) return -1;
    *key = QOR_NEW(ElGamalKey);
    if (*key == nullptr) return -1;
    setTag(*key, tag);
    return 0;
}

void freeValues(ElGamalKey* key) {
    if (key == nullptr) return;
    for (Integer* v : {&key->p, &key->g, &key->xy}) {
        if (*v == nullptr) continue;
        OPENSSL_cleanse(*v, qor::IntegerWords((*v)[1]) * sizeof(uint16_t));
        Iheap_del(*v);
        *v = nullptr;
    }
}

// Destroying an object of the other kind, or one destroyed before, is refused.
void destroy(ElGamalKey* key, const char* tag) {
    if (!tagged(key, tag)) return;
    freeValues(key);
    setTag(key, kFreedTag);
    QOR_FREE(key);
}

// Packs one Integer in front of the list; false (list freed) on failure.
bool putInteger(PackedKey** list, const uint16_t* v) {
    uint8_t* bytes = PackInteger(v);
    if (bytes == nullptr) {
        PackedKeyDestroy(*list);
        *list = nullptr;
        return false;
    }
    const auto n = static_cast<uint32_t>(ByteSizeInteger(v));
    PackedKey* head = PackedKeyPut(*list, bytes, n);
    OPENSSL_cleanse(bytes, n);
    QOR_FREE(bytes);
    if (head == nullptr) {
        PackedKeyDestroy(*list);
        *list = nullptr;
        return false;
    }
    *list = head;
    return true;
}

// [xy, g, p] as a packed key, built by putting p, then g, then xy.
PackedKey* packKey(const uint16_t* xy, const uint16_t* g, const uint16_t* p) {
    PackedKey* list = PackedKeyCreate();
    if (putInteger(&list, p) && putInteger(&list, g) && putInteger(&list, xy)) return list;
    return nullptr;
}

PackedKey* pack(const ElGamalKey* key, const char* tag) {
    if (!holdsKey(key, tag)) return nullptr;
    return packKey(key->xy, key->g, key->p);
}

// P on the current work stack.
Integer groupPrime() {
    return atoI(qor::kGroupPrimeDecimal, 10);
}

// Loads the three entries of a packed key into the object, checking that they
// are the system's P and g and that the first lies in [low, P - high].
int unpack(ElGamalKey* key, const PackedKey* packed, const char* tag, uint16_t low, uint16_t high) {
    if (!tagged(key, tag)) return -1;
    freeValues(key);
    const PackedKey* second = PackedKeyNext(packed);
    const PackedKey* third = PackedKeyNext(second);
    if (packed == nullptr || second == nullptr || third == nullptr) return -1;

    qor::SecretStack stack;
    Integer xy = UnpackInteger(packed->bytes, packed->length);
    Integer g = UnpackInteger(second->bytes, second->length);
    Integer p = UnpackInteger(third->bytes, third->length);
    if (xy == nullptr || g == nullptr || p == nullptr) return -1;
    Integer prime = groupPrime();
    if (!Ieq(p, prime) || !Ieq(g, Iushort(qor::kElGamalGenerator)) || Ilt(xy, Iushort(low)) ||
        Igt(xy, Isub(prime, Iushort(high))))
        return -1;
    key->xy = Iheap_copy(xy);
    key->g = Iheap_copy(g);
    key->p = Iheap_copy(p);
    if (key->xy == nullptr || key->g == nullptr || key->p == nullptr) {
        freeValues(key);
        return -1;
    }
    return 0;
}

// The nonce: a randomised copy of P reduced into [1, P - 2], made odd and
// moved on by 2 until it is prime to P - 1.
Integer nonce(const uint16_t* p) {
    Integer pm1 = Isub(p, Iushort(1));
    Integer v = Icopy(p);
    randomize_Integer(v);
    Integer k = Iadd(Imod(v, Isub(p, Iushort(2))), Iushort(1));
    if (Ieven(k)) k = Iadd(k, Iushort(1));
    Integer one = Iushort(1);
    while (!Ieq(Igcd(k, pm1), one)) k = Iadd(k, Iushort(2));
    // Moved past P - 1 (from P - 2 or P - 1): the same residue, still odd.
    if (Ige(k, pm1)) k = Isub(k, pm1);
    return k;
}

}  // namespace

int ElGamalPriveCreate(ElGamalKey** key) {
    return create(key, kPrivateTag);
}

int ElGamalPubCreate(ElGamalKey** key) {
    return create(key, kPublicTag);
}

void ElGamalPriveKeyDestroy(ElGamalKey* key) {
    freeValues(key);
}

void ElGamalPubKeyDestroy(ElGamalKey* key) {
    freeValues(key);
}

void ElGamalPriveDestroy(ElGamalKey* key) {
    destroy(key, kPrivateTag);
}

void ElGamalPubDestroy(ElGamalKey* key) {
    destroy(key, kPublicTag);
}

PackedKey* ElGamalPackPriveKey(const ElGamalKey* key) {
    return pack(key, kPrivateTag);
}

PackedKey* ElGamalPackPubKey(const ElGamalKey* key) {
    return pack(key, kPublicTag);
}

int ElGamalUnpackPriveKey(ElGamalKey* key, const PackedKey* packed) {
    return unpack(key, packed, kPrivateTag, 1, 2);
}

int ElGamalUnpackPubKey(ElGamalKey* key, const PackedKey* packed) {
    return unpack(key, packed, kPublicTag, 2, 2);
}

int ElGamalSignVerifyGenKeys(QORCryptGen* gen, int bits, PackedKey** privateKey,
                             PackedKey** publicKey) {
    if (privateKey == nullptr || publicKey == nullptr) return -1;
    *privateKey = nullptr;
    *publicKey = nullptr;
    if (gen == nullptr || bits <= 0 || bits > kMaxBits) return -1;
    const int digits = (bits + 15) / 16;
    const auto n = static_cast<uint32_t>((digits + 2) * 2);
    uint8_t* drawn = nullptr;
    if (QORCryptGenGiveNumber(gen, n, &drawn) != 0) return -1;
    const int rc = qor::ElGamalKeysFromBytes({drawn, n}, privateKey, publicKey);
    OPENSSL_cleanse(drawn, n);
    QOR_FREE(drawn);
    return rc;
}

int ElGamalSign(ElGamalKey* key, const uint8_t* data, uint32_t n, uint8_t** signature,
                uint32_t* length) {
    if (signature == nullptr || length == nullptr) return -1;
    *signature = nullptr;
    *length = 0;
    if (!holdsKey(key, kPrivateTag) || (data == nullptr && n > 0) || n > kMaxData) return -1;
    qor::SecretStack stack;
    Integer k = nonce(key->p);
    Integer pair = qor::ElGamalSignWithNonce(key->xy, k, {data, n});
    if (pair == nullptr) return -1;
    *signature = PackInteger(pair);
    if (*signature == nullptr) return -1;
    *length = static_cast<uint32_t>(ByteSizeInteger(pair));
    return 0;
}

int ElGamalExpectedDigestOK(ElGamalKey* key, const uint8_t* data, uint32_t n,
                            const uint8_t* signature, uint32_t length) {
    if (!holdsKey(key, kPublicTag) || signature == nullptr || (data == nullptr && n > 0) ||
        n > kMaxData)
        return 0;
    qor::WorkStack stack(qor::kCryptStackCells);
    Integer pair = UnpackInteger(signature, length);
    Integer r = nullptr, s = nullptr;
    if (pair == nullptr || UnpairInteger(pair, &r, &s) == 0) return 0;
    Integer p = groupPrime();
    Integer pm1 = Isub(p, Iushort(1));
    Integer zero = Iushort(0);
    // 0 < r < P and 0 <= s < P - 1: anything else is malformed or malleated.
    if (!Igt(r, zero) || !Ilt(r, p) || Ilt(s, zero) || !Ilt(s, pm1)) return 0;
    Integer e = Isub(pm1, qor::ElGamalHash({data, n}, pm1));
    Integer product =
        Ipowmod3_nMont(Iushort(qor::kElGamalGenerator), key->xy, r, e, r, s, ElGamalpreMont);
    return product != nullptr && Ieq(product, Iushort(1)) ? 1 : 0;
}

namespace qor {

bool ElGamalHashDigest(std::span<const uint8_t> data, std::span<uint8_t, 16> digest) {
    if (data.size() > kMaxData) return false;
    // The packed form of array_to_Integer(data), hashed as it goes: sign 1,
    // the digit count, the bytes as big-endian pairs (for an odd length the
    // first byte alone in a digit of its own), the length as the top digit.
    const auto n = static_cast<uint16_t>(data.size());
    uint8_t head[5];
    PutBE16(head, 1);
    PutBE16(head + 2, static_cast<uint16_t>((n + 3) / 2));
    head[4] = 0;
    uint8_t tail[2];
    PutBE16(tail, n);
    Md5 md5;
    md5.update({head, n % 2 == 1 ? 5u : 4u});
    md5.update(data);
    md5.update(tail);
    md5.final(digest);
    return true;
}

Integer ElGamalHash(std::span<const uint8_t> data, const uint16_t* m) {
    uint8_t digest[kMd5Size];
    if (!ElGamalHashDigest(data, digest)) return nullptr;
    return Imod(array_to_Integer(digest, kMd5Size), m);
}

int ElGamalKeysFromBytes(std::span<const uint8_t> drawn, PackedKey** privateKey,
                         PackedKey** publicKey) {
    if (privateKey == nullptr || publicKey == nullptr) return -1;
    *privateKey = nullptr;
    *publicKey = nullptr;
    if (drawn.size() % 2 != 0 || drawn.size() < 6 || drawn.size() > (kMontDigits + 2) * 2)
        return -1;
    const int digits = static_cast<int>(drawn.size() / 2) - 2;
    SecretStack stack;
    // The drawn words with sign 1 and count d; the top digit gets its top bit.
    Integer v = IntegerAlloc(digits);
    bytes_to_words(v + 2, drawn.data() + 4, drawn.size() - 4);
    v[digits + 1] |= 0x8000;
    Integer p = groupPrime();
    Integer g = Iushort(kElGamalGenerator);
    Integer x = Iadd(Imod(v, Isub(p, Iushort(2))), Iushort(1));
    Integer y = Ipowmod_nMont(g, x, ElGamalpreMont);
    if (y == nullptr) return -1;
    *privateKey = packKey(x, g, p);
    *publicKey = packKey(y, g, p);
    if (*privateKey == nullptr || *publicKey == nullptr) {
        PackedKeyDestroy(*privateKey);
        PackedKeyDestroy(*publicKey);
        *privateKey = nullptr;
        *publicKey = nullptr;
        return -1;
    }
    return 0;
}

Integer ElGamalSignWithNonce(const uint16_t* x, const uint16_t* k, std::span<const uint8_t> data) {
    Integer pm1 = Isub(groupPrime(), Iushort(1));
    Integer h = ElGamalHash(data, pm1);
    if (h == nullptr) return nullptr;
    Integer r = Ipowmod_nMont(Iushort(kElGamalGenerator), k, ElGamalpreMont);
    if (r == nullptr) return nullptr;
    // s = k^-1 (h - x r) mod (P - 1), x r reduced before the subtraction.
    Integer s = Imulmod(Iinvmod(k, pm1), Isubmod(h, Imulmod(x, r, pm1), pm1), pm1);
    return PairIntegers(r, s);
}

}  // namespace qor
