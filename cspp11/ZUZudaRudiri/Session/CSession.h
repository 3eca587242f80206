#pragma once
// The only implementation of ISession.
//
// Sources: CSession.cpp (the object, session states, login, logout, the PIN operations),
// CSession_Objects.cpp (object creation, copying, destruction, search and attributes),
// CSession_Digest.cpp (digesting), CSession_Sign.cpp (signing, verification and the MACs),
// CSession_Crypt.cpp (encryption, decryption and the dual-function updates),
// CSession_Keys.cpp (key generation, key pairs, wrapping and unwrapping), CSession_Derive.cpp
// (the SSL 3.0 derivations).
//
// Every key an operation holds in its context is owned by the session: the RSA key objects hand out
// a new key object per operation, and the key of a secret-key object is duplicated, so that an
// encryption and a decryption with one secret key running at once never share an engine state.
//
// Access rules kept on every path: a private object (CKA_PRIVATE true) is reached only in the user
// states (1 and 3); a read-only session (states 0 and 1) changes no token object. The search keeps
// handles, not pointers, and checks each one again when it hands it out, so an object destroyed or
// dropped by a reload of the token's objects while a search runs is never handed out.
#include <list>

#include "CVCrypto/AlgID.h"
#include "ZUZudaRudiri/Session/ISession.h"
#include "ZUZudaRudiri/Session/SessionContexts.h"
#include "ZUZudaRudiri/Session/SessionPinHolder.h"

class IHash;
class CAttributeMap;

class CSession : public ISession {
 public:
  // Takes a reference on the token and a session handle from the token manager (0 when it has none).
  explicit CSession(IToken* pToken);
  ~CSession() override;
  // Makes the process's list of sessions now (the PKCS#11 layer makes it with itself).
  static void MakeProcessObjects();
  CSession(const CSession&) = delete;
  CSession& operator=(const CSession&) = delete;

  CK_RV Reserved() override;
  IToken* GetToken() override;
  CK_SLOT_ID GetSlotID() override;
  CK_RV InitPIN(const CK_BYTE* pbPin, CK_ULONG ulPinLen) override;
  CK_RV SetPIN(const CK_BYTE* pbOldPin, CK_ULONG ulOldLen, const CK_BYTE* pbNewPin, CK_ULONG ulNewLen) override;
  CK_RV Init(CK_FLAGS flags) override;
  CK_RV GetSessionInfo(CK_SESSION_INFO* pInfo) override;
  CK_RV GetOperationState(CK_BYTE* pbState, CK_ULONG* pulStateLen) override;
  CK_RV SetOperationState(const CK_BYTE* pbState, CK_ULONG ulStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                          CK_OBJECT_HANDLE hAuthenticationKey) override;
  CK_RV Login(CK_USER_TYPE userType, const CK_BYTE* pbPin, CK_ULONG ulPinLen) override;
  CK_RV Logout() override;
  CK_RV SetLoginState(DWORD dwLoginState) override;

  CK_RV CreateObject(CK_ATTRIBUTE* pTemplate, CK_ULONG* pulCount, CK_OBJECT_HANDLE* phObject) override;
  CK_RV CopyObject(IObject* pSource, CK_ATTRIBUTE* pTemplate, CK_ULONG* pulCount, CK_OBJECT_HANDLE* phObject) override;
  CK_RV DestroyObject(IObject* pObject) override;
  CK_RV FindObjectsInit(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) override;
  CK_RV FindObjects(CK_OBJECT_HANDLE* phObjects, CK_ULONG* pulMaxCount, CK_ULONG* pulFound) override;
  CK_RV FindObjectsFinal() override;
  CK_RV GetAttributeValue(IObject* pObject, CK_ATTRIBUTE* pTemplate, CK_ULONG* pulCount) override;
  CK_RV SetAttributeValue(IObject* pObject, CK_ATTRIBUTE* pTemplate, CK_ULONG* pulCount) override;

