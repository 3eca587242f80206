#pragma once
// The provider's exported interface: the front end obtains the one provider object of the process
// from CreateICSPImpl and forwards the CryptoAPI entry points to it. The order of the operations is
// a binary contract between this module and the front end; both compile this header. Slot N is the
// N-th declared operation (slot 0 the destructor, then Release, SetModule, RegisterProvider,
// UnregisterProvider and the 25 entry points in the order of the provider function table).
#include "CVPlatform/WinTypes.h"

class ICSPImpl {
 public:
  virtual ~ICSPImpl() {}
  // Destroys the object; a later CreateICSPImpl makes a new one.
  virtual void Release() = 0;
  // Keeps the front end's module handle (RegisterProvider writes that module's path).
  virtual void SetModule(HMODULE hModule) = 0;
  // Register and unregister the provider in the registry; Win32 codes, 0 on success.
  virtual DWORD RegisterProvider() = 0;
  virtual DWORD UnregisterProvider() = 0;

  // The CryptoAPI entry points: TRUE on success; the thread's last error holds the Windows code.
  virtual BOOL CPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags, PVTableProvStruc pVTable) = 0;
  virtual BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) = 0;
  virtual BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) = 0;
  virtual BOOL CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) = 0;
  virtual BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) = 0;
  virtual BOOL CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) = 0;
  virtual BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen,
                             DWORD dwFlags) = 0;
  virtual BOOL CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) = 0;
  virtual BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) = 0;
  virtual BOOL CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) = 0;
  virtual BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen,
                              DWORD dwFlags) = 0;
  virtual BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                           BYTE* pbData, DWORD* pcbDataLen) = 0;
  virtual BOOL CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                           HCRYPTKEY* phKey) = 0;
  virtual BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
                         DWORD* pcbDataLen, DWORD cbBufLen) = 0;
  virtual BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
                         DWORD* pcbDataLen) = 0;
  virtual BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) = 0;
  virtual BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags) = 0;
  virtual BOOL CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) = 0;
  virtual BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                          BYTE* pbSignature, DWORD* pcbSigLen) = 0;
  virtual BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) = 0;
  virtual BOOL CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen,
                                 HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags) = 0;
  virtual BOOL CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) = 0;
  virtual BOOL CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) = 0;
  virtual BOOL CPDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags,
                               HCRYPTHASH* phHash) = 0;
  virtual BOOL CPDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags,
                              HCRYPTKEY* phKey) = 0;
};

// The module's one export: the process's provider object, made on the first call; null when it
// cannot be made.
extern "C" ICSPImpl* CreateICSPImpl();
typedef ICSPImpl* (*PFN_CreateICSPImpl)();
