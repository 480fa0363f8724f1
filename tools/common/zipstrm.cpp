/*
 * Keeps a linked list of compression methods and opens streams through the one whose name matches.
 * Opening copies the operations of the entry into a new ZipStream, and the later calls check their
 * arguments and go through those copies, not through the list. The head of the list is a static
 * entry that works on stdio files, and registered entries hang behind it. The list is shared by
 * the whole process and has no lock.
 */
#include "tools/common/zipstrm.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/runtime/qormem.h"

// One entry of the list. An operation may be null: without open no stream can be made, without
// close closing counts as done, and the other calls return 1.
struct Compressor {
    Compressor* next;
    char* name;
    CompressorOpen open;
    CompressorRead read;
    CompressorWrite write;
    CompressorClose close;
    CompressorGets gets;
    CompressorEof eof;
};

namespace {

// The mode with "e" added: the descriptor is closed on exec.
std::string closeOnExec(const char* mode) {
    // "rb" becomes "rbe"; a mode that already holds an "e" is left alone.
    std::string m = mode;
    if (m.find('e') == std::string::npos) m += 'e';
    return m;
}

FILE* plainFile(ZipStream* s) {
    return static_cast<FILE*>(s->handle);
}

void* openPlain(const Compressor*, const char* mode, const char* path) {
    return std::fopen(path, closeOnExec(mode).c_str());
}
int readPlain(ZipStream* s, void* buffer, size_t length) {
    // With an item size of 1 the result counts bytes, so a short read can be told from a full one.
    return std::fread(buffer, 1, length, plainFile(s)) == length ? 0 : 1;
}
int writePlain(ZipStream* s, const void* buffer, size_t length) {
    return std::fwrite(buffer, 1, length, plainFile(s)) == length ? 0 : 1;
}
int closePlain(ZipStream* s) {
    return std::fclose(plainFile(s)) == 0 ? 0 : 1;
}
int getsPlain(ZipStream* s, char* buffer, int size) {
    return std::fgets(buffer, size, plainFile(s)) != nullptr ? 0 : 1;
}
int eofPlain(ZipStream* s) {
    return std::feof(plainFile(s)) ? 1 : 0;
}

char g_noneName[] = "none";
// Static and never freed, so a search has at least this entry and finds "none" here before a
// registered entry of that name.
Compressor g_none = {nullptr,    g_noneName, openPlain, readPlain,
                     writePlain, closePlain, getsPlain, eofPlain};

const Compressor* findMethod(const char* name) {
    for (const Compressor* c = &g_none; c != nullptr; c = c->next)
        if (std::strcmp(c->name, name) == 0) return c;
    return nullptr;
}

// Only for registered entries: the name comes from qor_strdup and the entry from new, so each is
// released in its own way.
void freeEntry(Compressor* c) {
    QOR_FREE(c->name);
    delete c;
}

}  // namespace

int CompressorListAdd(const char* name, CompressorOpen open, CompressorRead read,
                      CompressorWrite write, CompressorClose close, CompressorGets gets,
                      CompressorEof eof) {
    auto* c = new Compressor{};
    c->name = name != nullptr ? qor_strdup(name) : nullptr;
    if (c->name == nullptr) {
        delete c;
        return 2;
    }
    c->open = open;
    c->read = read;
    c->write = write;
    c->close = close;
    c->gets = gets;
    c->eof = eof;
    c->next = g_none.next;
    g_none.next = c;
    return 0;
}

int CompressorListRemove(const char* name) {
    if (name == nullptr) return 1;
    // Walks the links rather than the entries, so the first match is unhooked without a special
    // case. Starting behind g_none keeps the static entry out of reach.
    for (Compressor** link = &g_none.next; *link != nullptr; link = &(*link)->next) {
        Compressor* c = *link;
        if (std::strcmp(c->name, name) == 0) {
            *link = c->next;
            freeEntry(c);
            return 0;
        }
    }
    return 1;
}

void CompressorListFree() {
    while (Compressor* c = g_none.next) {
        g_none.next = c->next;
        freeEntry(c);
    }
}

ZipStream* ZipStreamOpen(const char* method, const char* mode, const char* path) {
    if (method == nullptr || mode == nullptr || path == nullptr) return nullptr;
    const Compressor* c = findMethod(method);
    if (c == nullptr || c->open == nullptr) return nullptr;
    auto* s = new ZipStream{c->read, c->write, c->close, c->gets, c->eof, nullptr};
    s->handle = c->open(c, mode, path);
    if (s->handle == nullptr) {
        delete s;
        return nullptr;
    }
    return s;
}

int ZipStreamRead(ZipStream* s, void* buffer, size_t length) {
    // A null buffer is accepted only with a length of 0.
    if (s == nullptr || s->read == nullptr || (buffer == nullptr && length > 0)) return 1;
    return s->read(s, buffer, length);
}

int ZipStreamWrite(ZipStream* s, const void* buffer, size_t length) {
    if (s == nullptr || s->write == nullptr || (buffer == nullptr && length > 0)) return 1;
    return s->write(s, buffer, length);
}

int ZipStreamGets(ZipStream* s, char* buffer, int size) {
    if (s == nullptr || s->gets == nullptr || buffer == nullptr || size <= 0) return 1;
    return s->gets(s, buffer, size);
}

int ZipStreamEnded(ZipStream* s) {
    // A null stream counts as ended, so a loop that reads until the end stops.
    if (s == nullptr || s->eof == nullptr) return 1;
    return s->eof(s);
}

int ZipStreamClose(ZipStream* s) {
    if (s == nullptr) return 1;
    // The stream is freed even when closing fails, so it must not be used or closed a second time.
    const int rc = s->close != nullptr ? s->close(s) : 0;
    delete s;
    return rc;
}
