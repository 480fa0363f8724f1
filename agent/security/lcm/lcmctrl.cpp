// Expiry of own and CA certificates (commands 264 and 265 from the own timer
// adapter): the rows go from LCMdbase, then the certificate from its list.
#include <csignal>

#include "agent/security/lcm/internal.h"
#include "foundation/runtime/qorlog.h"

using namespace qor;
using namespace qor::lcm;

namespace {

// Removes an expired certificate by one routine for own and CA certificates; an Expiry record
// tells it which list, which erase function and which log texts to use. The serial number in the
// request finds the certificate in the list. Its rows are erased first, and only then is it taken
// from the list and freed. If the erase fails, the list stays as it is and the agent is asked to
// stop. Removing the preferred certificate leads to a new choice.
struct Expiry {
    Certificates* LCMState::*list;
    const char* name;  // of the log texts
    uint32_t (*erase)(ObjVal*, const Certificate*);
    bool own;
};

// The serial number of [TIME serial]; null (logged) otherwise.
const TimeVal* serialOf(Message* request, const char* name) {
    ObjVal* value = MessageGetValue(request);
    TimeVal* serial = nullptr;
    if (ObjValDim(value) != 1 || ObjValQueryType(value, 0) != OV_TIME ||
        (ObjValQueryTime(value, 0, &serial), serial == nullptr)) {
        LCMLog("%s message: %s", name, "expected [TIME serial number]");
        return nullptr;
    }
    return serial;
}

void removeCertificate(ObjVal* adapter, Message* request, const Expiry& e) {
    LCMState* s = StateFromAdapter(adapter);
    const TimeVal* serial = serialOf(request, e.name);
    if (s == nullptr || serial == nullptr) return;
    const std::string text = SerialText(serial);
    Certificate* cert = CertificateFromSerialNo(s->*e.list, serial);
    if (cert == nullptr) {
        LCMLog("%s: certificate %s has already been removed", e.name, text.c_str());
        return;
    }
    if (HasExpired(cert) != 0) {
        if (e.own)
            LogEvent(4, 0, 131, ID_LOG_QORCTRL_LCMCERTEXPIRED_LNG21, text.c_str());
        else
            LogEvent(4, 0, 132, ID_LOG_LCMCTRL_CACERTEXPIRED_LNG21, text.c_str());
    } else {
        if (e.own)
            LCMLog("Removing LCM certificate %s, which has not yet expired", text.c_str());
        else
            LCMLog("Removing certificate %s, which has not yet expired", text.c_str());
    }
    if (e.erase(adapter, cert) != kReplyOk) {
        // The certificate stays listed; the agent stops in order.
        LogEvent(4, 32, 130, ID_LOG_LCM_REMOVELEFTOVERCERTSDBACCESSERR_LNG21);
        (void)std::raise(SIGINT);
        return;
    }
    (void)RemoveMember(s->*e.list, cert);
    // Compared before the certificate is freed, while its pointer is still valid.
    const bool wasPreferred = cert == s->preferred;
    DeleteCertificate(cert);
    if (wasPreferred) {
        // The old pointer refers to freed memory by now, so it is cleared before a new choice is
        // made. If none is found it stays null and the need to reinstall is logged.
        s->preferred = nullptr;
        SetMyBestLCMCertificate(adapter);
        if (s->preferred == nullptr) LogReinstall(s);
    }
}

}  // namespace

void RemoveLCMCertificate(ObjVal* adapter, Message* request) {
    static const Expiry e{&LCMState::my, "RemoveLCMCertificate", DeleteCertificateAndSignKey, true};
    removeCertificate(adapter, request, e);
}

void RemoveCACertificateOfLCM(ObjVal* adapter, Message* request) {
    static const Expiry e{&LCMState::ca, "RemoveCACertificateOfLCM", DeleteCACertificateOfLCM,
                          false};
    removeCertificate(adapter, request, e);
}
