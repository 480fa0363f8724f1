// What the units of the encryption layer share. Not for other folders.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "agent/kernel/crypt/crypt.h"
#include "agent/kernel/crypt/sealed.h"
#include "agent/security/crypto/qorcrypt.h"
#include "foundation/runtime/qortime.h"
#include "foundation/values/objval.h"

namespace qor::crypt {

constexpr const char* kVersionText = "0.0.1";

// Null when the list has exactly the item types given, else the shape error.
const char* shapeError(const ObjVal* list, std::initializer_list<int32_t> types);
// The binary value form of a list (empty on failure; ok tells).
std::vector<uint8_t> encode(const ObjVal* list, bool* ok);
// A new list decoded from the whole of the bytes, or null.
ObjVal* decode(std::span<const uint8_t> bytes);
// The bytes of item i when it is an OCTSTR (empty span and false otherwise).
bool octets(const ObjVal* list, uint32_t i, std::span<const uint8_t>* out);
// Equal agent ids (both texts read as object ids).
bool sameAgent(const char* a, const char* b);

}  // namespace qor::crypt

// An authentication key and its use limits.
struct Mac {
    std::vector<uint8_t> key;  // none until keyed
    uint32_t uses = 0;
    TimeVal expiry{};
    uint32_t maxUses = 0;
    ~Mac();
};

// A DES-CBC key schedule and its use limits.
struct Cipher {
    QORCryptDes* des = nullptr;
    uint32_t uses = 0;
    uint32_t bytes = 0;
    uint32_t maxUses = 0;
    uint32_t maxBytes = 0;
    TimeVal expiry{};
    ~Cipher();
};

struct CryptSession {
    std::string peer;
    std::string peerId;  // the peer as an agent id text ("12.1.0" when the name is none)
    uint32_t outKeyIndex = 0;
    uint32_t inKeyIndex = 0;  // the index the incoming Mac and Cipher are keyed for (0 none)
    // Key lists: OCTSTRs, MAC keys of 16 bytes, DES keys of 8.
    std::vector<std::vector<uint8_t>> inMacKeys, outMacKeys, inDesKeys, outDesKeys;
    std::unique_ptr<Mac> inMac, outMac;
    std::unique_ptr<Cipher> inCipher, outCipher;
    int state = qor::kCryptStateNone;
    ~CryptSession();
};
