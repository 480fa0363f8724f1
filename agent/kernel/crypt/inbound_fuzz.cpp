// Fuzz target: the inbound road of a message from another agent. The bytes
// are a connection's input: frames, the route trailer, the encryption
// layer's unseal with a session that holds fixed keys (levels 1 to 16; a
// level-16 verifier that accepts), then the delivery header and the Message
// check. Built with QOR_FUZZ_NO_AUTH the layer skips its MAC and signature
// comparisons, so that the fuzzer reaches what lies behind them. Nothing may
// read outside the input, crash or leak.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "agent/kernel/connect/tcpframe.h"
#include "agent/kernel/crypt/crypt.h"
#include "agent/kernel/delivery/gdprot.h"
#include "agent/kernel/message/message.h"
#include "agent/kernel/route/route.h"

namespace {

constexpr const char* kPeer = "12.1.2";

int takeMessage(const char*, ObjVal* list, uint32_t, uint32_t) {
    const uint32_t n = ObjValDim(list);
    qor::GDHeader header;
    if (n < 2 || !qor::GDHeaderRead(qor::ItemList(list, n - 1), &header)) return 0;
    qor::UniquePtr<Message> m{_ObjValCreate()};
    ObjValCpyPart(m.get(), list, 0, n - 1);
    (void)MessageCheckMessage(m.get());
    return 0;
}

int acceptSignature(ObjVal*, Certificate*, const ObjVal*, const Octstr*) {
    return 1;
}

EncryptionLayer& layer() {
    static EncryptionLayer* l = [] {
        auto* made = new EncryptionLayer();
        made->receive = takeMessage;
        made->channel->verify = acceptSignature;
        qor::UniquePtr<ObjVal> none{_ObjValCreate()};
        (void)made->Seal(kPeer, 2, none.get(), 1);  // makes the session
        (void)made->SessionInit(kPeer, qor::kCryptIncoming, 1, 10000, 128000000);
        qor::UniquePtr<ObjVal> keys{_ObjValCreate()};
        ObjVal* mac = ObjValExpand(keys.get());
        ObjVal* des = ObjValExpand(keys.get());
        for (uint8_t i = 0; i < 3; ++i) {
            const uint8_t m[16] = {i, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
            const uint8_t d[8] = {i, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46};
            qor::UniquePtr<Octstr> mo{OctstrSetData(nullptr, m, 16)};
            qor::UniquePtr<Octstr> dout{OctstrSetData(nullptr, d, 8)};
            ObjValGrowOctstr(mac, mo.get());
            ObjValGrowOctstr(des, dout.get());
        }
        (void)made->SessionSetKeys(kPeer, keys.get(), qor::kCryptIncoming);
        return made;
    }();
    return *l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EncryptionLayer& l = layer();
    qor::FrameReader reader;
    size_t at = 0;
    bool failed = false;
    while (at < size && !failed) {
        const std::span<uint8_t> room = reader.space();
        if (room.empty()) std::abort();
        const size_t n = std::min(room.size(), size - at);
        std::memcpy(room.data(), data + at, n);
        reader.commit(n);
        at += n;
        for (;;) {
            qor::UniquePtr<ObjVal> list{_ObjValCreate()};
            const qor::FrameReader::Item item = reader.next(list.get());
            if (item == qor::FrameReader::Item::kFrame) {
                const char* origin = nullptr;
                const char* destination = nullptr;
                uint32_t command = 0;
                if (qor::RouteCheckTrailer(list.get(), &origin, &destination, &command) != 0 ||
                    command != qor::kRouteData)
                    continue;
                const std::string from = origin;
                for (int i = 0; i < 3; ++i) ObjValShrink(list.get());
                const int result = l.Unseal(from.c_str(), list.get());
                if (result != 0 && result != 2 && result != 8 && result != 12 && result != 16)
                    std::abort();
            } else if (item != qor::FrameReader::Item::kGreeting) {
                failed = item != qor::FrameReader::Item::kNeedMore;
                break;
            }
        }
    }
    return 0;
}
