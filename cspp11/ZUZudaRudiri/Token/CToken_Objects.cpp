// The token's PKCS#11 objects and the change stamp that tells every process when to reload them.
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

}  // namespace

void SetTokenPkcs11Layer(ITokenPkcs11Layer* pLayer) { Layer() = pLayer; }
ITokenPkcs11Layer* GetTokenPkcs11Layer() { return Layer(); }

CVRV CToken::LoadObjects() {
  // The objects that were listed stay alive: sessions may still hold handles on them.
  m_lstObject.clear();
  ITokenPkcs11Layer* pLayer = GetTokenPkcs11Layer();
  return pLayer ? pLayer->LoadObjects(this, &m_lstObject) : CVR_OK;
}

std::list<IObject*>& CToken::GetObjectList(DWORD dwRefresh) {
  if (dwRefresh == 0 || m_dwSerialLen == 0) return m_lstObject;
  CPKCSObjectChangeEventShareMemory* pBlock = CPKCSObjectChangeEventShareMemory::GetInstance();
  const bool bLocked = pBlock->Lock() == CVR_OK;
  uint32_t dwStamp = 0;
  if (pBlock->GetChangeStamp(m_szSerial, &dwStamp)) {
    if (dwStamp != m_dwChangeStamp) {
      LoadObjects();
      m_dwChangeStamp = dwStamp;
    }
  } else if (m_dwChangeStamp == 0) {
    // No stamp to compare with and never loaded: load now and publish a stamp for the others.
    LoadObjects();
    m_dwChangeStamp = GetTickCount();
    pBlock->SetChangeStamp(m_szSerial, m_dwChangeStamp);
  }
  if (bLocked) pBlock->Unlock();
  return m_lstObject;
}

void CToken::AddObject(IObject* pObject) {
  if (pObject == nullptr) return;
  m_lstObject.push_back(pObject);
  NotifyObjectChanged();
}

void CToken::DeleteObject(IObject* pObject) {
  ITokenPkcs11Layer* pLayer = GetTokenPkcs11Layer();
  if (pObject == nullptr || pLayer == nullptr) return;
  bool bListed = false;
  for (auto it = m_lstObject.begin(); it != m_lstObject.end(); ++it) {
    if (*it == pObject) {
      m_lstObject.erase(it);
      bListed = true;
      break;
    }
  }
  if (!bListed) return;
  char label[kLabelBuffer] = {};
  pLayer->GetObjectLabel(pObject, label, sizeof(label));
  pLayer->DestroyObject(pObject, TRUE);
  if (std::strcmp(label, kContainerLabel) == 0) LoadObjects();
  NotifyObjectChanged();
}

void CToken::ClearObjects() {
  ITokenPkcs11Layer* pLayer = GetTokenPkcs11Layer();
  for (IObject* pObject : m_lstObject)
    if (pLayer) pLayer->DestroyObject(pObject, FALSE);
  m_lstObject.clear();
  NotifyObjectChanged();
}

void CToken::NotifyObjectChanged() {
  m_dwChangeStamp = GetTickCount();
  if (m_dwSerialLen) CPKCSObjectChangeEventShareMemory::GetInstance()->SetChangeStamp(m_szSerial, m_dwChangeStamp);
}
