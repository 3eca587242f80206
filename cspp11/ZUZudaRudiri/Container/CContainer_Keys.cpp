// The container's key pairs on the card, its session keys and temporary public keys.
#include <cstring>

#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/Container/CContainer.h"
#include "ZUZudaRudiri/KeySession/IKey.h"

namespace {

// Needed before __KeyOfSpec, which maps every value except 2 to key 0: a KeySpec of 5 would
// otherwise pass as the exchange key.
bool IsKeySpec(const DWORD* pdwKeySpec) {
  return pdwKeySpec != nullptr && (*pdwKeySpec == CV_KEYSPEC_EXCHANGE || *pdwKeySpec == CV_KEYSPEC_SIGNATURE);
}
// Both halves must be flagged; GetUserKey compares for equality, so a record with only the public
// bit is refused.
constexpr BYTE kKeyPairComplete = CV_CONTAINER_KEY_PUBLIC | CV_CONTAINER_KEY_PRIVATE;

// Releases a key object unless it was handed out.
class CKeyHolder {
 public:
  CKeyHolder() = default;
  // Covers the early returns: a key whose generation, import or record write failed is released
  // here.
  ~CKeyHolder() {
    if (m_pKey) m_pKey->Release();
  }
  // Two holders of one pointer would release it twice.
  CKeyHolder(const CKeyHolder&) = delete;
  CKeyHolder& operator=(const CKeyHolder&) = delete;
  // Meant for one creation per holder, since a pointer already held would be overwritten without a
  // release.
  IKey** Out() { return &m_pKey; }
  IKey* operator->() const { return m_pKey; }
  // Clears the member so that the destructor leaves the key to its new owner, the container's
  // list.
  IKey* Take() {
    IKey* p = m_pKey;
    m_pKey = nullptr;
    return p;
  }

 private:
  IKey* m_pKey = nullptr;
};

}  // namespace

// Edits a copy and adopts it only once the card has accepted it, so after a failed write m_record
// still holds its previous contents.
CVRV CContainer::__WriteKeyRecord(DWORD k, stdAlgID algID, bool bSetUsage) {
  ContainerRecord record;
  std::memcpy(&record, &m_record, sizeof(record));
  // ImportKeyPair asks for this; GenKeyPair leaves the usage byte as it was.
  if (bSetUsage) record.bUsage[k] = 1;
  record.bKeyFlags[k] = kKeyPairComplete;
  // GetUserKey turns this card code back into the algorithm id when it rebuilds the key object.
  record.bCardAlg[k] = AlgIdToCardAlg(&algID);
  ContainerKeyInfo& info = record.keyInfo[k];
  info.bEncrypt = info.bDecrypt = info.bSign = info.bVerify = 1;
  const CVRV rv = WriteContainerRecord(&record);
  if (rv == CVR_OK) std::memcpy(&m_record, &record, sizeof(record));
  return rv;
}

CVRV CContainer::GenKeyPair(DWORD* pdwAlgID, DWORD* pdwKeySpec, IKey** ppKey) {
  if (ppKey == nullptr || pdwAlgID == nullptr) return CVR_INVALID_PARAMETER;
  *ppKey = nullptr;
  if (!IsKeySpec(pdwKeySpec)) return CVR_INVALID_PARAMETER;
  // The index becomes the key's file ids and the record's offset.
  if (m_bIndex >= CV_CONTAINER_RECORD_COUNT) return CVR_NO_CONTAINER_RECORD;
  // Only an RSA pair lives in the key files; another key would leave a record that names a pair
  // the card does not hold.
  if (!StdAlgIsRsaPair(*pdwAlgID)) return CVR_ALG_NOT_SUPPORTED;
  IDevice* pDevice = __Device();
  if (pDevice == nullptr) return CVR_NO_DEVICE;
  const DWORD k = __KeyOfSpec(*pdwKeySpec);
  CKeyHolder key;
  // The container index and k together select the key: KeySpec 2 gives k = 1, KeySpec 1 gives k =
  // 0.
  CVRV rv = IKey::CreateIKey(pDevice, *pdwAlgID, m_bIndex, static_cast<WORD>(k), *pdwKeySpec, key.Out());
  if (rv != CVR_OK) return rv;
  rv = key->GenKey(nullptr);
  if (rv != CVR_OK) return rv;
  // Written only after the pair exists, so a failed generation cannot leave a record that
  // announces a new pair.
  rv = __WriteKeyRecord(k, *pdwAlgID, false);
  if (rv != CVR_OK) return rv;
  __Hand(key.Take(), ppKey);
  return CVR_OK;
}

