// Packed keys: the list form in which key material is exported and imported.
#include <cstring>
#include <openssl/crypto.h>

#include "agent/security/crypto/qorcrypt.h"
#include "foundation/runtime/qormem.h"

namespace {

// Null therefore means just one thing, a failed allocation, even for n = 0.
uint8_t* copyBytes(const uint8_t* bytes, uint32_t n) {
    // One byte at least, so an empty string is a real buffer.
    auto* copy = static_cast<uint8_t*>(QOR_MALLOC(n > 0 ? n : 1));
    if (copy != nullptr && n > 0) std::memcpy(copy, bytes, n);
    return copy;
}

}  // namespace

// The empty list is the null pointer, so there is nothing to allocate and nothing to fail.
PackedKey* PackedKeyCreate() {
    return nullptr;
}

// Adds at the front, so the last item put is the first one read. On failure the old list is
// untouched and still the caller's, who must keep its pointer until the result is known to be
// non-null.
PackedKey* PackedKeyPut(PackedKey* list, const uint8_t* bytes, uint32_t n) {
    if (bytes == nullptr && n > 0) return nullptr;
    PackedKey* node = QOR_NEW(PackedKey);
    if (node == nullptr) return nullptr;
    node->bytes = copyBytes(bytes, n);
    if (node->bytes == nullptr) {
        QOR_FREE(node);
        return nullptr;
    }
    node->length = n;
    node->next = list;
    return node;
}

// Hands out a copy that the caller frees; the node keeps its own bytes.
int PackedKeyGet(const PackedKey* node, uint8_t** bytes, uint32_t* n) {
    if (node == nullptr || bytes == nullptr || n == nullptr) return -1;
    *bytes = copyBytes(node->bytes, node->length);
    if (*bytes == nullptr) {
        *n = 0;
        return -1;
    }
    *n = node->length;
    return 0;
}

PackedKey* PackedKeyNext(const PackedKey* node) {
    return node != nullptr ? node->next : nullptr;
}

void PackedKeyDestroy(PackedKey* list) {
    while (list != nullptr) {
        // Read before the node is freed, as list->next is gone afterwards.
        PackedKey* next = list->next;
        // Key material is wiped before its memory goes back to the allocator.
        OPENSSL_cleanse(list->bytes, list->length);
        QOR_FREE(list->bytes);
        QOR_FREE(list);
        list = next;
    }
}
