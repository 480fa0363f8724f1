// The Blum-Blum-Shub random generator over a 1024-bit modulus N = p*q, and
// the small Park-Miller generator of the prime search.
//
// The state (N and the current value x) lives in the text file "BBSstate",
// two lines of lower-case hexadecimal, in "../run", else "../share", else the
// working folder (chosen anew at every open). Every engine opened and every
// draw reads the file, goes on from it and writes it back, so the sequence
// continues across processes and restarts. The file is private to its owner
// (0600), replaced whole through a temporary file, and held under an advisory
// lock ("BBSstate.lock" beside it) from the read to the write, so two
// processes never go on from the same x. Fresh state, and every start value,
// take their bits from the operating system's random source mixed with the
// clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/security/crypto/integer.h"
#include "foundation/runtime/qorown.h"

namespace qor {

constexpr int32_t kBBSStackCells = 50000;
constexpr int kBBSDigits = 64;

struct BBSEngine {
    uint16_t N[2 + kBBSDigits];  // modulus
    uint16_t x[2 + kBBSDigits];  // current value
    IntegerStack* stack;         // the engine's own work stack
    char tag[4];                 // "BBS"
};

// The state file's path as chosen now.
std::string BBSStatePath();
// Test hook: sets the Park-Miller state (1 to 2^31 - 2).
void SetFastRandomState(int32_t state);

}  // namespace qor

// A new engine: restored from the state file, or with new 512-bit Blum primes
// when there is no usable file; its start value is re-randomised either way
// and the state is saved. The caller closes it with BBSSysExit.
qor::BBSEngine* BBSSysInit();
// Fills n bytes, going on from the state file (or from memory when the file
// cannot be read) and saving the state after.
void BBSSysCompute(qor::BBSEngine* engine, size_t n, uint8_t* buffer);
void BBSSysExit(qor::BBSEngine* engine);
// (n + 3) / 4.
int BBSSysSeedLen(int n);
// Write and read the state file (without the lock; the engine's operations
// take it). Restore returns 1 when both values were read and usable, else 0
// and the engine is left as it was.
void BBSSysSaveState(qor::BBSEngine* engine);
int BBSSysRestoreState(qor::BBSEngine* engine);

// Entry points of the generator objects; both types run the same engine.
// Compute allocates n zeroed bytes on the guarded heap (the caller frees them)
// and fills them; 0 on success, 1 without an engine.
int BBSInit(qor::BBSEngine** engine);
int BBSCompute(qor::BBSEngine* engine, size_t n, uint8_t** out);
void BBSExit(qor::BBSEngine* engine);
int BBSSeedLen(int n);
int TrueRandomInit(qor::BBSEngine** engine);
int TrueRandomCompute(qor::BBSEngine* engine, size_t n, uint8_t** out);
void TrueRandomExit(qor::BBSEngine* engine);
int TrueRandomSeedLen(int n);

// The XOR of the four bytes of (uint32) (time(0) + clock()).
uint8_t system_clock_byte();
// XOR system randomness and clock bytes into each byte / each digit's bytes;
// the Integer's top digit becomes 1 when it is 0.
void system_randomize_bytes(uint8_t* buffer, size_t n);
void system_randomize_Integer(Integer a);
// XOR two bytes per digit from a fresh engine, then system_randomize_Integer.
void randomize_Integer(Integer a);

// Park-Miller: state = 16807 * state mod (2^31 - 1), from a built-in seed.
int32_t fast_random();
// A random Integer in [0, N) (0 for N = 0) from fast_random values.
Integer Ilong_fast_random(const uint16_t* N);

// Engine internals: set-up over p, q and a start value; one squaring step
// (x = x^2 mod N; returns x's low digit); n bytes from k = floor(log2(16 *
// digits of N)) bits per step. They work on the default work stack.
void init_bbs(qor::BBSEngine* engine, const uint16_t* p, const uint16_t* q, const uint16_t* start);
uint16_t bbs_bits(qor::BBSEngine* engine);
void fill_bbs(qor::BBSEngine* engine, size_t n, uint8_t* buffer);

QOR_DELETER(qor::BBSEngine, BBSSysExit);
