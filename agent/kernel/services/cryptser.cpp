#include "agent/kernel/services/cryptser.h"

const AdapterService CryptService =
    qor::MakeAdapterService<CryptServiceInit, CryptServiceExit, CryptServiceRequest,
                            CryptServiceRequestDirect, CryptServiceReply,
                            CryptServicePermissionFormat>();

int CryptServiceInit(ObjVal*, ObjVal*) {
    return 0;
}
int CryptServiceExit(ObjVal*, ObjVal*) {
    return 0;
}
int CryptServiceRequest(ObjVal*, Message*) {
    return 0;
}
int CryptServiceRequestDirect(ObjVal*, Message*) {
    return 0;
}
int CryptServiceReply(ObjVal*, Message*) {
    return 0;
}
int CryptServicePermissionFormat(ObjVal*, Message*) {
    return 0;
}
