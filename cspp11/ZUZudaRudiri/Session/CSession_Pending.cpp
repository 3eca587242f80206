// The cryptographic operations and the key generation, wrapping and derivation of a session, which
// are not offered yet: each answers CKR_FUNCTION_NOT_SUPPORTED and touches nothing. This file goes
// when they are built.
#include "ZUZudaRudiri/Session/CSession.h"

CK_RV CSession::EncryptInit(CK_MECHANISM*, IObject*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::Encrypt(CK_BYTE*, CK_ULONG*, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::EncryptUpdate(CK_BYTE*, CK_ULONG*, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::EncryptFinal(CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::DecryptInit(CK_MECHANISM*, IObject*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::Decrypt(CK_BYTE*, CK_ULONG*, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::DecryptUpdate(CK_BYTE*, CK_ULONG*, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::DecryptFinal(CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::DigestEncryptUpdate(CK_BYTE*, CK_ULONG*, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::DecryptDigestUpdate(CK_BYTE*, CK_ULONG*, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::SignEncryptUpdate(CK_BYTE*, CK_ULONG*, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::DecryptVerifyUpdate(CK_BYTE*, CK_ULONG*, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::GenerateKey(CK_MECHANISM*, CK_ATTRIBUTE*, CK_ULONG*, CK_OBJECT_HANDLE*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CSession::GenerateKeyPair(CK_MECHANISM*, CK_ATTRIBUTE*, CK_ULONG*, CK_ATTRIBUTE*, CK_ULONG*, CK_OBJECT_HANDLE*,
                                CK_OBJECT_HANDLE*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CSession::WrapKey(CK_MECHANISM*, IObject*, IObject*, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::UnwrapKey(CK_MECHANISM*, IObject*, CK_BYTE*, CK_ULONG*, CK_ATTRIBUTE*, CK_ULONG*, CK_OBJECT_HANDLE*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CSession::DeriveKey(CK_MECHANISM*, IObject*, CK_ATTRIBUTE*, CK_ULONG*, CK_OBJECT_HANDLE*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CSession::DigestInit(CK_MECHANISM*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::Digest(CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::DigestUpdate(CK_BYTE*, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::DigestKey(IObject*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::DigestFinal(CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::SignInit(CK_MECHANISM*, IObject*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::Sign(CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::SignUpdate(CK_BYTE*, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::SignFinal(CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::SignRecoverInit(CK_MECHANISM*, IObject*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::SignRecover(CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::VerifyInit(CK_MECHANISM*, IObject*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::Verify(CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::VerifyUpdate(CK_BYTE*, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::VerifyFinal(CK_BYTE*, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::VerifyRecoverInit(CK_MECHANISM*, IObject*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CSession::VerifyRecover(CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return CKR_FUNCTION_NOT_SUPPORTED; }
