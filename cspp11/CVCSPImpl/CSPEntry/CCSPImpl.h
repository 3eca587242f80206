#pragma once
// The provider object: the one ICSPImpl of the process. Every entry point runs the call frame
// (CCSPCallFrame) around its implementation __Xxx, which returns a result code.
#include <atomic>
#include <list>
#include <mutex>

#include "CVCSPImpl/CSPEntry/ICSPImpl.h"
#include "CVCSPImpl/CSPEntry/ISafeUI.h"
#include "CVCommon/CVRV.h"
#include "ZUZudaRudiri/TokenMgr/ITokenMgr.h"

class IContainer;
class IHash;
class IKey;
class IToken;
class CCSPImplTestPeer;

class CCSPImpl : public ICSPImpl {
 public:
  // Every field 0 or empty; nothing else happens until the first CPAcquireContext.
  CCSPImpl();
  // Releases the open contexts that have no token, forgets the others (they belong to their
  // tokens), finalises the token manager's use and frees the user-interface library.
  ~CCSPImpl() override;
  CCSPImpl(const CCSPImpl&) = delete;
  CCSPImpl& operator=(const CCSPImpl&) = delete;

  void Release() override;
  void SetModule(HMODULE hModule) override;
  DWORD RegisterProvider() override;
  DWORD UnregisterProvider() override;

