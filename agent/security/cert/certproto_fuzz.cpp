// Fuzz target: the certification messages read from decoded binary forms.
// Whatever a parser accepts must build back into the same list; whatever the
// 272 checks accept must hand out a body.
#include "agent/security/cert/certproto.h"

#include <cstdlib>
#include <vector>

#include "agent/security/cert/certhndl.h"
#include "foundation/values/objvalxdr.h"

namespace {

// Aborts rather than asserts, so a broken property still stops the run in a build with NDEBUG.
void check(bool ok) {
    if (!ok) std::abort();
}

// Takes over built and deletes it; list stays the caller's. A null from a builder fails here
// before the compare reads it.
void same(ObjVal* built, const ObjVal* list) {
    check(built != nullptr && ObjValCmp(built, list) == 0);
    _ObjValDelete(built);
}

// The tests are separate ifs because shapes overlap: a lone TIME is both an NCP2 without CA serial
// and an NCACP1.
void renewal(const ObjVal* list) {
    if (qor::Ncp1View v{}; qor::Ncp1Parse(list, &v) == nullptr)
        same(qor::Ncp1Build(v.certs, v.caSerial), list);
    if (qor::Ncp2View v{}; qor::Ncp2Parse(list, &v) == nullptr)
        same(qor::Ncp2Build(*v.cjSerial, v.caSerial), list);
    if (qor::Ncp3View v{}; qor::Ncp3Parse(list, &v) == nullptr)
        same(qor::Ncp3Build(v.cj, v.cn, v.signature, v.caSerial), list);
    if (qor::Ncp4View v{}; qor::Ncp4Parse(list, &v) == nullptr) {
        // Cn and the CA certificate must rebuild exactly the list the signature covers.
        same(qor::Ncp4SignedPartBuild(v.cn, v.caCert), v.signedPart);
        same(qor::Ncp4Build(*v.issuerSerial, v.signedPart, v.signature), list);
    }
    if (TimeVal* serial = nullptr; qor::Ncacp1Parse(list, &serial) == nullptr)
        same(qor::Ncacp1Build(*serial), list);
}

void initial(const ObjVal* list) {
    ObjId* lcm = ObjIdCreate("1.2.3.26");
    ObjId* ca = ObjIdCreate("1.2.3.27");
    ObjId* agent = ObjIdCreate("4.1.1.2");
    ObjId* caAgent = ObjIdCreate("4.1.1.1");
    const uint8_t key[] = {0x0a, 0xf3, 0x12, 0x34, 0x56};
    ObjVal* body = nullptr;
    if (qor::InitialCertRequestCheck(list, qor::kInitialCertCommand, {lcm, agent, ca, caAgent}, key,
                                     &body) == qor::kCertProtoOk) {
        check(body != nullptr);
        _ObjValDelete(body);
    } else {
        check(body == nullptr);
    }
    // After an accepted request body still points at the deleted list, so it is reset before the
    // reply check is judged by it.
    body = nullptr;
    if (qor::InitialCertReplyCheck(list, {ca, caAgent, lcm, agent}, key, &body) ==
        qor::kCertProtoOk) {
        check(body != nullptr && ObjValDim(body) == 2);
        _ObjValDelete(body);
    } else {
        check(body == nullptr);
    }
    ObjIdDelete(lcm);
    ObjIdDelete(ca);
    ObjIdDelete(agent);
    ObjIdDelete(caAgent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ObjVal* list = _ObjValCreate();
    // Null means the bytes did not decode. Bytes left over after the list are tolerated, as the
    // returned end is not compared with the input's.
    if (ObjValDecode(data, size, list) != nullptr) {
        ConvertOnePointersToNullPointers(list);
        renewal(list);
        initial(list);
    }
    _ObjValDelete(list);
    return 0;
}