CVRV CContainer::GetUserKey(DWORD* pdwKeySpec, IKey** ppKey) {
  if (ppKey == nullptr) return CVR_INVALID_PARAMETER;
  *ppKey = nullptr;
  if (!IsKeySpec(pdwKeySpec)) return CVR_INVALID_PARAMETER;
  if (m_bIndex >= CV_CONTAINER_RECORD_COUNT) return CVR_NO_CONTAINER_RECORD;
  const DWORD k = __KeyOfSpec(*pdwKeySpec);
  if (m_record.bKeyFlags[k] != kKeyPairComplete) return CVR_NO_USER_KEY;
  IDevice* pDevice = __Device();
  if (pDevice == nullptr) return CVR_NO_DEVICE;
  // The algorithm comes from the record, as the caller supplies only the KeySpec.
  const stdAlgID algID = CardAlgToAlgId(&m_record.bCardAlg[k]);
  CKeyHolder key;
  const CVRV rv = IKey::CreateIKey(pDevice, algID, m_bIndex, static_cast<WORD>(k), *pdwKeySpec, key.Out());
  if (rv != CVR_OK) return rv;
  __Hand(key.Take(), ppKey);
  return CVR_OK;
}

CVRV CContainer::ImportKeyPair(DWORD* pdwAlgID, DWORD* pdwKeySpec, const BYTE* pbPriFile, DWORD dwPriLen,
                               const BYTE* pbPubFile, DWORD dwPubLen, IKey** ppKey) {
  if (ppKey == nullptr || pdwAlgID == nullptr) return CVR_INVALID_PARAMETER;
  *ppKey = nullptr;
  // A bad KeySpec is answered with CVR_NOT_SUPPORTED here, while GenKeyPair and GetUserKey return
  // CVR_INVALID_PARAMETER.
  if (!IsKeySpec(pdwKeySpec)) return CVR_NOT_SUPPORTED;
  if (m_bIndex >= CV_CONTAINER_RECORD_COUNT) return CVR_NO_CONTAINER_RECORD;
  if (!StdAlgIsRsaPair(*pdwAlgID)) return CVR_ALG_NOT_SUPPORTED;
  if (pbPriFile == nullptr || pbPubFile == nullptr || dwPriLen == 0 || dwPubLen == 0) return CVR_INVALID_PARAMETER;
  IDevice* pDevice = __Device();
  if (pDevice == nullptr) return CVR_NO_DEVICE;
  const DWORD k = __KeyOfSpec(*pdwKeySpec);
  // Each container has two consecutive ids per base, one for each k. For index 3 the exchange key
  // is at base + 6 and the signature key at base + 7.
  CVRV rv = pDevice->WriteFile(static_cast<WORD>(FID_PUBKEY_BASE + 2 * m_bIndex + k), 0, pbPubFile, dwPubLen,
                               CV_FILE_MODE_PLAIN);
  if (rv != CVR_OK) return rv;
  // The private half is written with CV_FILE_MODE_SM, unlike the public half, which goes out with
  // CV_FILE_MODE_PLAIN.
  rv = pDevice->WriteFile(static_cast<WORD>(FID_PRIKEY_BASE + 2 * m_bIndex + k), 0, pbPriFile, dwPriLen,
                          CV_FILE_MODE_SM);
  if (rv != CVR_OK) return rv;
  // Comes after both files, so an import that stops halfway does not mark the pair as complete.
  rv = __WriteKeyRecord(k, *pdwAlgID, true);
  if (rv != CVR_OK) return rv;
  // GetUserKey reads the flags and algorithm from m_record, so it works only after the record
  // update above. If it fails, the pair is already stored and only the key object is lacking.
  return GetUserKey(pdwKeySpec, ppKey);
}

// ---- Session keys and temporary public keys --------------------------------------------------------

CVRV CContainer::__NewSessionObject(stdAlgID algID, DWORD dwKeySpec, const char* szFailFormat, DWORD dwArg,
                                    IKey** ppKey) {
  CVRV rv = CVR_OK;
  if (StdAlgIsSessionKey(algID)) {
    // Session keys are made with index, key number and KeySpec all 0.
    rv = IKey::CreateIKey(__Device(), algID, 0, 0, 0, ppKey);
  } else if (StdAlgIsRsaPair(algID)) {
    // CV_KEY_NO_INDEX marks an RSA key without card files. __CheckCertKey compares the index with
    // the container's and therefore refuses certificates for such a key.
    rv = IKey::CreateIKey(__Device(), algID, CV_KEY_NO_INDEX, 0, dwKeySpec, ppKey);
  } else {
    rv = CVR_ALG_NOT_SUPPORTED;
  }
  // szFailFormat must take exactly three values in this order: algorithm, the caller's argument,
  // result.
  if (rv != CVR_OK) CVLOG_ERR(szFailFormat, algID, dwArg, rv);
  return rv;
}