  BOOL CPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags, PVTableProvStruc pVTable) override;
  BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) override;
  BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) override;
  BOOL CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) override;
  BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) override;
  BOOL CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) override;
  BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen,
                     DWORD dwFlags) override;
  BOOL CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) override;
  BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) override;
  BOOL CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) override;
  BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen,
                      DWORD dwFlags) override;
  BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                   DWORD* pcbDataLen) override;
  BOOL CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                   HCRYPTKEY* phKey) override;
  BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
                 DWORD* pcbDataLen, DWORD cbBufLen) override;
  BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
                 DWORD* pcbDataLen) override;
  BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) override;
  BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags) override;
  BOOL CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) override;
  BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                  BYTE* pbSignature, DWORD* pcbSigLen) override;
  BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) override;
  BOOL CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen, HCRYPTKEY hPubKey,
                         LPCWSTR szDescription, DWORD dwFlags) override;
  BOOL CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) override;
  BOOL CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) override;
  BOOL CPDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags,
                       HCRYPTHASH* phHash) override;
  BOOL CPDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey) override;

 private:
  friend class CCSPImplTestPeer;

  // The lazy initialisation of the first CPAcquireContext: the token manager, the user-interface
  // library beside this module and its "CreateSafeUI". 1 on success, 0 on failure (nothing kept).
  BOOL __Init();
  // CPAcquireContext's initialisation step under the object's own lock, so that two threads on a
  // fresh object initialise it once.
  BOOL __EnsureInit();
  // 0 when hProv is an open context of this object, else NTE_BAD_UID.
  DWORD __IsValidProv(HCRYPTPROV hProv);
  // The frame of every entry point but CPAcquireContext: enter() writes the "Enter:" line; before
  // the initialisation the call fails with NTE_PROVIDER_DLL_FAIL, else __Run follows.
  template <class Enter, class Impl, class Leave>
  BOOL __Frame(Enter&& enter, Impl&& impl, Leave&& leave) noexcept;
  // The rest of the frame: impl under the token manager's lock, MapError, leave(rv, err) writes the
  // "Leave:" line, the last error, the BOOL.
  template <class Impl, class Leave>
  BOOL __Run(Impl&& impl, Leave&& leave);
  // The frame's ending: the last error and the BOOL of rv.
  static BOOL __Return(CVRV rv, DWORD dwErr);

  // The implementations behind the frame (CVCSPImpl/CSPImpl).
  CVRV __AcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags, PVTableProvStruc pVTable);
  CVRV __ReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
  CVRV __GenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
  CVRV __DeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey);
  CVRV __DestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey);
  CVRV __SetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
  CVRV __GetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags);
  CVRV __SetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
  CVRV __GetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
  CVRV __SetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
  CVRV __GetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen,
                      DWORD dwFlags);
  CVRV __ExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                   DWORD* pcbDataLen);
  CVRV __ImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                   HCRYPTKEY* phKey);
  CVRV __Encrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
                 DWORD* pcbDataLen, DWORD cbBufLen);
  CVRV __Decrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
                 DWORD* pcbDataLen);
  CVRV __CreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
  CVRV __HashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags);
  CVRV __HashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
  CVRV __SignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                  BYTE* pbSignature, DWORD* pcbSigLen);
  CVRV __DestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash);
  CVRV __VerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen, HCRYPTKEY hPubKey,
                         LPCWSTR szDescription, DWORD dwFlags);
  CVRV __GenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);
  CVRV __GetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
  CVRV __DuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash);
  CVRV __DuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey);

  // ---- Context acquisition and token selection (CSPImpl/CSPContext.cpp) ----
  // The token of a container name (with one reference of the caller's, or none) and the container
  // name to use (at most dwNameSize - 1 characters).
  CVRV __SelectToken(LPCSTR szContainer, DWORD* pdwFlags, IToken** ppToken, char* szName, DWORD dwNameSize);
  // Splits "\\.\reader\name" into its reader and container parts (each 260 bytes); any other name
  // is the container part, a null or empty one "CV_DEF_CONTAINER_NAME".
  static void __ParseContainerName(LPCSTR szName, char* szContainerOut, char* szReaderOut);
  // The token-choice dialog over the display names: the chosen token, ERROR_CANCELLED or NTE_FAIL.
  CVRV __ChooseToken(const char (*pNames)[CV_MAX_DEV_NAME], DWORD dwCount, IToken** ppToken);
  // A token by key and key type; NTE_NO_MEMORY when none comes back.
  CVRV __LookupToken(const void* pKey, DWORD dwKeyType, IToken** ppToken);
  CVRV __VerifyContext(IToken* pToken, const char* szName, DWORD dwFlags, HCRYPTPROV* phProv);
  CVRV __CreateContainer(IToken* pToken, const char* szName, DWORD dwFlags, HCRYPTPROV* phProv);
  CVRV __OpenContainer(IToken* pToken, const char* szName, DWORD dwFlags, HCRYPTPROV* phProv);
  CVRV __DeleteContainer(IToken* pToken, const char* szName, DWORD dwFlags, HCRYPTPROV* phProv);
  CVRV __OpenDefaultContainer(IToken* pToken, DWORD dwFlags, IContainer** ppContainer);
  // The open context of hProv: NTE_BAD_UID when it is none, CVR_NO_DEVICE when its token was
  // removed (a verification context without a device is never "removed").
  CVRV __GetContext(HCRYPTPROV hProv, IContainer** ppContainer);
  // The prologue of the entry points on one hash or one key: the context as __GetContext finds it,
  // then the hash (NTE_BAD_HASH) or key (NTE_BAD_KEY) the handle names in its container.
  CVRV __GetHashContext(HCRYPTPROV hProv, HCRYPTHASH hHash, IContainer** ppContainer, IHash** ppHash);
  CVRV __GetKeyContext(HCRYPTPROV hProv, HCRYPTKEY hKey, IContainer** ppContainer, IKey** ppKey);
  // The prologue of CPEncrypt and CPDecrypt: the length pointer (87), then the key's context; an
  // unknown context or key also gives the length 0.
  CVRV __GetCipherContext(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD* pcbDataLen, IContainer** ppContainer, IKey** ppKey);
  // Both, for the entry points on a hash and a key: the hash checked first.
  CVRV __GetHashKeyContext(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, IContainer** ppContainer, IHash** ppHash,
                           IKey** ppKey);

  // ---- Keys (CSPImpl/CSPUserKey.cpp) ----
  // A handle of the container's key pair of a KeySpec (AT_KEYEXCHANGE or AT_SIGNATURE, else 87),
  // on a context already checked and re-logged in.
  CVRV __OpenUserKey(IContainer* pContainer, DWORD dwKeySpec, HCRYPTKEY* phUserKey);

  // ---- The user PIN (CSPImpl/CSPLogin.cpp) ----
  // Makes sure the user PIN of the context's token is verified before a private-key operation:
  // nothing when it is; NTE_SILENT_CONTEXT for a silent context; else the PIN dialog, after which
  // the context is looked up again (another thread may have released it while the lock was free).
  CVRV __EnsureLogin(HCRYPTPROV hProv, IContainer* pContainer);
  // The PIN dialog of the user-interface library, created with the token manager's lock released.
  CVRV __LoginUI(IToken* pToken);

  HMODULE m_hFrontModule;
  HMODULE m_hSafeUI;
  PFN_CreateSafeUI m_pfnCreateSafeUI;
  ITokenMgr* m_pTokenMgr;
  std::atomic<BOOL> m_bInit;  // read by every entry point, set under m_initLock
  std::list<IContainer*> m_lstProv;
  std::mutex m_initLock;
};
