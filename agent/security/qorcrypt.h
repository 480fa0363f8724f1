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
