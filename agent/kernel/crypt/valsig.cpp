#include "agent/kernel/crypt/valsig.h"

Octstr* ObjValSignature(const Certificate*, const ObjVal*) {
    return nullptr;
}
int ObjValVerify(const Certificate*, const ObjVal*, const Octstr*) {
    return 0;
}
int CertificateVerifies(const Certificate*, const Certificate*) {
    return 0;
}
int CertificateVerifiesCertificate(const Certificate*, const Certificate*) {
    return 0;
}
int ImportSignKey(const ObjVal*, QORCryptPKCS*) {
    return 1;
}
