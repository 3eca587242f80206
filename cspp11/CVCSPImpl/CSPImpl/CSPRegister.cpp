// The provider's registration with CryptoAPI: the provider key under HKEY_LOCAL_MACHINE with the
// front end's path, the provider type and the signature resource of this module.
#include "CVCSPImpl/CSPEntry/CCSPImpl.h"
#include "CVCSPImpl/CSPEntry/CSPDllMain.h"
#include "CVCSPImpl/CSPImpl/ProviderSignature.h"
#include "CVPlatform/WinBase.h"

namespace {

constexpr const char* PROVIDER_PARENT_KEY = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";
constexpr const char* PROVIDER_KEY_NAME = "Calvorin Base CSP V1.0";
constexpr DWORD PROVIDER_TYPE = 1;  // PROV_RSA_FULL

DWORD OpenOrCreateKey(HKEY hParent, const char* szName, HKEY* phKey) {
  return static_cast<DWORD>(
      RegCreateKeyExA(hParent, szName, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, phKey, nullptr));
}

// Writes "Signature" from the resource unless an earlier write failed (dwResult not 0). The
// resource not found or not loadable gives ERROR_INVALID_DATA unless an earlier write failed; an
// empty resource writes nothing.
DWORD WriteSignature(HKEY hKey, DWORD dwResult) {
  HMODULE hOwn = GetCSPModuleHandle();
  HRSRC hRes = FindResourceA(hOwn, MAKEINTRESOURCEA(PROVIDER_SIGNATURE_RESOURCE_ID), MAKEINTRESOURCEA(RT_RCDATA));
  HGLOBAL hData = hRes ? LoadResource(hOwn, hRes) : nullptr;
  const void* pData = hData ? LockResource(hData) : nullptr;
  if (!pData) return dwResult ? dwResult : ERROR_INVALID_DATA;
  const DWORD cbData = SizeofResource(hOwn, hRes);
  if (cbData == 0 || dwResult) return dwResult;
  return static_cast<DWORD>(RegSetValueExA(hKey, "Signature", 0, REG_BINARY, static_cast<const BYTE*>(pData), cbData));
}

}  // namespace

DWORD CCSPImpl::RegisterProvider() {
  if (!m_hFrontModule) return ERROR_INVALID_PARAMETER;
  // The front end's file name; a name cut to the buffer is not a path to register.
  char szPath[MAX_PATH + 1] = {0};
  const DWORD cch = GetModuleFileNameA(m_hFrontModule, szPath, MAX_PATH);
  if (cch == 0 || cch >= MAX_PATH) {
    const DWORD dwErr = GetLastError();
    return dwErr ? dwErr : ERROR_INSUFFICIENT_BUFFER;
  }

  HKEY hParent = nullptr;
  DWORD dwResult = OpenOrCreateKey(HKEY_LOCAL_MACHINE, PROVIDER_PARENT_KEY, &hParent);
  if (dwResult) return dwResult;
  HKEY hKey = nullptr;
  dwResult = OpenOrCreateKey(hParent, PROVIDER_KEY_NAME, &hKey);
  if (dwResult) {
    RegCloseKey(hParent);
    return dwResult;
  }

  // REG_SZ with its terminating NUL, as readers of the value expect.
  dwResult =
      static_cast<DWORD>(RegSetValueExA(hKey, "Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(szPath), cch + 1));
  if (!dwResult) {
    const DWORD dwType = PROVIDER_TYPE;
    dwResult = static_cast<DWORD>(
        RegSetValueExA(hKey, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwType), sizeof(dwType)));
  }
  dwResult = WriteSignature(hKey, dwResult);

  RegCloseKey(hKey);
  RegCloseKey(hParent);
  return dwResult;
}

DWORD CCSPImpl::UnregisterProvider() {
  HKEY hParent = nullptr;
  const DWORD dwResult = OpenOrCreateKey(HKEY_LOCAL_MACHINE, PROVIDER_PARENT_KEY, &hParent);
  if (dwResult) return dwResult;
  // Absent already is as good as deleted.
  RegDeleteKeyA(hParent, PROVIDER_KEY_NAME);
  RegCloseKey(hParent);
  return 0;
}
