#include "agent/kernel/crypt/sealed.h"

int MsgPackDefault(const ObjVal*, uint32_t, uint32_t, ObjVal** sealed) {
    *sealed = nullptr;
    return 0;
}
int MsgUnpackDefault(const ObjVal*, uint32_t*, uint32_t*, ObjVal**) {
    return qor::kUnpackBadShape;
}
QORCryptDes* DesInit(const uint8_t*, uint32_t) {
    return nullptr;
}
void DesDelete(QORCryptDes*) {}
int DesCbcEncrypt(QORCryptDes*, const uint8_t*, uint32_t, uint8_t**, uint32_t*) {
    return 1;
}
int DesCbcDecrypt(QORCryptDes*, const uint8_t*, uint32_t, uint8_t**, uint32_t*) {
    return 1;
}
PubChnl* PubChnlCreate() {
    return new PubChnl;
}
void PubChnlDelete(PubChnl* channel) {
    delete channel;
}
ObjVal* CryptRegisterCertMgr(ObjVal*, PubChnlAlertFn, LCMSignMsgFn, LCMVerifiesMsgFn) {
    return nullptr;
}
ObjVal* qor::PubChnlRegister(PubChnl*, ObjVal*, PubChnlAlertFn, LCMSignMsgFn, LCMVerifiesMsgFn) {
    return nullptr;
}
int PubChnlSignMsg(PubChnl*, const char*, const ObjVal*, ObjVal**) {
    return qor::kSignNoCertificate;
}
int PubChnlVerifyMsg(PubChnl*, const char*, ObjVal*, ObjVal**) {
    return qor::kVerifyBadShape;
}
