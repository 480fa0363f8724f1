// The renewal protocol with the certificate managers (NCP1 to NCP4) and the
// initial certification (272).
#include "agent/security/ca/internal.h"

using namespace qor;
using namespace qor::ca;

void ProcessNCP1(ObjVal* adapter, Message* request) {
    Answer(adapter, request, kReplyOk);
}

void ProcessNCP3(ObjVal* adapter, Message* request) {
    Answer(adapter, request, kReplyOk);
}

void CAProcessInitialCertify(ObjVal* adapter, Message* request) {
    Answer(adapter, request, kReplyFailure);
}
