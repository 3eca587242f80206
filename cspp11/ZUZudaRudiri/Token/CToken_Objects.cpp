// The token's PKCS#11 objects and the change stamp that tells every process when to reload them.
#include <algorithm>
#include <cstring>

#include "CVCache/CPKCSObjectChangeEventShareMemory.h"
#include "CVPlatform/WinBase.h"
#include "ZUZudaRudiri/Token/CToken.h"
#include "ZUZudaRudiri/Token/ITokenPkcs11Layer.h"

namespace {

constexpr char kContainerLabel[] = "CONTAINER";
constexpr DWORD kLabelBuffer = 65;

ITokenPkcs11Layer*& Layer() {
  static ITokenPkcs11Layer* s_pLayer = nullptr;
  return s_pLayer;
}

// A stamp for a change now: the tick count, moved on where it would equal the stamp it replaces or
// the one this list was built at (two changes within one millisecond stay two changes), never 0.
DWORD NextChangeStamp(DWORD dwRecord, DWORD dwOwn) {
  DWORD dwStamp = GetTickCount();
  while (dwStamp == 0 || dwStamp == dwRecord || dwStamp == dwOwn) ++dwStamp;
  return dwStamp;
}

}  // namespace

void SetTokenPkcs11Layer(ITokenPkcs11Layer* pLayer) { Layer() = pLayer; }
ITokenPkcs11Layer* GetTokenPkcs11Layer() { return Layer(); }

CVRV CToken::LoadObjects() {
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  // The objects that were listed are let go only after the new list stands; sessions that hold
  // them keep them (see the PKCS#11 layer's holds).
  std::list<IObject*> old;
  old.swap(m_lstObject);
  ITokenPkcs11Layer* pLayer = GetTokenPkcs11Layer();
  const CVRV rv = pLayer ? pLayer->LoadObjects(this, &m_lstObject) : CVR_OK;
  m_bObjectsLoaded = true;
  // A list that could not be built whole is built again at the next refresh.
  m_bObjectsStale = rv != CVR_OK;
  DropObjects(&old);
  return rv;
}

void CToken::DropObjects(std::list<IObject*>* pList) {
  ITokenPkcs11Layer* pLayer = GetTokenPkcs11Layer();
  if (pLayer)
    for (IObject* pObject : *pList) pLayer->DestroyObject(pObject, FALSE);
  pList->clear();
}

std::list<IObject*>& CToken::GetObjectList(DWORD dwRefresh) {
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  if (dwRefresh == 0) return m_lstObject;
  if (m_dwSerialLen == 0) {
    if (!m_bObjectsLoaded || m_bObjectsStale) LoadObjects();
    return m_lstObject;
  }
  CPKCSObjectChangeEventShareMemory* pBlock = CPKCSObjectChangeEventShareMemory::GetInstance();
  const bool bLocked = pBlock->Lock() == CVR_OK;
  uint32_t dwStamp = 0;
  if (pBlock->GetChangeStamp(m_szSerial, &dwStamp)) {
    if (dwStamp != m_dwChangeStamp || m_bObjectsStale || !m_bObjectsLoaded) {
      LoadObjects();
      m_dwChangeStamp = dwStamp;
    }
  } else if (!m_bObjectsLoaded || m_bObjectsStale) {
    // No stamp to compare with and no list from the card yet: load now and publish a stamp for
    // the others to compare with.
    LoadObjects();
    m_dwChangeStamp = NextChangeStamp(m_dwChangeStamp, m_dwChangeStamp);
    pBlock->SetChangeStamp(m_szSerial, m_dwChangeStamp);
  }
  if (bLocked) pBlock->Unlock();
  return m_lstObject;
}

void CToken::AddObject(IObject* pObject) {
  if (pObject == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  m_lstObject.push_back(pObject);
  NotifyObjectChanged();
}

void CToken::DeleteObject(IObject* pObject) {
  ITokenPkcs11Layer* pLayer = GetTokenPkcs11Layer();
  if (pObject == nullptr || pLayer == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  auto it = std::find(m_lstObject.begin(), m_lstObject.end(), pObject);
  if (it == m_lstObject.end()) return;
  char label[kLabelBuffer] = {};
  pLayer->GetObjectLabel(pObject, label, sizeof(label));
  m_lstObject.erase(it);
  // The object's Destroy leaves its storage removal's result as the last error; it is kept over
  // the reload and the change notice for the caller (DeleteObject returns nothing).
  SetLastError(ERROR_SUCCESS);
  pLayer->DestroyObject(pObject, TRUE);
  const DWORD dwDestroy = GetLastError();
  // The card kept the object's storage: the list is built again at the next refresh, so that the
  // object is listed (and can be destroyed) again.
  if (dwDestroy != ERROR_SUCCESS) m_bObjectsStale = true;
  if (std::strcmp(label, kContainerLabel) == 0) LoadObjects();
  NotifyObjectChanged();
  SetLastError(dwDestroy);
}

void CToken::ClearObjects() {
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  DropObjects(&m_lstObject);
  NotifyObjectChanged();
}

void CToken::NotifyObjectChanged() {
  std::lock_guard<std::recursive_mutex> guard(m_cs);
  if (m_dwSerialLen == 0) {
    m_dwChangeStamp = NextChangeStamp(m_dwChangeStamp, m_dwChangeStamp);
    return;
  }
  CPKCSObjectChangeEventShareMemory* pBlock = CPKCSObjectChangeEventShareMemory::GetInstance();
  const bool bLocked = pBlock->Lock() == CVR_OK;
  uint32_t dwRecord = 0;
  const bool bRecord = pBlock->GetChangeStamp(m_szSerial, &dwRecord) != FALSE;
  // Another process changed the objects since this list was built: its change must not be hidden
  // by the new stamp, so the list is built again at the next refresh.
  if (bRecord && dwRecord != m_dwChangeStamp) m_bObjectsStale = true;
  m_dwChangeStamp = NextChangeStamp(bRecord ? dwRecord : m_dwChangeStamp, m_dwChangeStamp);
  pBlock->SetChangeStamp(m_szSerial, m_dwChangeStamp);
  if (bLocked) pBlock->Unlock();
}
