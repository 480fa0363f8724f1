// The crypto interface: the one set of operations through which the agent
// reaches DES-CBC, MD5 and HMAC-MD5, random generators, packed keys,
// public-key objects and the Diffie-Hellman key agreement.
//
// Callers see byte buffers and opaque objects. Every buffer an operation hands
// out is new from the guarded allocator and belongs to the caller, who frees
// it with the matching delete operation (or QOR_FREE). Buffers that held key
// material are wiped before they are freed.
#pragma once

#include <cstdint>
#include <span>

#include "foundation/runtime/qorown.h"

// ---- DES-CBC ---------------------------------------------------------------
//
// Text layout: [8-byte IV in clear][DES-CBC(P, data, P zero bytes)], with the
// pad count P = (8 - (n + 1) % 8) % 8, so a text of n data bytes is n + P + 9
// bytes long. The IV is the context's chaining value, which each encryption
// advances to its last cipher block; decryption reads the IV from the text.

struct QORCryptDes;

// A context for the 8 key bytes with a zero chaining value. Parity and weak
// keys are not tested. Null only when key is null or memory runs out.
QORCryptDes* QORCryptDesInit(const uint8_t* key);
// Frees the context, wiping its key schedule. Null is ignored.
void QORCryptDesDelete(QORCryptDes* des);
QOR_DELETER(QORCryptDes, QORCryptDesDelete);

// Encrypts n data bytes into a new text (*text, *textLen) and returns the pad
// count P. Returns -1 and delivers nothing when des or an out pointer is null,
// or data is null with n > 0.
int QORCryptDesCbcEncrypt(QORCryptDes* des, const uint8_t* data, uint32_t n, uint8_t** text,
                          uint32_t* textLen);
// Delivers the data bytes of a text made under the same key as a new buffer
// (*data, *dataLen) and returns len. A malformed text (shorter than 16 bytes,
// not 8 plus whole blocks, or a pad count above 7) delivers nothing
// (*data null, *dataLen 0) and returns 0. The context is not changed.
int QORCryptDesCbcDecrypt(QORCryptDes* des, const uint8_t* text, uint32_t len, uint8_t** data,
                          uint32_t* dataLen);

// Frees a key buffer handed out by this interface, wiping len bytes of it.
void QORCryptDeleteKey(uint8_t* key, uint32_t len);

namespace qor {
// Sets odd parity on the 8 bytes of a DES key.
void DesSetOddParity(std::span<uint8_t, 8> key);
}  // namespace qor

// ---- Digests ---------------------------------------------------------------
//
// Digests are 16-byte buffers: *digest is new, *len is 16. The Compute
// operations return 0, or -1 with nothing delivered when an out pointer is null.

[[nodiscard]] int QORCryptMD5Compute(const uint8_t* data, uint32_t n, uint8_t** digest,
                                     uint32_t* len);
// HMAC-MD5 of the text under the key. A null text or null key (absent) gives 16
// zero bytes; an empty key or text that is present is hashed as such. No MAC
// check may accept the zero digest of an absent key.
[[nodiscard]] int QORCryptHmacMD5Compute(const uint8_t* text, uint32_t n, const uint8_t* key,
                                         uint32_t keyLen, uint8_t** mac, uint32_t* len);
// 1 when both lengths are equal and the bytes are equal, else 0; the time it
// takes does not depend on where the bytes differ. Null equals nothing.
int QORCryptDigestCmp(const uint8_t* a, uint32_t aLen, const uint8_t* b, uint32_t bLen);
void QORCryptDigestDelete(uint8_t* digest);

// ---- Packed keys -----------------------------------------------------------
//
// A singly linked list of byte strings, each an own copy; the export and
// import form of key material. Put prepends, so strings put in the order A, B,
// C read back C, B, A. The empty list is null.

struct PackedKey {
    uint8_t* bytes;
    uint32_t length;
    PackedKey* next;
};

// The empty list (null).
PackedKey* PackedKeyCreate();
// Returns the new head: a node holding a copy of the n bytes, in front of
// list. Null (list unchanged) when bytes is null with n > 0 or memory runs out.
PackedKey* PackedKeyPut(PackedKey* list, const uint8_t* bytes, uint32_t n);
// A new copy of the node's bytes (free with QOR_FREE); 0, or -1 with nothing
// delivered when node or an out pointer is null.
[[nodiscard]] int PackedKeyGet(const PackedKey* node, uint8_t** bytes, uint32_t* n);
PackedKey* PackedKeyNext(const PackedKey* node);
// Frees every node, wiping its bytes.
void PackedKeyDestroy(PackedKey* list);
QOR_DELETER(PackedKey, PackedKeyDestroy);

// ---- Random generators -----------------------------------------------------
//
// Both types run the system's Blum-Blum-Shub engine: 0 BBS, 1 TrueRandom.

struct QORCryptGen;

constexpr int QORCRYPT_GEN_BBS = 0;
constexpr int QORCRYPT_GEN_TRUERANDOM = 1;