CVRV CContainer::GenSessionKey(DWORD* pdwAlgID, DWORD* pdwFlags, IKey** ppKey) {
  // Null pointers are read as 0 so that the entry line can be logged before the parameters are
  // checked.
  const DWORD algID = pdwAlgID ? *pdwAlgID : 0, dwFlags = pdwFlags ? *pdwFlags : 0;
  CVRV rv = CVR_OK;
  CVLOG_DBG("Enter CContainer::GenSessionKey(algID=0x%08x, dwFlags=0x%08x)", algID, dwFlags);
  // The device is tested here because __NewSessionObject passes __Device() on without a check of
  // its own.
  if (ppKey == nullptr || pdwAlgID == nullptr || __Device() == nullptr) {
    rv = CVR_INVALID_PARAMETER;
  } else {
    *ppKey = nullptr;
    CKeyHolder key;
    rv = __NewSessionObject(algID, 0, "pIKey->CreateIKey failed. algID=0x%08x, dwFlags=0x%08x, rv=0x%08x.", dwFlags,
                            key.Out());
    if (rv == CVR_OK) {
      rv = key->GenKey(&dwFlags);
      if (rv != CVR_OK)
        CVLOG_ERR("pIKey->GenKey failed. algID=0x%08x, dwFlags=0x%08x, rv=0x%08x.", algID, dwFlags, rv);
      else
        __Hand(key.Take(), ppKey);
    }
  }
  // Reached on success and failure alike; an early return above would lose the exit line.
  CVLOG_DBG("Exit CContainer::GenSessionKey(rv = 0x%08x)", rv);
  return rv;
}

CVRV CContainer::ImportSessionKey(DWORD* pdwAlgID, DWORD* pdwFlags, const BYTE* pbBlob, DWORD dwBlobLen, IKey** ppKey) {
  const DWORD algID = pdwAlgID ? *pdwAlgID : 0, dwFlags = pdwFlags ? *pdwFlags : 0;
  CVRV rv = CVR_OK;
  CVLOG_DBG("Enter CContainer::ImportSessionKey(algID=0x%08x, dwFlags=0x%08x)", algID, dwFlags);
  if (ppKey == nullptr || pdwAlgID == nullptr || __Device() == nullptr) {
    rv = CVR_INVALID_PARAMETER;
  } else {
    *ppKey = nullptr;
    CKeyHolder key;
    rv = __NewSessionObject(algID, 0, "IKey::CreateIKey. algID=0x%08x, dwFlags=0x%08x, rv=0x%08x.", dwFlags, key.Out());
    if (rv == CVR_OK) {
      // A session key takes its plain key bytes; an RSA key without files only a public key.
      const uint32_t type = STD_KEY_TYPE_PUB;
      // The length and flags are passed by address, pointing at this call's own copies.
      rv = key->Import(&type, pbBlob, &dwBlobLen, &dwFlags);
      if (rv != CVR_OK)
        CVLOG_ERR("pIKey->Import failed. algID=0x%08x, dwFlags=0x%08x, rv=0x%08x.", algID, dwFlags, rv);
      else
        __Hand(key.Take(), ppKey);
    }
  }
  CVLOG_DBG("Exit CContainer::ImportSessionKey(rv = 0x%08x)", rv);
  return rv;
}

CVRV CContainer::ImportTmpPubKey(DWORD* pdwAlgID, DWORD* pdwKeySpec, const BYTE* pbBlob, DWORD dwBlobLen,
                                 IKey** ppKey) {
  // A missing KeySpec is taken as 0 and is not tested with IsKeySpec, unlike in the calls that
  // work on the card's key files.
  const DWORD algID = pdwAlgID ? *pdwAlgID : 0, dwSpec = pdwKeySpec ? *pdwKeySpec : 0;
  CVRV rv = CVR_OK;
  CVLOG_DBG("Enter CContainer::ImportTmpPubKey(algID=0x%08x, dwSpec=0x%08x)", algID, dwSpec);
  if (ppKey == nullptr || pdwAlgID == nullptr || __Device() == nullptr) {
    rv = CVR_INVALID_PARAMETER;
  } else {
    *ppKey = nullptr;
    CKeyHolder key;
    rv = __NewSessionObject(algID, dwSpec, "IKey::CreateIKey. algID=0x%08x, dwSpec=0x%08x, rv=0x%08x.", dwSpec,
                            key.Out());
    if (rv == CVR_OK) {
      // The caller has no flags to give, so the public-key constant serves as both type and flags.
      const uint32_t type = STD_KEY_TYPE_PUB, flags = STD_KEY_TYPE_PUB;
      rv = key->Import(&type, pbBlob, &dwBlobLen, &flags);
      if (rv != CVR_OK)
        CVLOG_ERR("pIKey->Import failed. algID=0x%08x, dwSpec=0x%08x, rv=0x%08x.", algID, dwSpec, rv);
      else
        __Hand(key.Take(), ppKey);
    }
  }
  CVLOG_DBG("Exit CContainer::ImportTmpPubKey(rv = 0x%08x)", rv);
  return rv;
}
