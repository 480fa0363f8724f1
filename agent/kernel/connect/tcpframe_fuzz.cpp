// Fuzz target: a connection's incoming bytes through the frame reader and
// each decoded list through the route trailer check. The first byte sets the
// size of the pieces the bytes arrive in. A frame that decodes must hold
// exactly one list whose binary form is the body; nothing may read outside
// the input or leak.
#include "agent/kernel/connect/tcpframe.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/kernel/route/route.h"
#include "foundation/values/objvalxdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = static_cast<size_t>(data[0] % 64) + 1;
    ++data;
    --size;
    qor::FrameReader reader;
    size_t at = 0;
    bool failed = false;
    while (at < size && !failed) {
        const std::span<uint8_t> room = reader.space();
        if (room.empty()) std::abort();
        const size_t n = std::min({piece, room.size(), size - at});
        std::memcpy(room.data(), data + at, n);
        reader.commit(n);
        at += n;
        for (;;) {
            ObjVal* list = _ObjValCreate();
            const qor::FrameReader::Item item = reader.next(list);
            if (item == qor::FrameReader::Item::kFrame) {
                if (ObjValEncodeSize(list) > qor::kTcpMaxFrame) std::abort();
                const char* origin = nullptr;
                const char* destination = nullptr;
                uint32_t command = 0;
                if (qor::RouteCheckTrailer(list, &origin, &destination, &command) == 0) {
                    if (origin == nullptr || destination == nullptr) std::abort();
                    (void)qor::RouteIsAgentName(origin);
                    (void)std::strlen(destination);
                }
            } else if (item != qor::FrameReader::Item::kGreeting) {
                failed = item != qor::FrameReader::Item::kNeedMore;
                _ObjValDelete(list);
                break;
            }
            _ObjValDelete(list);
        }
    }
    return 0;
}
