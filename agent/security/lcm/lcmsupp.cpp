/*
 * Formats the manager's log messages into a local buffer and passes them to the event log, and
 * gives the serial text of a certificate that may be null.
 */
#include <cstdarg>
#include <cstdio>

#include "agent/security/lcm/internal.h"
#include "foundation/runtime/qorlog.h"

namespace {

constexpr size_t kLogRoom = 8192;

}  // namespace

void LCMLog(const char* format, ...) {
    char text[kLogRoom];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 8191 characters and still ends with a zero.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    qor::lcm::LogEvent(4, 0, 160, ID_LOG_LCM_MESSAGE_LNG21, static_cast<const char*>(text));
}

namespace qor::lcm {

std::string SerialText(const Certificate* cert) {
    return SerialText(cert != nullptr ? cert->SerialNo : nullptr);
}

}  // namespace qor::lcm
