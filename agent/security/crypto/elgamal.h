// ElGamal signatures over the built-in 1024-bit prime P with generator 11,
// the one public-key algorithm of the system. Reached through the public-key
// objects of the crypto interface.
//
// Packed key: a PackedKey list [x or y, g, P], each the packed integer form.
// Signature: the packed pair (r, s), at most 270 bytes.
#pragma once

#include <cstdint>
#include <span>

#include "agent/security/crypto/integer.h"
#include "agent/security/crypto/qorcrypt.h"

// A key object: tag "PRIVATEELGAMAL" or "PUBLICELGAMAL" ("UNALLOCED" once
// destroyed) and heap copies of p, g and x (private) or y (public); an empty
// object holds no values.
struct ElGamalKey;

// A new empty key object in *key; 0, or -1 when key is null or memory runs out.
[[nodiscard]] int ElGamalPriveCreate(ElGamalKey** key);
[[nodiscard]] int ElGamalPubCreate(ElGamalKey** key);
// Free the values (wiping x) and the object. Null is ignored.
void ElGamalPriveDestroy(ElGamalKey* key);
void ElGamalPubDestroy(ElGamalKey* key);
// Free only the values, leaving the object empty.
void ElGamalPriveKeyDestroy(ElGamalKey* key);
void ElGamalPubKeyDestroy(ElGamalKey* key);

// The key as a new packed key [x or y, g, P]; null for an empty object.
PackedKey* ElGamalPackPriveKey(const ElGamalKey* key);
PackedKey* ElGamalPackPubKey(const ElGamalKey* key);
// Replaces the object's values by those of the packed key; 0 on success. A
// list of fewer than three entries, a malformed entry, a p other than P, a g
// other than 11, an x outside [1, P - 2] or a y outside [2, P - 2] is refused
// (nonzero) and leaves the object empty.
[[nodiscard]] int ElGamalUnpackPriveKey(ElGamalKey* key, const PackedKey* packed);
[[nodiscard]] int ElGamalUnpackPubKey(ElGamalKey* key, const PackedKey* packed);

// A new key pair drawn from the generator; 0 on success.
[[nodiscard]] int ElGamalSignVerifyGenKeys(QORCryptGen* gen, int bits, PackedKey** privateKey,
                                           PackedKey** publicKey);
// Signs n bytes (at most 65535) with a private key into a new signature; 0 on
// success, nonzero with nothing delivered otherwise.
[[nodiscard]] int ElGamalSign(ElGamalKey* key, const uint8_t* data, uint32_t n, uint8_t** signature,
                              uint32_t* length);
// 1 when the signature over the n bytes verifies with the public key, else 0.
int ElGamalExpectedDigestOK(ElGamalKey* key, const uint8_t* data, uint32_t n,
                            const uint8_t* signature, uint32_t length);

// Montgomery constants of P: P's 64 digits, -P^-1 mod 65536, R mod P and
// R^2 mod P with R = 2^1024, digits least significant first.
extern const uint16_t ElGamalpreMont[193];

// The steps of the operations above, for tests that fix their random parts.
// Integers are made on the current work stack.
namespace qor {

// The digest behind the signature hash: MD5 of the packed form of the data
// read as an integer (array_to_Integer). False for data over 65535 bytes.
bool ElGamalHashDigest(std::span<const uint8_t> data, std::span<uint8_t, 16> digest);
// The hash H of the data (the digest read as an integer) reduced mod m; null
// for data over 65535 bytes.
Integer ElGamalHash(std::span<const uint8_t> data, const uint16_t* m);
// Key generation from the drawn bytes ((d + 2) * 2 of them for d digits); 0 on
// success.
[[nodiscard]] int ElGamalKeysFromBytes(std::span<const uint8_t> drawn, PackedKey** privateKey,
                                       PackedKey** publicKey);
// The signature pair (r, s) of the data under x with the nonce k, an odd value
// in [1, P - 2] prime to P - 1; null for data over 65535 bytes.
Integer ElGamalSignWithNonce(const uint16_t* x, const uint16_t* k, std::span<const uint8_t> data);

}  // namespace qor
