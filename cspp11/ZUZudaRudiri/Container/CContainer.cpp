/*
 * Implements the part of the container that needs no key files: lifetime, token queries, the data
 * file, and the lists of handed-out keys and hashes. A new object is listed before its pointer
 * reaches the caller, and from then on the container owns it. DestroyKey and DestroyHash take it
 * off its list and release it; whatever is still listed is released with the container. Device
 * work goes through the token, so without one there is no device and the calls that need it fail.
 */
#include "ZUZudaRudiri/Container/CContainer.h"

#include <algorithm>
#include <cstring>

#include "CVCrypto/IHash.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Token/IToken.h"

namespace {

// The limit is inclusive: WriteData takes 2048 bytes and refuses 2049.
constexpr DWORD kMaxDataLen = 2048;

// Tells the caller whether p was listed, so that a Destroy call releases only what this container
// owns.
template <typename T>
bool Remove(std::vector<T*>& list, T* p) {
  const auto it = std::find(list.begin(), list.end(), p);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

// Compares addresses without dereferencing p, so a value that is no object at all can be tested.
template <typename T>
bool Listed(const std::vector<T*>& list, const void* p) {
  return std::find(list.begin(), list.end(), static_cast<const T*>(p)) != list.end();
}

}  // namespace

CContainer::CContainer(IToken* pToken) : CContainerBase(pToken) {}

// Pointers the caller still holds to listed keys or hashes are dead after this.
CContainer::~CContainer() {
  for (IKey* pKey : m_keys) pKey->Release();
  for (IHash* pHash : m_hashes) pHash->Release();
  m_keys.clear();
  m_hashes.clear();
}

void CContainer::Release() { delete this; }

IToken* CContainer::GetToken() { return m_pToken; }

// A container without a token counts as removed.
BOOL CContainer::IsDeviceRemoved() { return m_pToken ? m_pToken->IsRemoved() : TRUE; }

IDevice* CContainer::__Device() { return m_pToken ? m_pToken->GetDevice() : nullptr; }

CVRV CContainer::GetContainerInfo(ContainerRecord* pRecord) {
  if (pRecord == nullptr) return CVR_INVALID_PARAMETER;
  std::memcpy(pRecord, &m_record, sizeof(m_record));
  return CVR_OK;
}

CVRV CContainer::GetFlags(DWORD* pdwFlags) {
  if (pdwFlags == nullptr) return CVR_INVALID_PARAMETER;
  *pdwFlags = m_dwFlags;
  return CVR_OK;
}

CVRV CContainer::ReLogin(DWORD dwForce) { return m_pToken ? m_pToken->ReLogin(dwForce) : CVR_OK; }

CVRV CContainer::WriteData(const BYTE* pbData, DWORD* pdwLen) {
  // The index is added to the file id base below, so one without a record would name a foreign
  // file.
  if (m_bIndex >= CV_CONTAINER_RECORD_COUNT) return CVR_NO_CONTAINER_RECORD;
  if (pbData == nullptr || pdwLen == nullptr || *pdwLen == 0 || *pdwLen > kMaxDataLen) return CVR_DATA_INVALID;
  if (m_record.bDataFile != 1) return CVR_DATA_FILE_ABSENT;
  IDevice* pDevice = __Device();
  if (pDevice == nullptr) return CVR_NO_DEVICE;
  // The bytes go out as given, with no length added. ExportCert reads this file as a two-byte
  // length and its bytes, so the caller's data must already begin with that length.
  return pDevice->WriteFile(static_cast<WORD>(FID_CONTDATA_BASE + m_bIndex), 0, pbData, *pdwLen, CV_FILE_MODE_PLAIN);
}

// ---- Handed-out objects ---------------------------------------------------------------------------

void CContainer::__Hand(IKey* pKey, IKey** ppKey) {
  m_keys.push_back(pKey);
  *ppKey = pKey;
}

CVRV CContainer::DuplicateKey(IKey* pKey, IKey** ppKey) {
  if (pKey == nullptr || ppKey == nullptr) return CVR_INVALID_PARAMETER;
  *ppKey = nullptr;
  IKey* pCopy = nullptr;
  const CVRV rv = pKey->Duplicate(&pCopy);
  if (rv != CVR_OK) return rv;
  // A null entry must not enter the list, because the destructor calls Release on each one.
  if (pCopy == nullptr) return CVR_NO_MEMORY;
  __Hand(pCopy, ppKey);
  return CVR_OK;
}

CVRV CContainer::DestroyKey(IKey* pKey) {
  // Delisting comes first, so the destructor cannot release the key again; null or unlisted
  // pointers still give CVR_OK.
  if (pKey != nullptr && Remove(m_keys, pKey)) pKey->Release();
  return CVR_OK;
}

CVRV CContainer::CreateHash(DWORD* pdwAlgID, IKey* /*pKey*/, IHash** ppHash) {
  if (ppHash == nullptr) return CVR_INVALID_PARAMETER;
  *ppHash = nullptr;
  IDevice* pDevice = __Device();
  if (pDevice == nullptr || pdwAlgID == nullptr) return CVR_INVALID_PARAMETER;
  // A numeric range test, both ends included.
  if (*pdwAlgID < CV_ALGID_MD5 || *pdwAlgID > CV_ALGID_SHA256) return CVR_ALG_NOT_SUPPORTED;
  const stdAlgID algID = *pdwAlgID;
  IHash* pHash = nullptr;
  const CVRV rv = IHash::CreateIHash(pDevice, &algID, &pHash);
  if (rv != CVR_OK) return rv;
  m_hashes.push_back(pHash);
  *ppHash = pHash;
  return CVR_OK;
}

CVRV CContainer::DuplicateHash(IHash* pHash, IHash** ppHash) {
  if (pHash == nullptr || ppHash == nullptr) return CVR_INVALID_PARAMETER;
  *ppHash = nullptr;
  IHash* pCopy = nullptr;
  const CVRV rv = pHash->Duplicate(&pCopy);
  if (rv != CVR_OK) return rv;
  if (pCopy == nullptr) return CVR_NO_MEMORY;
  m_hashes.push_back(pCopy);
  *ppHash = pCopy;
  return CVR_OK;
}

CVRV CContainer::DestroyHash(IHash* pHash) {
  if (pHash != nullptr && Remove(m_hashes, pHash)) pHash->Release();
  return CVR_OK;
}

CVRV CContainer::CheckHandle(void** ppHandle, DWORD* pdwType) {
  if (ppHandle == nullptr || pdwType == nullptr) return CVR_INVALID_PARAMETER;
  switch (*pdwType) {
    case CV_HANDLE_HASH:
      return Listed(m_hashes, *ppHandle) ? CVR_OK : CVR_INVALID_HANDLE;
    case CV_HANDLE_KEY:
      return Listed(m_keys, *ppHandle) ? CVR_OK : CVR_INVALID_HANDLE;
    // An unknown type is a parameter error, unlike an unlisted pointer of a known type.
    default:
      return CVR_INVALID_PARAMETER;
  }
}
