// Fuzz target: certificate forms read from decoded binary forms. Whatever the
// checks accept must read back into a record whose forms are the list itself;
// whatever they refuse must be refused without a read of a missing item.
#include "agent/security/cert/certhndl.h"

#include <cstdlib>
#include <vector>

#include "foundation/runtime/qormem.h"
#include "foundation/values/objvalxdr.h"

namespace {

std::vector<unsigned char> encode(const ObjVal* list) {
    std::vector<unsigned char> out(ObjValEncodeSize(list));
    if (ObjValEncode(out.data(), out.size(), list) != out.data() + out.size()) std::abort();
    return out;
}

void check(bool ok) {
    if (!ok) std::abort();
}

// The flat form: an accepted list reads into a record whose flat form is the
// list again.
void flat(const ObjVal* list) {
    Certificate* cert = CertificateFromObjVal(list);
    if (cert == nullptr) return;
    ObjVal* again = ObjValFromCertificate(cert);
    check(again != nullptr && ObjValCmp(again, list) == 0 && encode(again) == encode(list));
    ObjVal* rec = CertRec1997FromCertificate(cert);
    Certificate* back = NewCertificate();
    check(FillCertificateWithCertRecFields(back, rec) == 0);
    DeleteCertificate(back);
    _ObjValDelete(rec);
    _ObjValDelete(again);
    DeleteCertificate(cert);
}

// The Cert form: readers on any list, and an accepted form reads into a record
// whose Cert form is the form again.
void certForm(const ObjVal* list) {
    const int strict = CertTestFormat(list);
    if (strict) {
        check(CertGetVersion(list) && CertGetSerialNo(list) && CertGetIssuer(list) &&
              CertGetSignFunc(list) && CertGetSignFuncParms(list) && CertGetSubject(list) &&
              CertGetSubjectAlgorithm(list) && CertGetSubjectParms(list) &&
              CertGetSubjectPubKey(list) && CertGetBeginTime(list) && CertGetEndTime(list));
    }
    QOR_FREE(PrintableSerialNoFromCert(list));
    QOR_FREE(StringFromCertificate(list));
    Certificate* cert = NewCertificate();
    if (FillCertificateWithCertFields(cert, list) == 0) {
        ObjVal* again = Cert1997FromCertificate(cert);
        check(again != nullptr && ObjValCmp(again, list) == 0 && encode(again) == encode(list));
        _ObjValDelete(again);
    } else {
        check(!strict);
    }
    DeleteCertificate(cert);
    Certificate* fromRec = NewCertificate();
    (void)FillCertificateWithCertRecFields(fromRec, list);
    DeleteCertificate(fromRec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ObjVal* list = _ObjValCreate();
    // A form cut short still reaches the readers with what was decoded.
    ObjValDecode(data, size, list);
    // Unconverted pointers read as absent values.
    Certificate* raw = CertificateFromObjVal(list);
    DeleteCertificate(raw);
    ConvertOnePointersToNullPointers(list);

    flat(list);
    certForm(list);
    for (uint32_t i = 0; i < ObjValDim(list); ++i) {
        if (ObjValQueryType(list, i) != OV_OBJVAL) continue;
        const ObjVal* item = static_cast<const ObjVal*>(ObjValQueryVal(list, i)->v.p);
        flat(item);
        certForm(item);
    }
    Certificates* set = CertificatesFromObjVal(list);
    ObjVal* announced = ObjValFromCurrentlyValidCertificates(set, set);
    _ObjValDelete(announced);
    DeleteCertificates(set);

    ObjVal* pair = _ObjValCreate();
    ObjValCpy(pair, list);
    Certificate* signer = NewCertificate();
    (void)AdapterMakeCertRec(signer, pair);
    DeleteCertificate(signer);
    _ObjValDelete(pair);
    _ObjValDelete(list);
    return 0;
}
