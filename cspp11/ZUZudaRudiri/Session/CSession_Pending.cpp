// The key generation, wrapping and derivation of a session, which are not offered yet: each answers
// CKR_FUNCTION_NOT_SUPPORTED and touches nothing. This file goes when they are built.
#include "ZUZudaRudiri/Session/CSession.h"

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
