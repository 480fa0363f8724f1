// Fuzz target: the chunk-log reader on outside files. The input is read as
// a header file and as a framed member stored as it is ("none"): nothing may
// crash, leak or allocate beyond what the member can hold.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/zefa/chunklog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = [] {
        const std::string d = "/tmp/chunklogreader_fuzz_" + std::to_string(::getpid());
        ::mkdir(d.c_str(), 0700);
        std::atexit([] {
            const std::string own = "/tmp/chunklogreader_fuzz_" + std::to_string(::getpid());
            std::remove((own + "/L0").c_str());
            ::rmdir(own.c_str());
        });
        return d;
    }();
    const std::string file = dir + "/L0";
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    {
        Chunklog log;
        if (ChunklogOpen(file.c_str(), &log) == 0) {
            (void)ChunklogSize(&log);
            (void)ChunklogGetProperty(&log, "compression");
        }
    }
    Sublog member;
    member.path = file;
    member.compressed = true;
    ObjValGrowString(member.properties.get(), "compression");
    ObjValGrowString(member.properties.get(), "none");
    qor::UniquePtr<ObjVal> record{_ObjValCreate()};
    for (uint32_t n = 1; n <= 64; ++n)
        if (SublogGetRecord(&member, n, record.get()) != 0) break;
    (void)SublogGetWrappedRecord(&member, 3, record.get());
    return 0;
}
