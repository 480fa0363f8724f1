// The sealed message every message between agents travels in, the DES-CBC
// suite of the encryption layer's ciphers, and the public channel through
// which messages of level 16 are signed and verified by the certificate
// manager.
//
//   sealed list  [OBJVAL [UINT version 1, UINT level, UINT key index], OBJVAL payload]
//   O            the binary value form of the message list with the kind
//                appended as a last UINT (1 a message, 0xFFFFFFFF the
//                version-error message [[UINT 1, UINT 1]], sealed at level 2)
//   payload      level 1   [OCTSTR O]
//                level 2   [OCTSTR O, OCTSTR MAC]  MAC = HMAC-MD5 over O (16 bytes)
//                level 4/8 [OCTSTR T]  T = DES-CBC text of the binary form of [O, MAC]
//                level 16  the signed form [[[OCTSTR O], [[cert form, OCTSTR cert
//                          signature]]], OCTSTR signature]
#pragma once

#include <cstdint>

#include "agent/security/cert/certhndl.h"
#include "agent/security/crypto/qorcrypt.h"
#include "foundation/values/objval.h"
#include "foundation/values/octstr.h"

namespace qor {

constexpr uint32_t kSealVersion = 1;

// Security levels a sealed message carries.
enum SealLevel : uint32_t {
    kSealLevelNone = 1,
    kSealLevelMac = 2,
    kSealLevelEncrypted = 4,
    kSealLevelRefresh = 8,
    kSealLevelSigned = 16,
};

// MsgUnpackDefault results.
enum UnpackResult : int {
    kUnpackOk = 0,
    kUnpackBadShape = 1,
    kUnpackBadVersion = 2,
};

// PubChnlSignMsg results.
enum SignResult : int {
    kSignOk = 0,
    kSignNoCertificate = 1,
};

// PubChnlVerifyMsg results.
enum VerifyResult : int {
    kVerifyOk = 0,
    kVerifyBadCertificate = 2,  // the attached certificate form is malformed
    kVerifyBadShape = 4,
    kVerifyBadSignature = 7,
    kVerifyNotOrigin = 9,  // the attached certificate names another agent than the origin
};

constexpr uint32_t kMacLength = 16;
constexpr uint32_t kMacKeyLength = 16;
constexpr uint32_t kDesKeyLength = 8;

}  // namespace qor

// Builds [[UINT 1, UINT level, UINT keyIndex], payload] (a copy of payload)
// into *sealed, a new list the caller owns. 0.
int MsgPackDefault(const ObjVal* payload, uint32_t level, uint32_t keyIndex, ObjVal** sealed);
// Reads a sealed list: 1 when it is not exactly [OBJVAL, OBJVAL] with a
// header of exactly three UINTs, 2 for a version above 1, else 0 with the
// level, the key index and a new copy of the payload (the caller's).
int MsgUnpackDefault(const ObjVal* sealed, uint32_t* level, uint32_t* keyIndex, ObjVal** payload);

// The DES-CBC suite: a context from the first 8 key bytes (null when fewer
// are given), its deletion, and texts in the crypto interface's layout (the
// out buffer is new and the caller's; 0 on success, nonzero otherwise).
QORCryptDes* DesInit(const uint8_t* key, uint32_t keyLength);
void DesDelete(QORCryptDes* des);
int DesCbcEncrypt(QORCryptDes* des, const uint8_t* data, uint32_t length, uint8_t** text,
                  uint32_t* textLength);
int DesCbcDecrypt(QORCryptDes* des, const uint8_t* text, uint32_t length, uint8_t** data,
                  uint32_t* dataLength);

// The certificate manager's signer and verifier (it registers them):
// LCMSignMsg (handle, addressee agent id, data list, out signed form): 0 and a
// new signed form, or 1 without an outgoing certificate for the addressee.
using LCMSignMsgFn = int (*)(ObjVal* lcm, const char* peer, const ObjVal* data,
                             ObjVal** signedForm);
// LCMVerifiesMsg (handle, sender certificate built from the attached form,
// body = element 0 of the signed form, signature = element 1): 1 accepted.
using LCMVerifiesMsgFn = int (*)(ObjVal* lcm, Certificate* sender, const ObjVal* body,
                                 const Octstr* signature);
// Stored, never called.
using PubChnlAlertFn = int (*)(int, int);

// The public channel of one encryption layer.
struct PubChnl {
    ObjVal* lcm = nullptr;
    PubChnlAlertFn alert = nullptr;
    LCMSignMsgFn sign = nullptr;
    LCMVerifiesMsgFn verify = nullptr;
};

PubChnl* PubChnlCreate();
void PubChnlDelete(PubChnl* channel);

// Registers the certificate manager (handle and its functions) with the
// default layer's channel; returns the signer algorithms [[STRING name, UINT
// 1024], ...], a new list the caller owns.
ObjVal* CryptRegisterCertMgr(ObjVal* lcm, PubChnlAlertFn alert, LCMSignMsgFn sign,
                             LCMVerifiesMsgFn verify);
namespace qor {
// The same for one channel.
ObjVal* PubChnlRegister(PubChnl* channel, ObjVal* lcm, PubChnlAlertFn alert, LCMSignMsgFn sign,
                        LCMVerifiesMsgFn verify);
}  // namespace qor

// Signs data for the peer: 0 and a new signed form in *signedForm, 1 when
// there is no certificate manager or no outgoing certificate for the peer.
int PubChnlSignMsg(PubChnl* channel, const char* peer, const ObjVal* data, ObjVal** signedForm);
// Verifies a signed form. The attached certificate's subject must be the
// origin agent (compared as agent ids) before the certificate manager is
// asked. 0 verified, *data then points into signedForm (valid while it
// lives); 2 malformed certificate form, 4 bad shape, 7 bad signature, 9 the
// certificate names another agent.
int PubChnlVerifyMsg(PubChnl* channel, const char* origin, ObjVal* signedForm, ObjVal** data);
