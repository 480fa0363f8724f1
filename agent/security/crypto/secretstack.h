// The work stack of one public operation of the crypto interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <openssl/crypto.h>

#include "agent/security/crypto/init.h"

namespace qor {

// Cells of the fresh work stack each public operation runs on.
constexpr int32_t kCryptStackCells = 100000;

// A fresh work stack, the default for its scope, whose cells are wiped before
// it is deleted: they held exponents, nonces and shared values.
class SecretStack {
  public:
    SecretStack() : stack_(kCryptStackCells) {}
    ~SecretStack() {
        IntegerStack* s = stack_.get();
        OPENSSL_cleanse(s->words, static_cast<size_t>(s->cells) * 2 * sizeof(uint16_t));
    }
    SecretStack(const SecretStack&) = delete;
    SecretStack& operator=(const SecretStack&) = delete;

  private:
    WorkStack stack_;
};

}  // namespace qor
