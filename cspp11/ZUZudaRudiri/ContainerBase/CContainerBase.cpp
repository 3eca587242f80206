/*
 * Creates and opens key containers and prepares their objects from the token's container file.
 * Creation and opening by name search one snapshot of that file, then hand the record they found
 * to InitContainer, so the card is not asked for it twice. InitContainer branches on the acquire
 * mode and fills m_dwFlags, m_bIndex and, for a container with a record, m_record. A new container
 * gets its card files first and its record second, and the files are removed again if the record
 * cannot be written. The caller's output pointer is set only after preparation has succeeded.
 */
#include "ZUZudaRudiri/ContainerBase/CContainerBase.h"

#include <cstring>
#include <new>

#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/Container/CContainer.h"
#include "ZUZudaRudiri/Container/CContainerNoDevice.h"
#include "ZUZudaRudiri/Token/IToken.h"

namespace {

// Card status 6A 84, which InitContainer turns into CVR_CONTAINER_FULL when the key files cannot
// be made.
constexpr CVRV kSwNoRoom = CVR_CARD_STATUS(0x6A, 0x84);

bool EmptyName(const char* szName) { return szName == nullptr || szName[0] == '\0'; }
// Dereferences without a test, so callers check pdwFlags for null first.
DWORD Mode(const DWORD* pdwFlags) { return *pdwFlags & CV_CRYPT_MODE_MASK; }

}  // namespace

CContainerBase::CContainerBase(IToken* pToken)
    : m_dwFlags(0),
      m_pToken(pToken),
      m_record(),
      m_bIndex(CV_CONTAINER_NO_INDEX),
      m_szNames(),
      m_dwNameCount(0),
      m_dwEnumContainers(0),
      m_dwEnumAlgs(0),
      m_dwEnumAlgsEx(0) {
  // This reference keeps the token usable for the object's lifetime; the destructor gives it back.
  if (m_pToken) m_pToken->AddRef();
}

CContainerBase::~CContainerBase() {
  if (m_pToken) m_pToken->Release();
  m_pToken = nullptr;
}

CVRV CContainerBase::CreateContainer(IToken* pToken, const char* szName, DWORD* pdwFlags, IContainer** ppContainer) {
  if (pToken == nullptr || EmptyName(szName) || pdwFlags == nullptr || ppContainer == nullptr)
    return CVR_INVALID_PARAMETER;
  *ppContainer = nullptr;
  if (Mode(pdwFlags) != CV_CRYPT_NEWKEYSET) return CVR_INVALID_PARAMETER;
  IDevice* pDevice = pToken->GetDevice();
  if (pDevice == nullptr) return CVR_INVALID_PARAMETER;
  // One read of the file answers the search for the name, the search for a free record and the
  // record's check.
  ContainerFile file;
  DWORD dwRecords = 0;
  CVRV rv = IContainer::ReadContainerFile(pDevice, &file, &dwRecords);
  BYTE bIndex = CV_CONTAINER_NO_INDEX;
  if (rv == CVR_OK) {
    // The whole file is searched for the name before a free record is chosen, because a match may
    // lie behind a free record. The prefix rule applies: with "ABC" on the card, creating "AB" is
    // refused.
    for (DWORD i = 0; i < dwRecords; ++i)
      if (ContainerNameMatches(file.records[i], szName)) return CVR_CONTAINER_EXISTS;
    // The lowest free record wins; bIndex leaving CV_CONTAINER_NO_INDEX ends the loop.
    for (DWORD i = 0; i < dwRecords && bIndex == CV_CONTAINER_NO_INDEX; ++i)
      if (ContainerRecordIsFree(file.records[i])) bIndex = static_cast<BYTE>(i);
    if (bIndex == CV_CONTAINER_NO_INDEX) return CVR_CONTAINER_FULL;
  } else {
    // A failed search counts as not found; the search for a free record then answers.
    rv = IContainer::GetFreeIndex(pToken, &bIndex);
    if (rv != CVR_OK) return rv;
  }
  CContainer* pContainer = new (std::nothrow) CContainer(pToken);
  if (pContainer == nullptr) return CVR_NO_MEMORY;
  // After a failed file read dwRecords is 0 and the snapshot holds nothing usable, so null is
  // passed and InitContainer reads the record itself.
  rv = pContainer->InitContainer(pdwFlags, szName, &bIndex, dwRecords ? &file.records[bIndex] : nullptr);
  if (rv != CVR_OK) {
    // The caller gets InitContainer's code, and *ppContainer is still null from the start.
    pContainer->Release();
    return rv;
  }
  *ppContainer = pContainer;
  return CVR_OK;
}

