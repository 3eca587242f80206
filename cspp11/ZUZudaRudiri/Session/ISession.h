#pragma once
// A PKCS#11 session: one caller's view of one token. It carries the session information (slot,
// state, flags), the login role asked for, the objects that live only as long as the session, the
// search in progress, one context per kind of cryptographic operation and an enciphered copy of the
// security officer's PIN. Sessions are made only by the token's OpenSession and destroyed by its
// close operations.
//
// The order of the operations is the session's slot order: slot N is the N-th declared operation
// (the virtual destructor is slot 0). Do not reorder, insert or remove.
//
// Results are CKR_ values, mixed with the system's 0xE2000xxx codes where a lower layer returns
// one; nothing is mapped here. Objects come in and go out as IObject pointers and handles; the
// caller turns handles into objects through the token manager's map.
#include "CVPlatform/WinTypes.h"
#include "ZUZudaRudiri/Object/Pkcs11Types.h"

class IToken;
class IObject;

class ISession {
 public:
  /* 0 */ virtual ~ISession() {}
  // Does nothing; always 1.
  /* 1 */ virtual CK_RV Reserved() = 0;
  /* 2 */ virtual IToken* GetToken() = 0;
  /* 3 */ virtual CK_SLOT_ID GetSlotID() = 0;

  // ---- Session object and login state ------------------------------------------------------------
  /* 4 */ virtual CK_RV InitPIN(const CK_BYTE* pbPin, CK_ULONG ulPinLen) = 0;
  /* 5 */ virtual CK_RV SetPIN(const CK_BYTE* pbOldPin, CK_ULONG ulOldLen, const CK_BYTE* pbNewPin,
                               CK_ULONG ulNewLen) = 0;
  /* 6 */ virtual CK_RV Init(CK_FLAGS flags) = 0;
  /* 7 */ virtual CK_RV GetSessionInfo(CK_SESSION_INFO* pInfo) = 0;
  // Always CKR_FUNCTION_NOT_SUPPORTED.
  /* 8 */ virtual CK_RV GetOperationState(CK_BYTE* pbState, CK_ULONG* pulStateLen) = 0;
  /* 9 */ virtual CK_RV SetOperationState(const CK_BYTE* pbState, CK_ULONG ulStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                                          CK_OBJECT_HANDLE hAuthenticationKey) = 0;
  /* 10 */ virtual CK_RV Login(CK_USER_TYPE userType, const CK_BYTE* pbPin, CK_ULONG ulPinLen) = 0;
  /* 11 */ virtual CK_RV Logout() = 0;
  // The token's login state (0 nobody, 1 user, 2 security officer) pushed to the session.
  /* 12 */ virtual CK_RV SetLoginState(DWORD dwLoginState) = 0;

  // ---- Object management ------------------------------------------------------------------------
  /* 13 */ virtual CK_RV CreateObject(CK_ATTRIBUTE* pTemplate, CK_ULONG* pulCount, CK_OBJECT_HANDLE* phObject) = 0;
  /* 14 */ virtual CK_RV CopyObject(IObject* pSource, CK_ATTRIBUTE* pTemplate, CK_ULONG* pulCount,
                                    CK_OBJECT_HANDLE* phObject) = 0;
  /* 15 */ virtual CK_RV DestroyObject(IObject* pObject) = 0;
  /* 16 */ virtual CK_RV FindObjectsInit(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) = 0;
  /* 17 */ virtual CK_RV FindObjects(CK_OBJECT_HANDLE* phObjects, CK_ULONG* pulMaxCount, CK_ULONG* pulFound) = 0;
  /* 18 */ virtual CK_RV FindObjectsFinal() = 0;
  /* 19 */ virtual CK_RV GetAttributeValue(IObject* pObject, CK_ATTRIBUTE* pTemplate, CK_ULONG* pulCount) = 0;
  /* 20 */ virtual CK_RV SetAttributeValue(IObject* pObject, CK_ATTRIBUTE* pTemplate, CK_ULONG* pulCount) = 0;

  // ---- Encryption and decryption ---------------------------------------------------------------------
  /* 21 */ virtual CK_RV EncryptInit(CK_MECHANISM* pMechanism, IObject* pKey) = 0;
  /* 22 */ virtual CK_RV Encrypt(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) = 0;
  /* 23 */ virtual CK_RV EncryptUpdate(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) = 0;
  /* 24 */ virtual CK_RV EncryptFinal(CK_BYTE* pbOut, CK_ULONG* pulOutLen) = 0;
  /* 25 */ virtual CK_RV DecryptInit(CK_MECHANISM* pMechanism, IObject* pKey) = 0;
  /* 26 */ virtual CK_RV Decrypt(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) = 0;
  /* 27 */ virtual CK_RV DecryptUpdate(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) = 0;
  /* 28 */ virtual CK_RV DecryptFinal(CK_BYTE* pbOut, CK_ULONG* pulOutLen) = 0;

