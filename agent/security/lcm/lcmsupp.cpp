#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "agent/security/lcm/internal.h"
#include "foundation/runtime/qorlog.h"

namespace {

constexpr size_t kLogRoom = 8192;

}  // namespace

void LCMLog(const char* format, ...) {
    char text[kLogRoom];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    qor::lcm::LogEvent(4, 0, 160, ID_LOG_LCM_MESSAGE_LNG21, static_cast<const char*>(text));
}

namespace qor::lcm {

std::string SerialText(const TimeVal* serial) {
    if (serial == nullptr) return "-";
    return std::to_string(serial->seconds) + "." + std::to_string(serial->microseconds);
}

std::string SerialText(const Certificate* cert) {
    return SerialText(cert != nullptr ? cert->SerialNo : nullptr);
}

void WipeOctstrs(ObjVal* list) {
    for (uint32_t i = 0; i < ObjValDim(list); ++i) {
        const int32_t type = ObjValQueryType(list, i);
        if (type == OV_OBJVAL) {
            WipeOctstrs(ItemList(list, i));
        } else if (type == OV_OCTSTR) {
            auto* o = static_cast<Octstr*>(list->items[i].v.p);
            if (o != nullptr && o->data != nullptr && o->length > 0)
                explicit_bzero(o->data, static_cast<size_t>(o->length));
        }
    }
}

}  // namespace qor::lcm
