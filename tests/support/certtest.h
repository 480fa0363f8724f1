// Test helpers for certificates: a fixed clock for the validity checks and a
// short way to build records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/security/cert/certhndl.h"
#include "foundation/runtime/qorclock.h"
#include "foundation/runtime/qormem.h"

namespace qortest {

// While it lives, the one clock stands at now.
class FixedCertificateClock {
  public:
    explicit FixedCertificateClock(TimeVal now) { qor::ClockSet(now); }
    ~FixedCertificateClock() { qor::ClockReset(); }
    FixedCertificateClock(const FixedCertificateClock&) = delete;
    FixedCertificateClock& operator=(const FixedCertificateClock&) = delete;
};

// now + seconds (and microseconds), in the value model's unsigned form.
inline TimeVal Shifted(TimeVal now, int64_t seconds, int64_t microseconds = 0) {
    int64_t us = static_cast<int64_t>(now.seconds) * 1000000 + now.microseconds +
                 seconds * 1000000 + microseconds;
    return TimeVal{static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000)};
}

// The fields a test usually sets; the others stay absent.
struct CertFields {
    std::optional<TimeVal> serial = std::nullopt;
    std::optional<TimeVal> begin = std::nullopt;
    std::optional<TimeVal> end = std::nullopt;
    std::optional<TimeVal> issuerSerial = std::nullopt;
    const char* subject = nullptr;
};

inline Certificate* MakeCertificate(const CertFields& f) {
    Certificate* c = NewCertificate();
    if (f.serial) c->SerialNo = TimeValCopy(&*f.serial);
    if (f.begin) c->BeginTime = TimeValCopy(&*f.begin);
    if (f.end) c->EndTime = TimeValCopy(&*f.end);
    if (f.issuerSerial) c->IssuerSerialNo = TimeValCopy(&*f.issuerSerial);
    if (f.subject) c->Subject = qor_strdup(f.subject);
    return c;
}

// "%u.%u" of a serial number, "-" for none.
inline std::string SerialOf(const Certificate* c) {
    if (c == nullptr || c->SerialNo == nullptr) return "-";
    return std::to_string(c->SerialNo->seconds) + "." + std::to_string(c->SerialNo->microseconds);
}

}  // namespace qortest