  // ---- Dual-function updates ----------------------------------------------------------------------
  /* 29 */ virtual CK_RV DigestEncryptUpdate(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut,
                                             CK_ULONG* pulOutLen) = 0;
  /* 30 */ virtual CK_RV DecryptDigestUpdate(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut,
                                             CK_ULONG* pulOutLen) = 0;
  /* 31 */ virtual CK_RV SignEncryptUpdate(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) = 0;
  /* 32 */ virtual CK_RV DecryptVerifyUpdate(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut,
                                             CK_ULONG* pulOutLen) = 0;

  // ---- Key generation, wrapping and derivation --------------------------------------------------------
  /* 33 */ virtual CK_RV GenerateKey(CK_MECHANISM* pMechanism, CK_ATTRIBUTE* pTemplate, CK_ULONG* pulCount,
                                     CK_OBJECT_HANDLE* phKey) = 0;
  /* 34 */ virtual CK_RV GenerateKeyPair(CK_MECHANISM* pMechanism, CK_ATTRIBUTE* pPublicTemplate,
                                         CK_ULONG* pulPublicCount, CK_ATTRIBUTE* pPrivateTemplate,
                                         CK_ULONG* pulPrivateCount, CK_OBJECT_HANDLE* phPublicKey,
                                         CK_OBJECT_HANDLE* phPrivateKey) = 0;
  /* 35 */ virtual CK_RV WrapKey(CK_MECHANISM* pMechanism, IObject* pWrappingKey, IObject* pKey, CK_BYTE* pbWrapped,
                                 CK_ULONG* pulWrappedLen) = 0;
  /* 36 */ virtual CK_RV UnwrapKey(CK_MECHANISM* pMechanism, IObject* pUnwrappingKey, CK_BYTE* pbWrapped,
                                   CK_ULONG* pulWrappedLen, CK_ATTRIBUTE* pTemplate, CK_ULONG* pulCount,
                                   CK_OBJECT_HANDLE* phKey) = 0;
  /* 37 */ virtual CK_RV DeriveKey(CK_MECHANISM* pMechanism, IObject* pBaseKey, CK_ATTRIBUTE* pTemplate,
                                   CK_ULONG* pulCount, CK_OBJECT_HANDLE* phKey) = 0;

  // ---- Digesting -----------------------------------------------------------------------------------
  /* 38 */ virtual CK_RV DigestInit(CK_MECHANISM* pMechanism) = 0;
  /* 39 */ virtual CK_RV Digest(CK_BYTE* pbData, CK_ULONG ulDataLen, CK_BYTE* pbDigest, CK_ULONG* pulDigestLen) = 0;
  /* 40 */ virtual CK_RV DigestUpdate(CK_BYTE* pbData, CK_ULONG ulDataLen) = 0;
  /* 41 */ virtual CK_RV DigestKey(IObject* pKey) = 0;
  /* 42 */ virtual CK_RV DigestFinal(CK_BYTE* pbDigest, CK_ULONG* pulDigestLen) = 0;

  // ---- Signing and verification ----------------------------------------------------------------------
  /* 43 */ virtual CK_RV SignInit(CK_MECHANISM* pMechanism, IObject* pKey) = 0;
  /* 44 */ virtual CK_RV Sign(CK_BYTE* pbData, CK_ULONG ulDataLen, CK_BYTE* pbSignature, CK_ULONG* pulSignatureLen) = 0;
  /* 45 */ virtual CK_RV SignUpdate(CK_BYTE* pbData, CK_ULONG ulDataLen) = 0;
  /* 46 */ virtual CK_RV SignFinal(CK_BYTE* pbSignature, CK_ULONG* pulSignatureLen) = 0;
  /* 47 */ virtual CK_RV SignRecoverInit(CK_MECHANISM* pMechanism, IObject* pKey) = 0;
  /* 48 */ virtual CK_RV SignRecover(CK_BYTE* pbData, CK_ULONG ulDataLen, CK_BYTE* pbSignature,
                                     CK_ULONG* pulSignatureLen) = 0;
  /* 49 */ virtual CK_RV VerifyInit(CK_MECHANISM* pMechanism, IObject* pKey) = 0;
  /* 50 */ virtual CK_RV Verify(CK_BYTE* pbData, CK_ULONG ulDataLen, CK_BYTE* pbSignature, CK_ULONG ulSignatureLen) = 0;
  /* 51 */ virtual CK_RV VerifyUpdate(CK_BYTE* pbData, CK_ULONG ulDataLen) = 0;
  /* 52 */ virtual CK_RV VerifyFinal(CK_BYTE* pbSignature, CK_ULONG ulSignatureLen) = 0;
  /* 53 */ virtual CK_RV VerifyRecoverInit(CK_MECHANISM* pMechanism, IObject* pKey) = 0;
  /* 54 */ virtual CK_RV VerifyRecover(CK_BYTE* pbSignature, CK_ULONG ulSignatureLen, CK_BYTE* pbData,
                                       CK_ULONG* pulDataLen) = 0;

  // ---- Session object and login state ------------------------------------------------------------
  // The token's ReLogin with the same argument; 0 without a token.
  /* 55 */ virtual CK_RV ReLogin(DWORD dwForce) = 0;
  /* 56 */ virtual CK_OBJECT_HANDLE GetHandle() = 0;
};