  CK_RV EncryptInit(CK_MECHANISM* pMechanism, IObject* pKey) override;
  CK_RV Encrypt(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) override;
  CK_RV EncryptUpdate(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) override;
  CK_RV EncryptFinal(CK_BYTE* pbOut, CK_ULONG* pulOutLen) override;
  CK_RV DecryptInit(CK_MECHANISM* pMechanism, IObject* pKey) override;
  CK_RV Decrypt(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) override;
  CK_RV DecryptUpdate(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) override;
  CK_RV DecryptFinal(CK_BYTE* pbOut, CK_ULONG* pulOutLen) override;
  CK_RV DigestEncryptUpdate(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) override;
  CK_RV DecryptDigestUpdate(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) override;
  CK_RV SignEncryptUpdate(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) override;
  CK_RV DecryptVerifyUpdate(CK_BYTE* pbIn, CK_ULONG* pulInLen, CK_BYTE* pbOut, CK_ULONG* pulOutLen) override;
  CK_RV GenerateKey(CK_MECHANISM* pMechanism, CK_ATTRIBUTE* pTemplate, CK_ULONG* pulCount,
                    CK_OBJECT_HANDLE* phKey) override;
  CK_RV GenerateKeyPair(CK_MECHANISM* pMechanism, CK_ATTRIBUTE* pPublicTemplate, CK_ULONG* pulPublicCount,
                        CK_ATTRIBUTE* pPrivateTemplate, CK_ULONG* pulPrivateCount, CK_OBJECT_HANDLE* phPublicKey,
                        CK_OBJECT_HANDLE* phPrivateKey) override;
  CK_RV WrapKey(CK_MECHANISM* pMechanism, IObject* pWrappingKey, IObject* pKey, CK_BYTE* pbWrapped,
                CK_ULONG* pulWrappedLen) override;
  CK_RV UnwrapKey(CK_MECHANISM* pMechanism, IObject* pUnwrappingKey, CK_BYTE* pbWrapped, CK_ULONG* pulWrappedLen,
                  CK_ATTRIBUTE* pTemplate, CK_ULONG* pulCount, CK_OBJECT_HANDLE* phKey) override;
  CK_RV DeriveKey(CK_MECHANISM* pMechanism, IObject* pBaseKey, CK_ATTRIBUTE* pTemplate, CK_ULONG* pulCount,
                  CK_OBJECT_HANDLE* phKey) override;
  CK_RV DigestInit(CK_MECHANISM* pMechanism) override;
  CK_RV Digest(CK_BYTE* pbData, CK_ULONG ulDataLen, CK_BYTE* pbDigest, CK_ULONG* pulDigestLen) override;
  CK_RV DigestUpdate(CK_BYTE* pbData, CK_ULONG ulDataLen) override;
  CK_RV DigestKey(IObject* pKey) override;
  CK_RV DigestFinal(CK_BYTE* pbDigest, CK_ULONG* pulDigestLen) override;
  CK_RV SignInit(CK_MECHANISM* pMechanism, IObject* pKey) override;
  CK_RV Sign(CK_BYTE* pbData, CK_ULONG ulDataLen, CK_BYTE* pbSignature, CK_ULONG* pulSignatureLen) override;
  CK_RV SignUpdate(CK_BYTE* pbData, CK_ULONG ulDataLen) override;
  CK_RV SignFinal(CK_BYTE* pbSignature, CK_ULONG* pulSignatureLen) override;
  CK_RV SignRecoverInit(CK_MECHANISM* pMechanism, IObject* pKey) override;
  CK_RV SignRecover(CK_BYTE* pbData, CK_ULONG ulDataLen, CK_BYTE* pbSignature, CK_ULONG* pulSignatureLen) override;
  CK_RV VerifyInit(CK_MECHANISM* pMechanism, IObject* pKey) override;
  CK_RV Verify(CK_BYTE* pbData, CK_ULONG ulDataLen, CK_BYTE* pbSignature, CK_ULONG ulSignatureLen) override;
  CK_RV VerifyUpdate(CK_BYTE* pbData, CK_ULONG ulDataLen) override;
  CK_RV VerifyFinal(CK_BYTE* pbSignature, CK_ULONG ulSignatureLen) override;
  CK_RV VerifyRecoverInit(CK_MECHANISM* pMechanism, IObject* pKey) override;
  CK_RV VerifyRecover(CK_BYTE* pbSignature, CK_ULONG ulSignatureLen, CK_BYTE* pbData, CK_ULONG* pulDataLen) override;

  CK_RV ReLogin(DWORD dwForce) override;
  CK_OBJECT_HANDLE GetHandle() override;

