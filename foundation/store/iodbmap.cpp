#include "foundation/store/iodbmap.h"

#include <csignal>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>

#include "foundation/store/iodbhsh.h"

namespace qor::iodb {

thread_local sigjmp_buf* g_faultJump = nullptr;

namespace {

// Every 32-bit offset lies below this; the mapping reserves address space
// only, pages come as the file has them.
constexpr uint64_t kReserve = uint64_t{1} << 32;
// Pairs kept after their last handle closed.
constexpr size_t kKeepClosed = 64;

std::vector<std::unique_ptr<Shared>>& cache() {
    static std::vector<std::unique_ptr<Shared>> all;
    return all;
}

uint64_t g_clock = 0;
struct sigaction g_oldBus;
bool g_handlerInstalled = false;

void unmap(Mapped& m) {
    if (m.base != nullptr) ::munmap(m.base, m.mapLen);
    m.base = nullptr;
    m.mapLen = 0;
    m.size = 0;
}

bool mapFile(Mapped& m, int fd, bool writable) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    const int prot = PROT_READ | (writable ? PROT_WRITE : 0);
    void* p = ::mmap(nullptr, kReserve, prot, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    m.base = static_cast<unsigned char*>(p);
    m.mapLen = kReserve;
    m.size = static_cast<uint64_t>(st.st_size);
    m.writable = writable;
    m.dev = st.st_dev;
    m.ino = st.st_ino;
    return true;
}

void onBus(int sig, siginfo_t* info, void* context) {
    if (g_faultJump != nullptr) siglongjmp(*g_faultJump, 1);
    // Not a read of the store: what was there before decides.
    if ((g_oldBus.sa_flags & SA_SIGINFO) != 0 && g_oldBus.sa_sigaction != nullptr) {
        g_oldBus.sa_sigaction(sig, info, context);
        return;
    }
    if (g_oldBus.sa_handler == SIG_IGN) return;
    if (g_oldBus.sa_handler == SIG_DFL || g_oldBus.sa_handler == nullptr) {
        ::signal(sig, SIG_DFL);  // the access faults again and ends the process
        return;
    }
    g_oldBus.sa_handler(sig);
}

void dropUnused() {
    auto& all = cache();
    size_t closed = 0;
    for (const auto& s : all) closed += s->refs == 0;
    while (closed > kKeepClosed) {
        auto oldest = all.end();
        for (auto it = all.begin(); it != all.end(); ++it)
            if ((*it)->refs == 0 && (oldest == all.end() || (*it)->lastUse < (*oldest)->lastUse))
                oldest = it;
        unmap((*oldest)->idx);
        unmap((*oldest)->val);
        all.erase(oldest);
        --closed;
    }
}

}  // namespace

void installFaultHandler() {
    if (g_handlerInstalled) return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onBus;
    // No deferral: the jump out of the handler leaves the signal unblocked
    // without a system call to restore the mask on every guarded call.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGBUS, &sa, &g_oldBus) == 0) g_handlerInstalled = true;
}

void afterFault() {
    // A file shrank under a mapping: every size must be learnt again.
    for (const auto& s : cache()) {
        s->idx.size = 0;
        s->val.size = 0;
        s->chains.known.assign(s->chains.known.size(), 0);
        // A walk cut short by the fault left its bucket uncounted.
        s->chains.held = 0;
        for (const auto& links : s->chains.links) s->chains.held += links.capacity();
    }
}

Shared* attach(int idxFd, int valFd, bool writable) {
    installFaultHandler();
    struct stat si, sv;
    if (::fstat(idxFd, &si) != 0 || ::fstat(valFd, &sv) != 0) return nullptr;
    Shared* found = nullptr;
    for (const auto& s : cache())
        if (s->idx.dev == si.st_dev && s->idx.ino == si.st_ino && s->val.dev == sv.st_dev &&
            s->val.ino == sv.st_ino && s->idx.base != nullptr) {
            found = s.get();
            break;
        }
    if (found != nullptr && writable && !found->idx.writable) {
        // First opened read-only: map the index again for writing in place.
        Mapped idx, val;
        if (!mapFile(idx, idxFd, true) || !mapFile(val, valFd, false)) {
            unmap(idx);
            unmap(val);
            return nullptr;
        }
        unmap(found->idx);
        unmap(found->val);
        found->idx = idx;
        found->val = val;
    }
    if (found == nullptr) {
        auto fresh = std::make_unique<Shared>();
        if (!mapFile(fresh->idx, idxFd, writable) || !mapFile(fresh->val, valFd, false)) {
            unmap(fresh->idx);
            unmap(fresh->val);
            return nullptr;
        }
        found = fresh.get();
        cache().push_back(std::move(fresh));
    }
    ++found->refs;
    found->lastUse = ++g_clock;
    return found;
}

void detach(Shared*& s) {
    if (s == nullptr) return;
    --s->refs;
    s->lastUse = ++g_clock;
    s = nullptr;
    dropUnused();
}

void forgetInode(dev_t dev, ino_t ino) {
    auto& all = cache();
    for (auto it = all.begin(); it != all.end();) {
        Shared& s = **it;
        const bool hit =
            (s.idx.dev == dev && s.idx.ino == ino) || (s.val.dev == dev && s.val.ino == ino);
        if (!hit) {
            ++it;
            continue;
        }
        if (s.refs == 0) {
            unmap(s.idx);
            unmap(s.val);
            it = all.erase(it);
            continue;
        }
        // Handles still on it learn the size again at their next read.
        s.idx.size = 0;
        s.val.size = 0;
        s.chains = Chains{};
        ++it;
    }
}

void forgetFd(int fd) {
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0) forgetInode(st.st_dev, st.st_ino);
}

void enableChains(Shared& s) {
    s.chains.on = true;
    s.chains.links.assign(QORIO_BUCKETS, {});
    s.chains.known.assign(QORIO_BUCKETS, 0);
}

uint32_t fingerprint(const void* key, uint32_t len) {
    // Words in the machine's own order: the value never leaves the process.
    const auto* p = static_cast<const unsigned char*>(key);
    uint64_t h = 0x9E3779B97F4A7C15ull ^ len;
    while (len >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
        p += 8;
        len -= 8;
    }
    uint64_t w = 0;
    std::memcpy(&w, p, len);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
    return static_cast<uint32_t>(h);
}

}  // namespace qor::iodb
