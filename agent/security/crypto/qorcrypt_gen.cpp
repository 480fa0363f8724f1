// Generator objects: both types run the system's Blum-Blum-Shub engine.
#include "agent/security/crypto/bbs.h"
#include "agent/security/crypto/qorcrypt.h"
#include "foundation/runtime/qormem.h"

// type decides which functions created the engine, so compute and the closing call in
// QORCryptGenDelete must stay matched to it.
struct QORCryptGen {
    int type;
    int strength;  // bits
    int (*compute)(qor::BBSEngine*, size_t, uint8_t**);
    qor::BBSEngine* engine;
};

namespace {

constexpr int kStandardStrength = 1024;

}  // namespace

// The seed arguments are ignored. strength is only recorded for QORCryptGenStrength and is not
// passed to the engine.
QORCryptGen* QORCryptGenNew(int type, const uint8_t* /*seed*/, uint32_t /*seedLen*/, int strength) {
    if (type != QORCRYPT_GEN_BBS && type != QORCRYPT_GEN_TRUERANDOM) return nullptr;
    QORCryptGen* gen = QOR_NEW(QORCryptGen);
    if (gen == nullptr) return nullptr;
    gen->type = type;
    gen->strength = strength;
    gen->compute = type == QORCRYPT_GEN_BBS ? BBSCompute : TrueRandomCompute;
    const int opened =
        type == QORCRYPT_GEN_BBS ? BBSInit(&gen->engine) : TrueRandomInit(&gen->engine);
    // A null engine counts as failure even when the call reported success, so a generator that is
    // returned has an engine to draw from.
    if (opened != 0 || gen->engine == nullptr) {
        QOR_FREE(gen);
        return nullptr;
    }
    return gen;
}

QORCryptGen* QORCryptBBSGenerator() {
    return QORCryptGenNew(QORCRYPT_GEN_BBS, nullptr, 0, kStandardStrength);
}

QORCryptGen* QORCryptTrueRandomGenerator() {
    return QORCryptGenNew(QORCRYPT_GEN_TRUERANDOM, nullptr, 0, kStandardStrength);
}

// On success the caller owns n new bytes and frees them with QOR_FREE; on failure *bytes is null.
int QORCryptGenGiveNumber(QORCryptGen* gen, uint32_t n, uint8_t** bytes) {
    if (bytes == nullptr) return -1;
    *bytes = nullptr;
    if (gen == nullptr) return -1;
    // Success without a buffer is treated as failure, so callers need to check only the return
    // value.
    if (gen->compute(gen->engine, n, bytes) != 0 || *bytes == nullptr) {
        *bytes = nullptr;
        return -1;
    }
    return 0;
}

int QORCryptGenSeedLen(int type, int n) {
    if (type == QORCRYPT_GEN_BBS) return BBSSeedLen(n);
    if (type == QORCRYPT_GEN_TRUERANDOM) return TrueRandomSeedLen(n);
    return 0;
}

// -1 for null cannot be mistaken for a type, since QORCryptGenNew accepts just the two known ones.
int QORCryptGenType(const QORCryptGen* gen) {
    return gen != nullptr ? gen->type : -1;
}

int QORCryptGenStrength(const QORCryptGen* gen) {
    return gen != nullptr ? gen->strength : 0;
}

void QORCryptGenDelete(QORCryptGen* gen) {
    if (gen == nullptr) return;
    if (gen->type == QORCRYPT_GEN_BBS)
        BBSExit(gen->engine);
    else
        TrueRandomExit(gen->engine);
    QOR_FREE(gen);
}
