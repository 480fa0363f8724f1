// The record files as the process sees them (internal to the store's files):
// shared read mappings kept in a process-wide cache by inode, a hint of each
// bucket's chain, and the guard that turns a fault on a file another process
// cut short into a read error.
//
// A MAP_SHARED page is the page cache itself, so a change that any handle or
// process writes is seen by the next read exactly as a pread would see it.
// Nothing cached here is ever trusted as an answer: the chain hints only say
// which bytes to fetch ahead, and every walk checks them against the file.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace qor::iodb {

// One file of a store: a shared mapping of up to 4 GiB (offsets are 32-bit
// words, so a file never needs more) and the size last seen.
struct Mapped {
    unsigned char* base = nullptr;
    uint64_t mapLen = 0;
    uint64_t size = 0;  // bytes known to exist; refreshed when a read needs more
    bool writable = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

// One entry of a chain as last seen: its offset, its key blob and a
// fingerprint of the key.
struct Link {
    uint32_t entry;
    uint32_t keyOff;
    uint32_t fp;
};

// Chains of a store's buckets as last seen, newest first; kept only for
// stores large enough for chains to be long, and only as many links as
// chainLinksMax allows, so that a table that keeps growing does not grow
// the process with it.
struct Chains {
    bool on = false;
    std::vector<std::vector<Link>> links;
    std::vector<uint8_t> known;  // 1: links[b] was the whole chain when last walked
    size_t held = 0;             // links' capacity over every bucket
};

// What the process keeps of one store's pair of files; shared by every
// handle on those files and kept a while after the last one closes, so that
// a table opened per request neither remaps nor relearns its chains.
struct Shared {
    Mapped idx;
    Mapped val;
    Chains chains;
    int refs = 0;
    uint64_t lastUse = 0;
};

// The pair for the two open files (found by inode, or mapped anew), with one
// more reference; null when a file cannot be mapped (errno set). A writable
// pair is mapped for writing in place.
[[nodiscard]] Shared* attach(int idxFd, int valFd, bool writable);
void detach(Shared*& s);
// Drops what the process keeps of a file that is being truncated or replaced
// (by inode); handles still on it see an empty file.
void forgetInode(dev_t dev, ino_t ino);
void forgetFd(int fd);

// Chains are kept for stores of at least this many entries, and at most
// chainLinksMax links of one store (24 MiB, the whole of a table of about
// two million records; lowered by tests): beyond it a bucket that grows is
// let go and buckets are learnt again only while there is room.
constexpr uint64_t kChainsFrom = 4096;
inline size_t chainLinksMax = size_t{1} << 21;
// Turns the chain hints on for s (all buckets unknown).
void enableChains(Shared& s);
// Fingerprint of a key for the chain hints (process-local, not a file format).
uint32_t fingerprint(const void* key, uint32_t len);

// Fault guard: run body with SIGBUS on a mapping turned into QORIO_ERR_READ.
// Body must leave nothing with a destructor on the stack between here and a
// read of a mapping.
extern thread_local sigjmp_buf* g_faultJump;
void installFaultHandler();
void afterFault();

template <class F>
int guarded(F&& body) {
    sigjmp_buf env;
    sigjmp_buf* const outer = g_faultJump;
    if (sigsetjmp(env, 0) != 0) {
        g_faultJump = outer;
        afterFault();
        return 1011;  // QORIO_ERR_READ
    }
    g_faultJump = &env;
    const int rc = body();
    g_faultJump = outer;
    return rc;
}

}  // namespace qor::iodb