// A generator of the type (0 or 1); the seed is not used. Null for any other
// type or when its engine cannot be opened.
QORCryptGen* QORCryptGenNew(int type, const uint8_t* seed, uint32_t seedLen, int strength);
// Type 0 and type 1 of strength 1024.
QORCryptGen* QORCryptBBSGenerator();
QORCryptGen* QORCryptTrueRandomGenerator();
// n new random bytes as a new buffer; 0, or -1 with nothing delivered.
[[nodiscard]] int QORCryptGenGiveNumber(QORCryptGen* gen, uint32_t n, uint8_t** bytes);
// (n + 3) / 4 for types 0 and 1, else 0.
int QORCryptGenSeedLen(int type, int n);
int QORCryptGenType(const QORCryptGen* gen);
int QORCryptGenStrength(const QORCryptGen* gen);
// Closes the engine and frees the generator. Null is ignored.
void QORCryptGenDelete(QORCryptGen* gen);
QOR_DELETER(QORCryptGen, QORCryptGenDelete);

// ---- Public-key objects ----------------------------------------------------
//
// The algorithm table holds one row: "QORCRYPT_ELGAMAL_SIGNER", id 2, kind 1
// (signer). Id 1, the ElGamal cipher, is not available.

struct QORCryptPKCS;

constexpr int QORCRYPT_ELGAMAL_CYPHER = 1;
constexpr int QORCRYPT_ELGAMAL_SIGNER = 2;
constexpr int QORCRYPT_KIND_SIGNER = 1;

// The table's names followed by null, in a new array: the caller frees the
// array (QOR_FREE), never the names.
const char** QORCryptPKCSListAlgorithms();
// The kind of the row named exactly name, setting *id when id is not null;
// 0 when no row has the name.
int QORCryptPKCSGetIndex(const char* name, int* id);
// A public-key object of the algorithm: private (isPrivate 1) signs and
// generates keys, public (0) verifies. Id 1 writes a line to standard error
// and makes an object that can do nothing; other ids make none.
QORCryptPKCS* QORCryptPKCSCreate(int id, int isPrivate);
// Loads a packed key into the object; 0 on success, nonzero when the object
// cannot hold keys or the key is malformed (the object is then empty).
[[nodiscard]] int QORCryptPKCSImportKey(QORCryptPKCS* pkcs, const PackedKey* key);
// The object's key as a new packed key; null when it holds none.
PackedKey* QORCryptPKCSExportKey(const QORCryptPKCS* pkcs);
// A new key pair of the object's algorithm from the generator, as two new
// packed keys; 0 on success.
[[nodiscard]] int QORCryptPKCSKeyPairGen(QORCryptPKCS* pkcs, QORCryptGen* gen, int bits,
                                         PackedKey** privateKey, PackedKey** publicKey);
// Signs n bytes with the object's private key into a new signature; 0 on
// success, nonzero (nothing delivered) for an object that cannot sign.
[[nodiscard]] int QORCryptPKCSSign(QORCryptPKCS* pkcs, const uint8_t* data, uint32_t n,
                                   uint8_t** signature, uint32_t* length);
// 1 when the signature verifies over the n bytes with the object's public key,
// else 0.
int QORCryptPKCSVerify(QORCryptPKCS* pkcs, const uint8_t* data, uint32_t n,
                       const uint8_t* signature, uint32_t length);
void QORCryptSignatureDel(uint8_t* signature);
// Destroys the key and frees the object. Null is ignored.
void QORCryptPKCSDel(QORCryptPKCS* pkcs);
QOR_DELETER(QORCryptPKCS, QORCryptPKCSDel);

// ---- Diffie-Hellman ----------------------------------------------------------
//
// Values travel in the packed integer form: big-endian 16-bit words, sign,
// digit count, digits least significant first. Each operation runs on a work
// stack of its own.

struct QORCryptDH;

// The built-in 1024-bit prime p and the generator 3, packed, as two new
// buffers; 0, or -1 with nothing delivered.
[[nodiscard]] int QORCryptDHGetConstants(uint8_t** p, uint32_t* pLen, uint8_t** g, uint32_t* gLen);
// A context holding copies of p and g; null when either is malformed or g is
// not in [2, p - 2].
QORCryptDH* QORCryptDHNew(const uint8_t* p, uint32_t pLen, const uint8_t* g, uint32_t gLen);
void QORCryptDHDel(QORCryptDH* dh);
QOR_DELETER(QORCryptDH, QORCryptDHDel);
// A new private exponent x of bits bits from the generator and the public
// value y = g^x mod p, both packed into new buffers; 0 on success.
[[nodiscard]] int QORCryptDHGenKeyPart(QORCryptDH* dh, QORCryptGen* gen, int bits, uint8_t** x,
                                       uint32_t* xLen, uint8_t** y, uint32_t* yLen);
// The shared key of (bits + 7) / 8 bytes from peerY^x mod p, as a new buffer
// (free with QORCryptDeleteKey); 0 on success. A malformed x or peer value,
// or a peer value outside [2, p - 2], gives no key (nonzero).
[[nodiscard]] int QORCryptDHMakeKey(QORCryptDH* dh, const uint8_t* x, uint32_t xLen,
                                    const uint8_t* peerY, uint32_t peerYLen, int bits,
                                    uint8_t** key, uint32_t* keyLen);
