// Signatures over value lists made with a certificate's private key, and the
// checks of such signatures and of certificates' signatures. A signature
// always covers the binary value form of a list, so both sides must build
// byte-identical lists.
//
// ObjValVerify checks the certificate's validity times and the signature
// only: it is no trust decision. Callers check the certificate against its
// CA first.
#pragma once

#include "agent/security/cert/certhndl.h"
#include "agent/security/crypto/qorcrypt.h"
#include "foundation/values/objval.h"
#include "foundation/values/octstr.h"

// A new signature (the caller owns it) by the certificate's SignKey under its
// SubjectAlgorithm over the binary form of list; null without a sign key or
// for an algorithm the crypto interface does not hold.
Octstr* ObjValSignature(const Certificate* cert, const ObjVal* list);
// 1 when the certificate is currently valid (BeginTime < now < EndTime) and
// the signature verifies over the binary form of list with its VerifyKey;
// else 0.
int ObjValVerify(const Certificate* cert, const ObjVal* list, const Octstr* signature);
// 1 when the verifier's key verifies the certificate's Signature over its
// Cert form, or else over its flat form without the Signature; else 0.
int CertificateVerifies(const Certificate* verifier, const Certificate* cert);
// CertificateVerifies, or else the same with the certificate's
// IssuerSerialNo left out (when it has one) or set to the verifier's SerialNo
// (when it has none). The certificate is never changed.
int CertificateVerifiesCertificate(const Certificate* verifier, const Certificate* cert);
// Loads the packed private key of the sign key list into the object: 0, or 1
// when the key or the object is missing or the key does not load.
int ImportSignKey(const ObjVal* signKey, QORCryptPKCS* pkcs);