  // Not in the interface.
  // The object may be used by this session: NULL CKR_ARGUMENTS_BAD; neither one of this session's
  // objects nor in the token's list (as it is) CKR_OBJECT_HANDLE_INVALID; a private object outside
  // the user states CKR_USER_NOT_LOGGED_IN. The cryptographic operations use it for their keys.
  CK_RV CheckObjectAccess(IObject* pObject);
  // May an object with these values exist in this session's state: a token object in a read-only
  // state CKR_SESSION_READ_ONLY, a private object outside the user states CKR_USER_NOT_LOGGED_IN.
  CK_RV _IsMatchObjectAndSessionState(IObject* pObject);
  CK_RV _IsMatchValuesAndSessionState(CK_BBOOL bToken, CK_BBOOL bPrivate);
  // The values as they are, without the removed-token check of GetSessionInfo (the token's view).
  const CK_SESSION_INFO& GetInfo() const { return m_sessionInfo; }
  // The user type of the last login request (CKU_SO or CKU_USER).
  CK_USER_TYPE GetUserType() const { return m_ulUserType; }
  // For tests of the holder and of the state table.
  SessionPinHolder& GetPinHolder() { return m_pinHolder; }
  // Marks the device as gone for this session (ulDeviceError 1).
  void SetDeviceError(CK_ULONG ulDeviceError) { m_sessionInfo.ulDeviceError = ulDeviceError; }

  // The MACs over one message with the hash object given (started afresh before each pass): HMAC
  // (RFC 2104, block length 64) and the MAC of SSL 3.0 (pads of 48 bytes for MD5, 40 otherwise).
  // *pulMacLen is the capacity in (at least the digest length) and the MAC length out.
  static CK_RV _HmacCompute(IHash* pHash, stdAlgID hashAlg, const CK_BYTE* pbKey, CK_ULONG ulKeyLen,
                            const CK_BYTE* pbData, CK_ULONG ulDataLen, CK_BYTE* pbMac, CK_ULONG* pulMacLen);
  // The SSL 3.0 master secret of a 48-byte pre-master secret (RFC 6101, 6.1) and its key block of
  // ulBlockLen bytes (6.2.2; ulBlockLen a multiple of 16, at most 26 rounds).
  static CK_RV Ssl3MasterSecret(IHash* pHash, const CK_BYTE* pbPreMaster, const CK_SSL3_RANDOM_DATA* pRandom,
                                CK_BYTE* pbMaster);
  static CK_RV Ssl3KeyBlock(IHash* pHash, const CK_BYTE* pbMaster, const CK_SSL3_RANDOM_DATA* pRandom, CK_BYTE* pbBlock,
                            CK_ULONG ulBlockLen);
  static CK_RV _Ssl3MacCompute(IHash* pHash, stdAlgID hashAlg, const CK_BYTE* pbKey, CK_ULONG ulKeyLen,
                               const CK_BYTE* pbData, CK_ULONG ulDataLen, CK_BYTE* pbMac, CK_ULONG* pulMacLen);

 private:
  bool __IsUserState() const;
  bool __IsReadOnlyState() const;
  bool __IsSessionObject(IObject* pObject) const;
  bool __IsInTokenList(IObject* pObject);
  // Changing a token object: refused in a read-only state.
  CK_RV __CheckTokenWrite(IObject* pObject);
  // Hands a new object to the token (CKA_TOKEN true) or to the session's own list.
  void __Place(IObject* pObject);
  // A new object as it came out of its class (which may set values the template left out): checked
  // against the session state (else logged and discarded), then placed and its handle handed out.
  CK_RV __PlaceNewObject(IObject* pObject, CK_OBJECT_HANDLE* phObject);

