#include "agent/kernel/crypt/crypt.h"

#include "agent/kernel/crypt/internal.h"

EncryptionLayer* encr_layer = nullptr;

EncryptionLayer::EncryptionLayer(uint32_t keyLifetime) : keyLifetime_(keyLifetime) {}
EncryptionLayer::~EncryptionLayer() = default;

int EncryptionLayer::Seal(const char*, uint32_t, ObjVal*, uint32_t) {
    return qor::kCryptSealFailed;
}
int EncryptionLayer::Unseal(const char*, ObjVal*) {
    return qor::kCryptUnsealNotSealed;
}
int EncryptionLayer::SetNotify(const char*, uint32_t, NotifyCallback, void*) {
    return 1;
}
void EncryptionLayer::RouteReady(const char*, int) {}
int EncryptionLayer::SessionLost(const char*) {
    return qor::kCryptSessionNone;
}
int EncryptionLayer::SessionInit(const char*, int, uint32_t, uint32_t, uint32_t) {
    return qor::kCryptSessionNone;
}
int EncryptionLayer::SessionSetKeys(const char*, ObjVal*, int) {
    return qor::kCryptSessionNone;
}
int EncryptionLayer::SessionReset(const char*) {
    return qor::kCryptSessionNone;
}
int EncryptionLayer::SessionHalt(const char*) {
    return qor::kCryptSessionNone;
}
int EncryptionLayer::SessionClose(const char*) {
    return qor::kCryptSessionNone;
}
int EncryptionLayer::SessionState(const char*) const {
    return -1;
}
uint32_t EncryptionLayer::OutKeyIndex(const char*) const {
    return 0;
}
size_t EncryptionLayer::Sessions() const {
    return sessions_.size();
}

int CryptInit(uint32_t) {
    return 0;
}
void CryptExit() {}
int CryptSetup(int, CryptNetworkGate) {
    return qor::kCryptSetupBadGate;
}
int CryptSetup(int, CryptReceiveGate) {
    return qor::kCryptSetupBadGate;
}
int CryptSetup(int, CryptKeyMgrGate) {
    return qor::kCryptSetupBadGate;
}
int CryptSetup(int, CryptAlertGate) {
    return qor::kCryptSetupBadGate;
}
int CryptSetup(int, CryptNotifyGate) {
    return qor::kCryptSetupBadGate;
}
ObjVal* CryptRegisterKeyMgr(ObjVal*) {
    return nullptr;
}
int CryptSeal(const char*, uint32_t, ObjVal*, uint32_t) {
    return qor::kCryptSealFailed;
}
int CryptUnseal(const char*, ObjVal*) {
    return qor::kCryptUnsealNotSealed;
}
int CryptSetNotify(const char*, uint32_t, NotifyCallback, void*) {
    return 1;
}
void CryptNotifyCallback(const char*, int, void*, int) {}
int CryptSessionLost(const char*) {
    return qor::kCryptSessionNone;
}
int CryptSessionInit(const char*, int, uint32_t, uint32_t, uint32_t) {
    return qor::kCryptSessionNone;
}
int CryptSessionSetKeys(const char*, ObjVal*, int) {
    return qor::kCryptSessionNone;
}
int CryptSessionReset(const char*) {
    return qor::kCryptSessionNone;
}
int CryptSessionHalt(const char*) {
    return qor::kCryptSessionNone;
}
int CryptSessionClose(const char*) {
    return qor::kCryptSessionNone;
}
