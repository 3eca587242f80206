#pragma once
// The checks of key and hash handles against the context's container, shared by the entry points.
#include <algorithm>

#include "CVCommon/CVRV.h"
#include "CVCrypto/AlgID.h"
#include "CVPlatform/WinTypes.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"

class IKey;
class IHash;

// True when the handle is one of the container's objects of that kind.
inline bool CSPOwnsHandle(IContainer* pContainer, ULONG_PTR handle, DWORD dwKind) {
  void* p = reinterpret_cast<void*>(handle);
  return handle != 0 && pContainer->CheckHandle(&p, &dwKind) == CVR_OK;
}

// The hash of a handle (NTE_BAD_HASH when the container has no such hash).
inline CVRV CSPCheckHash(IContainer* pContainer, HCRYPTHASH hHash, IHash** ppHash) {
  if (!CSPOwnsHandle(pContainer, hHash, CV_HANDLE_HASH)) return NTE_BAD_HASH;
  *ppHash = reinterpret_cast<IHash*>(hHash);
  return CVR_OK;
}

// The key of a handle (NTE_BAD_KEY when the container has no such key).
inline CVRV CSPCheckKey(IContainer* pContainer, HCRYPTKEY hKey, IKey** ppKey) {
  if (!CSPOwnsHandle(pContainer, hKey, CV_HANDLE_KEY)) return NTE_BAD_KEY;
  *ppKey = reinterpret_cast<IKey*>(hKey);
  return CVR_OK;
}

// The flags the context was acquired with. The device-less container reports none; it is only ever
// a verification context.
inline DWORD CSPAcquireFlags(IContainer* pContainer) {
  if (pContainer->GetToken() == nullptr) return CV_CRYPT_VERIFYCONTEXT;
  DWORD dwFlags = 0;
  pContainer->GetFlags(&dwFlags);
  return dwFlags;
}

// The session-key algorithms the entry points en- and decipher with, and the RSA key pairs.
inline bool CSPIsSessionAlg(stdAlgID id) {
  return id == CV_ALGID_DES || id == CV_ALGID_3DES_112 || id == CV_ALGID_3DES || id == CV_ALGID_TOKEN_CIPHER5 ||
         id == CV_ALGID_SM4;
}
inline bool CSPIsRsaAlg(stdAlgID id) { return id == CV_ALGID_RSA1024 || id == CV_ALGID_RSA2048; }

// Reverses n bytes in place: the byte order between the caller's little-endian RSA values and the
// token's big-endian ones.
inline void CSPReverse(BYTE* pb, DWORD n) { std::reverse(pb, pb + n); }