CVRV CContainerBase::OpenContainer(IToken* pToken, const char* szName, DWORD* pdwFlags, IContainer** ppContainer) {
  if (pdwFlags == nullptr || ppContainer == nullptr) return CVR_INVALID_PARAMETER;
  *ppContainer = nullptr;
  // Without a token just one combination is valid, a verification context with no name; anything
  // else releases the new object and fails.
  if (pToken == nullptr) {
    CContainerNoDevice* pNoDevice = new (std::nothrow) CContainerNoDevice(*pdwFlags);
    if (pNoDevice == nullptr) return CVR_NO_MEMORY;
    if (Mode(pdwFlags) != CV_CRYPT_VERIFYCONTEXT || szName != nullptr) {
      pNoDevice->Release();
      return CVR_INVALID_PARAMETER;
    }
    *ppContainer = pNoDevice;
    return CVR_OK;
  }
  BYTE bIndex = CV_CONTAINER_NO_INDEX;
  // Declared outside the branch because pKnown points into it and must stay valid until
  // InitContainer has copied the record.
  ContainerFile file;
  const ContainerRecord* pKnown = nullptr;
  if (Mode(pdwFlags) == 0) {
    if (EmptyName(szName)) return CVR_INVALID_PARAMETER;
    IDevice* pDevice = pToken->GetDevice();
    if (pDevice == nullptr) return CVR_INVALID_PARAMETER;
    // The file read for the search holds the record as well.
    DWORD dwRecords = 0;
    const CVRV rv = IContainer::ReadContainerFile(pDevice, &file, &dwRecords);
    if (rv != CVR_OK) return rv;
    // The first matching record wins, so with "ABC" in record 0 and "AB" in record 1, opening "AB"
    // gives record 0.
    for (DWORD i = 0; i < dwRecords && pKnown == nullptr; ++i) {
      if (ContainerNameMatches(file.records[i], szName)) {
        bIndex = static_cast<BYTE>(i);
        pKnown = &file.records[i];
      }
    }
    if (pKnown == nullptr) return CVR_CONTAINER_NOT_FOUND;
  } else if (Mode(pdwFlags) != CV_CRYPT_VERIFYCONTEXT || szName != nullptr) {
    return CVR_INVALID_PARAMETER;
  }
  CContainer* pContainer = new (std::nothrow) CContainer(pToken);
  if (pContainer == nullptr) return CVR_NO_MEMORY;
  // A verification context arrives here with CV_CONTAINER_NO_INDEX and a null pKnown, which is
  // what its case in InitContainer expects.
  const CVRV rv = pContainer->InitContainer(pdwFlags, szName, &bIndex, pKnown);
  if (rv != CVR_OK) {
    pContainer->Release();
    return rv;
  }
  *ppContainer = pContainer;
  return CVR_OK;
}

CVRV CContainerBase::InitContainer(DWORD* pdwFlags, const char* szName, BYTE* pbIndex, const ContainerRecord* pKnown) {
  if (pdwFlags == nullptr || pbIndex == nullptr) return CVR_INVALID_PARAMETER;
  // Flags and index are stored before the checks, so they are set even when this fails; the
  // callers above then release the object.
  m_dwFlags = *pdwFlags;
  m_bIndex = *pbIndex;
  IDevice* pDevice = m_pToken ? m_pToken->GetDevice() : nullptr;
  switch (Mode(pdwFlags)) {
    case CV_CRYPT_NEWKEYSET: {
      // The range test also catches CV_CONTAINER_NO_INDEX (0xFF), which lies above the last index,
      // 5.
      if (EmptyName(szName) || m_bIndex >= CV_CONTAINER_RECORD_COUNT || pDevice == nullptr)
        return CVR_INVALID_PARAMETER;
      // The record is checked before any file is made or deleted: creating the files of a taken
      // record would zero another container's public keys and delete its certificates.
      ContainerRecord current;
      CVRV rv = CVR_OK;
      if (pKnown)
        std::memcpy(&current, pKnown, sizeof(current));
      else
        rv = IContainer::ReadContainerRecord(pDevice, m_bIndex, &current);
      if (rv != CVR_OK) return rv;
      if (current.bState != CV_CONTAINER_STATE_FREE || current.name[0] != '\0') return CVR_INVALID_PARAMETER;
      rv = pDevice->CreateContainerFiles(m_bIndex, 1);
      if (rv == kSwNoRoom) return CVR_CONTAINER_FULL;
      if (rv != CVR_OK) return rv;
      // Zeroing first pads the name with NULs. A name of 64 characters or more fills the field and
      // leaves no terminator.
      std::memset(&m_record, 0, sizeof(m_record));
      m_record.bState = CV_CONTAINER_STATE_CREATED;
      std::memcpy(m_record.name, szName, strnlen(szName, CV_CONTAINER_RECORD_NAME_LEN));
      m_record.bKeyFamily = CV_CONTAINER_FAMILY_PROVIDER;
      rv = WriteContainerRecord(&m_record);
      // Without its record the container could not be found again, so the new files are taken
      // back. The write's error is returned, not the deletion's result.
      if (rv != CVR_OK) pDevice->DeleteContainerFiles(m_bIndex);
      return rv;
    }
    case CV_CRYPT_VERIFYCONTEXT:
      if (szName != nullptr || m_bIndex != CV_CONTAINER_NO_INDEX) return CVR_INVALID_PARAMETER;
      return CVR_OK;
    case 0: {
      if (EmptyName(szName) || m_bIndex >= CV_CONTAINER_RECORD_COUNT || pDevice == nullptr)
        return CVR_INVALID_PARAMETER;
      CVRV rv = CVR_OK;
      if (pKnown)
        std::memcpy(&m_record, pKnown, sizeof(m_record));
      else
        rv = IContainer::ReadContainerRecord(pDevice, m_bIndex, &m_record);
      if (rv != CVR_OK) return rv;
      // Guards the index: a record read here by number must still carry the name that was asked
      // for.
      if (!ContainerNameMatches(m_record, szName)) return CVR_INVALID_PARAMETER;
      return CVR_OK;
    }
    default:
      return CVR_INVALID_PARAMETER;
  }
}

CVRV CContainerBase::WriteContainerRecord(const ContainerRecord* pRecord) {
  IDevice* pDevice = m_pToken ? m_pToken->GetDevice() : nullptr;
  if (pDevice == nullptr) return CVR_NO_DEVICE;
  // A verification context has index 0xFF, which the static function rejects, so nothing is
  // written for it.
  return IContainer::WriteContainerRecord(pDevice, m_bIndex, pRecord);
}
