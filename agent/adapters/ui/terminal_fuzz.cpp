// Fuzz target: a terminal's bytes through the command framer and each
// framed command through the command parser. The first byte sets the size of
// the pieces the bytes arrive in, the second the framer's limit. Every
// command handed out must start with '(' and end with ')'; nothing may read
// outside the input or leak.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "agent/adapters/ui/uiser.h"
#include "foundation/runtime/qorown.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t piece = static_cast<size_t>(data[0] % 64) + 1;
    const size_t limit = static_cast<size_t>(data[1]) * 64 + 16;
    data += 2;
    size -= 2;
    qor::TerminalFramer framer;
    std::string text;
    for (size_t at = 0; at < size; at += piece) {
        framer.Append(data + at, std::min(piece, size - at));
        for (;;) {
            const qor::TerminalFramer::Result r = framer.Next(&text, limit);
            if (r == qor::TerminalFramer::Result::kTooLarge) return 0;
            if (r == qor::TerminalFramer::Result::kNeedMore) break;
            if (text.size() < 2 || text.front() != '(' || text.back() != ')') std::abort();
            uint32_t id = 0;
            uint32_t command = 0;
            qor::UniquePtr<ObjVal> args{_ObjValCreate()};
            (void)qor::UiParseCommand(text, &id, &command, args.get());
        }
    }
    return 0;
}