  // ---- Key operations ----
  CK_RV Ssl3MasterKeyDerive(CK_MECHANISM* pMechanism, IObject* pBaseKey, const CK_BYTE* pbBase, CK_ULONG ulBaseLen,
                            CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phKey);
  CK_RV Ssl3KeyAndMacDerive(CK_MECHANISM* pMechanism, IObject* pBaseKey, const CK_BYTE* pbBase, CK_ULONG ulBaseLen,
                            CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
  // Makes an object with the factory from the map and fills it with Create: the object, or a code.
  CK_RV __MakeFromMap(const CAttributeMap& map, IObject** ppObject);
  // A secret value through a key: the wrapping key's encryption or the unwrapping key's decryption
  // by the mechanism (a length query with a NULL output).
  CK_RV __WrapCipher(CK_MECHANISM* pMechanism, IObject* pKey, bool bEncrypt, const CK_BYTE* pbIn, CK_ULONG ulInLen,
                     CK_BYTE* pbOut, CK_ULONG* pulOutLen);

  // ---- Cryptographic operations ----
  // Ends every operation whose key object is private (the user is no longer logged in).
  void __EndPrivateKeyOperations();
  void __ReleaseCryptoContexts();
  void ReleaseDigestContext();
  void ReleaseSignContext(CV_SIGN_CONTEXT* pCtx);
  void ClearEncryptContext();
  void ClearDecryptContext();
  void __ClearCryptContext(CV_CRYPT_CONTEXT* pCtx);
  CK_RV _SignInit(CK_MECHANISM* pMechanism, IObject* pKey, CK_BBOOL bRecover);
  CK_RV _VerifyInit(CK_MECHANISM* pMechanism, IObject* pKey, CK_BBOOL bRecover);
  // The body both sign and verify initialisations share.
  CK_RV __SignVerifyInit(CV_SIGN_CONTEXT* pCtx, bool bSign, CK_MECHANISM* pMechanism, IObject* pKey, CK_BBOOL bRecover);
  CK_RV __CryptInit(CV_CRYPT_CONTEXT* pCtx, bool bEncrypt, CK_MECHANISM* pMechanism, IObject* pKey);
  // A symmetric key's cipher set-up for one operation: the mechanism's IV (when it is one block
  // long), the mode and padding, then the direction's init.
  static CK_RV __InitSymmetricCipher(IKey* pKey, const CK_MECHANISM& mech, CK_ULONG ulMode, CK_ULONG ulPadding,
                                     bool bEncrypt);
  // The checks every keyed init makes: the object may be used here, its usage flag is set, and the
  // mechanism fits it.
  CK_RV __CheckKeyForInit(IObject* pKey, CK_ATTRIBUTE_TYPE usage, CK_MECHANISM* pMechanism);
  // A key object the session owns for one operation (a secret key's own key is duplicated).
  CK_RV __TakeOperationKey(IObject* pKey, IKey** ppKey);
  // The MAC of the context's message into pbMac (capacity at least the digest length).
  CK_RV __MacSingle(CV_SIGN_CONTEXT* pCtx, const CK_BYTE* pbData, CK_ULONG ulDataLen, CK_BYTE* pbMac,
                    CK_ULONG* pulMacLen);
  CK_RV __Ssl3MacFeed(CV_SIGN_CONTEXT* pCtx, const CK_BYTE* pbData, CK_ULONG ulDataLen);
  CK_RV __Ssl3MacFinish(CV_SIGN_CONTEXT* pCtx, CK_BYTE* pbMac, CK_ULONG* pulMacLen);
  // The DigestInfo block of the context's hash (its digest read with HP_HASHVAL when bFinal, or
  // taken with the engine's final step).
  CK_RV __DigestInfoOf(CV_SIGN_CONTEXT* pCtx, bool bFinal, CK_BYTE* pbOut, CK_ULONG* pulOutLen);
  CK_RV __MacOutputSize(const CV_SIGN_CONTEXT* pCtx, CK_ULONG* pulSize);
  CK_RV __SignUpdate(CV_SIGN_CONTEXT* pCtx, CK_BYTE* pbData, CK_ULONG ulDataLen, bool bSign);
  // The checks a running sign or verify call makes before its work: a removed device, or bad
  // arguments (answered with rvBadArgs), end the operation.
  CK_RV __SignStepCheck(CV_SIGN_CONTEXT* pCtx, bool bBadArgs, CK_RV rvBadArgs);

  IToken* m_pIToken;
  CK_SESSION_INFO m_sessionInfo;
  CK_USER_TYPE m_ulUserType;
  // Handles of the search results not handed out yet.
  std::list<CK_OBJECT_HANDLE> m_lstFind;
  // The session objects, owned.
  std::list<IObject*> m_lstSessionObject;
  CV_DIGEST_CONTEXT m_digestCtx;
  CV_SIGN_CONTEXT m_signCtx;
  CV_SIGN_CONTEXT m_verifyCtx;
  CV_CRYPT_CONTEXT m_encryptCtx;
  CV_CRYPT_CONTEXT m_decryptCtx;
  BOOL m_bFindActive;
  SessionPinHolder m_pinHolder;
  CK_OBJECT_HANDLE m_hSession;
};
