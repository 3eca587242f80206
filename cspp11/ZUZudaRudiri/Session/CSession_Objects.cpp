// Object creation, copying, destruction, search and attribute access of a session.
//
// Token objects are used under the token's object lock (CTokenObjectLock): a reload of the token's
// objects never runs while a session walks the list or uses a listed object. The search keeps the
// handles of its results with a hold on each token object (AcquireTokenObject) and checks each
// handle again when it hands it out.
#include <algorithm>
#include <cstring>
#include <vector>

#include "CVCommon/CVLog.h"
#include "CVPlatform/WinBase.h"
#include "ZUZudaRudiri/Object/CAttributeMap.h"
#include "ZUZudaRudiri/Object/CObject.h"
#include "ZUZudaRudiri/Object/IObject.h"
#include "ZUZudaRudiri/Object/TokenObjectLoader.h"
#include "ZUZudaRudiri/Session/CSession.h"
#include "ZUZudaRudiri/Token/IToken.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"
#include "ZUZudaRudiri/TokenMgr/ITokenMgr.h"

namespace {

// A one-byte attribute of an object; a failed read counts as false.
CK_BBOOL ReadObjectBool(IObject* pObject, CK_ATTRIBUTE_TYPE type) {
  CK_BBOOL b = CK_FALSE;
  CK_ATTRIBUTE attr = {type, &b, sizeof(b)};
  const CK_ULONG ulOne = 1;
  if (pObject->GetAttributeValue(&attr, &ulOne) != CKR_OK) return CK_FALSE;
  return b ? CK_TRUE : CK_FALSE;
}

// The object's class; a failed read leaves CKO_DATA.
CK_OBJECT_CLASS ReadObjectClass(IObject* pObject) {
  CK_OBJECT_CLASS ulClass = CKO_DATA;
  CK_ATTRIBUTE attr = {CKA_CLASS, &ulClass, sizeof(ulClass)};
  const CK_ULONG ulOne = 1;
  if (pObject->GetAttributeValue(&attr, &ulOne) != CKR_OK) return CKO_DATA;
  return ulClass;
}

// A one-byte attribute of a template as the object classes read it; absent (or unreadable) keeps
// the default.
CK_BBOOL ReadTemplateBool(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type, CK_BBOOL bDefault) {
  CK_BBOOL b = bDefault;
  if (map.GetValue(&type, &b, sizeof(b)) != CKR_OK) return bDefault;
  return b ? CK_TRUE : CK_FALSE;
}

// The checks of a template that come before its values are taken: the map's and the class's
// validation in the mode, which write nothing.
CK_RV ValidateTemplate(IObject* pObject, CK_ULONG ulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  CK_RV rv = CheckTemplateWithMap(pTemplate, pulCount, false);
  if (rv != CKR_OK) return rv;
  QPD310::CObject* pBase = dynamic_cast<QPD310::CObject*>(pObject);
  return pBase ? pBase->IsValidateAttribute(&ulMode, pTemplate, pulCount) : CKR_OK;
}

// Gives up an object that was made but not placed: a token object that already wrote itself to
// the card removes that storage again.
void DiscardNewObject(IObject* pObject) {
  if (!ReadObjectBool(pObject, CKA_TOKEN)) {
    delete pObject;
    return;
  }
  SetLastError(ERROR_SUCCESS);
  pObject->Destroy();
  const DWORD dwDestroy = GetLastError();
  if (dwDestroy != ERROR_SUCCESS)
    CVLOG_ERR("CSession: removing a refused object from the card failed. rv = 0x%08x", dwDestroy);
}

}  // namespace

bool CSession::__IsSessionObject(IObject* pObject) const {
  return std::find(m_lstSessionObject.begin(), m_lstSessionObject.end(), pObject) != m_lstSessionObject.end();
}

bool CSession::__IsInTokenList(IObject* pObject) {
  if (m_pIToken == nullptr) return false;
  std::list<IObject*>& list = m_pIToken->GetObjectList(0);
  return std::find(list.begin(), list.end(), pObject) != list.end();
}

CK_RV CSession::_IsMatchValuesAndSessionState(CK_BBOOL bToken, CK_BBOOL bPrivate) {
  if (bToken && __IsReadOnlyState()) return CKR_SESSION_READ_ONLY;
  if (bPrivate && !__IsUserState()) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

CK_RV CSession::_IsMatchObjectAndSessionState(IObject* pObject) {
  if (pObject == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  return _IsMatchValuesAndSessionState(ReadObjectBool(pObject, CKA_TOKEN), ReadObjectBool(pObject, CKA_PRIVATE));
}

CK_RV CSession::CheckObjectAccess(IObject* pObject) {
  if (pObject == nullptr) return CKR_ARGUMENTS_BAD;
  // A listed object is looked up and read under the lock that keeps a reload from freeing it.
  CTokenObjectLock lock(m_pIToken);
  if (!__IsSessionObject(pObject) && !__IsInTokenList(pObject)) return CKR_OBJECT_HANDLE_INVALID;
  // Private objects exist for the user alone, whichever way they are reached.
  if (!__IsUserState() && ReadObjectBool(pObject, CKA_PRIVATE)) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

CK_RV CSession::__CheckTokenWrite(IObject* pObject) {
  if (__IsReadOnlyState() && !__IsSessionObject(pObject)) return CKR_SESSION_READ_ONLY;
  return CKR_OK;
}

void CSession::__Place(IObject* pObject) {
  if (ReadObjectBool(pObject, CKA_TOKEN)) {
    CTokenObjectLock lock(m_pIToken);
    m_pIToken->AddObject(pObject);
  } else {
    m_lstSessionObject.push_back(pObject);
  }
}

CK_RV CSession::__PlaceNewObject(IObject* pObject, CK_OBJECT_HANDLE* phObject) {
  const CK_RV rv = _IsMatchObjectAndSessionState(pObject);
  if (rv != CKR_OK) {
    CVLOG_ERR("_IsMatchObjectAndSessionState failed.rv = 0x%08x", rv);
    DiscardNewObject(pObject);
    return rv;
  }
  __Place(pObject);
  *phObject = pObject->GetHandle();
  return CKR_OK;
}

CK_RV CSession::CreateObject(CK_ATTRIBUTE* pTemplate, CK_ULONG* pulCount, CK_OBJECT_HANDLE* phObject) {
  if (m_sessionInfo.ulDeviceError == 1) return CKR_DEVICE_REMOVED;
  if (phObject == nullptr) return CKR_ARGUMENTS_BAD;
  *phObject = 0;
  if (pTemplate == nullptr || pulCount == nullptr) {
    CVLOG_ERR("IObject::CreateIObject failed.rv = 0x%08x", CKR_ARGUMENTS_BAD);
    return CKR_ARGUMENTS_BAD;
  }
  if (m_pIToken == nullptr) return CVR_NO_DEVICE;
  IObject* pObject = nullptr;
  CK_RV rv = IObject::CreateIObject(m_pIToken->GetDevice(), pTemplate, pulCount, &pObject);
  if (rv != CKR_OK || pObject == nullptr) {
    if (rv == CKR_OK) rv = CKR_HOST_MEMORY;
    CVLOG_ERR("IObject::CreateIObject failed.rv = 0x%08x", rv);
    return rv;
  }
  // A token object writes itself to the card while it is filled, so the session state is checked
  // against the template's values first (absent means false); the template's own errors, which
  // the fill would report, still come before the state's.
  rv = ValidateTemplate(pObject, SAFE_OBJ_ATTR_CREATE, pTemplate, pulCount);
  if (rv == CKR_OK) {
    const CAttributeMap map(pTemplate, *pulCount);
    rv = _IsMatchValuesAndSessionState(ReadTemplateBool(map, CKA_TOKEN, CK_FALSE),
                                       ReadTemplateBool(map, CKA_PRIVATE, CK_FALSE));
    if (rv != CKR_OK) {
      CVLOG_ERR("_IsMatchObjectAndSessionState failed.rv = 0x%08x", rv);
      delete pObject;
      return rv;
    }
  }
  if (rv == CKR_OK) rv = pObject->Create(pTemplate, pulCount);
  if (rv != CKR_OK) {
    CVLOG_ERR("pIObject->Create failed.rv = 0x%08x", rv);
    delete pObject;
    return rv;
  }
  // The object as it came out (a class may set values the template left out).
  return __PlaceNewObject(pObject, phObject);
}

CK_RV CSession::CopyObject(IObject* pSource, CK_ATTRIBUTE* pTemplate, CK_ULONG* pulCount, CK_OBJECT_HANDLE* phObject) {
  if (pSource == nullptr || phObject == nullptr || pTemplate == nullptr || pulCount == nullptr)
    return CKR_ARGUMENTS_BAD;
  *phObject = 0;
  if (m_pIToken == nullptr) return CVR_NO_DEVICE;
  // The source is used under the object lock: it may be a token object.
  CTokenObjectLock lock(m_pIToken);
  CK_RV rv = CheckObjectAccess(pSource);
  if (rv != CKR_OK) return rv;
  // The copy writes itself to the card when it is a token object: its values (the source's, with
  // the template's over them) are checked against the session state before it is made.
  rv = ValidateTemplate(pSource, SAFE_OBJ_ATTR_COPY, pTemplate, pulCount);
  if (rv == CKR_OK) {
    const CAttributeMap map(pTemplate, *pulCount);
    rv = _IsMatchValuesAndSessionState(ReadTemplateBool(map, CKA_TOKEN, ReadObjectBool(pSource, CKA_TOKEN)),
                                       ReadTemplateBool(map, CKA_PRIVATE, ReadObjectBool(pSource, CKA_PRIVATE)));
    if (rv != CKR_OK) {
      CVLOG_ERR("_IsMatchObjectAndSessionState failed.rv = 0x%08x", rv);
      return rv;
    }
  }
  IObject* pCopy = nullptr;
  if (rv == CKR_OK) rv = pSource->Copy(pTemplate, pulCount, &pCopy);
  if (rv != CKR_OK) return rv;
  if (pCopy == nullptr) return CKR_GENERAL_ERROR;
  return __PlaceNewObject(pCopy, phObject);
}

CK_RV CSession::DestroyObject(IObject* pObject) {
  if (pObject == nullptr) return CKR_ARGUMENTS_BAD;
  auto it = std::find(m_lstSessionObject.begin(), m_lstSessionObject.end(), pObject);
  if (it != m_lstSessionObject.end()) {
    if (!__IsUserState() && ReadObjectBool(pObject, CKA_PRIVATE)) return CKR_USER_NOT_LOGGED_IN;
    m_lstSessionObject.erase(it);
    pObject->Destroy();
    return CKR_OK;
  }
  if (m_pIToken == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  CTokenObjectLock lock(m_pIToken);
  if (!__IsInTokenList(pObject)) return CKR_OBJECT_HANDLE_INVALID;
  const CK_STATE state = m_sessionInfo.state;
  switch (ReadObjectClass(pObject)) {
    case CKO_DATA:
    case CKO_CERTIFICATE:
    case CKO_PUBLIC_KEY:
      if (__IsReadOnlyState()) return CKR_SESSION_READ_ONLY;
      break;
    case CKO_PRIVATE_KEY:
      if (__IsReadOnlyState()) return CKR_SESSION_READ_ONLY;
      if (state != CKS_RW_USER_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
      break;
    default:
      // A token object of another class has nothing here that could remove it.
      if (__IsReadOnlyState()) return CKR_SESSION_READ_ONLY;
      return CKR_FUNCTION_NOT_SUPPORTED;
  }
  // Private objects (among them the container objects, whose destruction deletes the key
  // container) are destroyed by the user alone.
  if (!__IsUserState() && ReadObjectBool(pObject, CKA_PRIVATE)) return CKR_USER_NOT_LOGGED_IN;
  // A removed token cannot take the storage off the card: the object would come back with the
  // next reload, so the destruction is refused instead of reported as done.
  if (m_pIToken->IsRemoved()) return CVR_NO_DEVICE;
  // The token leaves the result of the object's storage removal as the last error: a card that
  // refused or went away meanwhile is reported, never taken for a destruction.
  SetLastError(ERROR_SUCCESS);
  m_pIToken->DeleteObject(pObject);
  const DWORD dwDestroy = GetLastError();
  if (dwDestroy != ERROR_SUCCESS) {
    CVLOG_ERR("CSession::DestroyObject: removing the object from the card failed. rv = 0x%08x", dwDestroy);
    return dwDestroy;
  }
  return CKR_OK;
}

CK_RV CSession::FindObjectsInit(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  CVLOG_DBG("Enter %s.", "CSession::FindObjectsInit");
  if (m_sessionInfo.ulDeviceError != 0) {
    CVLOG_ERR("CSession::FindObjectsInit return CKR_DEVICE_ERROR. m_sessionInfo.ulDeviceError=%d",
              static_cast<int>(m_sessionInfo.ulDeviceError));
    return CKR_DEVICE_ERROR;
  }
  if (m_bFindActive) {
    CVLOG_ERR("CSession::FindObjectsInit return CKR_OPERATION_ACTIVE. m_bFindActive=%d",
              static_cast<int>(m_bFindActive));
    return CKR_OPERATION_ACTIVE;
  }
  if (pTemplate == nullptr && ulCount > 0) return CKR_ARGUMENTS_BAD;
  if (m_pIToken == nullptr) return CVR_NO_DEVICE;
  const bool bUser = __IsUserState();
  m_lstFind.clear();
  for (IObject* pObject : m_lstSessionObject)
    if (pObject->Match(pTemplate, &ulCount) && (bUser || !ReadObjectBool(pObject, CKA_PRIVATE)))
      m_lstFind.push_back(pObject->GetHandle());
  {
    CTokenObjectLock lock(m_pIToken);
    for (IObject* pObject : m_pIToken->GetObjectList(1)) {
      if (!pObject->Match(pTemplate, &ulCount)) continue;
      if (!bUser && ReadObjectBool(pObject, CKA_PRIVATE)) continue;
      const CK_OBJECT_HANDLE hObject = pObject->GetHandle();
      if (AcquireTokenObject(m_pIToken, hObject) != nullptr) m_lstFind.push_back(hObject);
    }
  }
  m_bFindActive = TRUE;
  CVLOG_DBG("Exit %s. rv = 0x%08x", "CSession::FindObjectsInit", CKR_OK);
  return CKR_OK;
}

CK_RV CSession::FindObjects(CK_OBJECT_HANDLE* phObjects, CK_ULONG* pulMaxCount, CK_ULONG* pulFound) {
  if (m_sessionInfo.ulDeviceError != 0) return CKR_DEVICE_ERROR;
  if (phObjects == nullptr || pulMaxCount == nullptr || *pulMaxCount == 0 || pulFound == nullptr)
    return CKR_ARGUMENTS_BAD;
  *pulFound = 0;
  if (!m_bFindActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (m_pIToken == nullptr) return CVR_NO_DEVICE;
  CTokenObjectLock lock(m_pIToken);
  ITokenMgr* pMgr = CTokenMgr::GetInstance();
  while (!m_lstFind.empty() && *pulFound < *pulMaxCount) {
    const CK_OBJECT_HANDLE hObject = m_lstFind.front();
    m_lstFind.pop_front();
    // Destroyed, dropped by a reload, or hidden by a logout since the search began: skipped.
    IObject* pObject = pMgr->GetObject(hObject);
    const bool bValid = pObject != nullptr && CheckObjectAccess(pObject) == CKR_OK;
    if (!__IsSessionObject(pObject)) ReleaseTokenObject(hObject);
    if (!bValid) continue;
    phObjects[(*pulFound)++] = hObject;
  }
  return CKR_OK;
}

CK_RV CSession::FindObjectsFinal() {
  if (m_sessionInfo.ulDeviceError != 0) return CKR_DEVICE_ERROR;
  if (!m_bFindActive) return CKR_OPERATION_NOT_INITIALIZED;
  if (m_pIToken) {
    CTokenObjectLock lock(m_pIToken);
    ITokenMgr* pMgr = CTokenMgr::GetInstance();
    for (CK_OBJECT_HANDLE hObject : m_lstFind)
      if (!__IsSessionObject(pMgr->GetObject(hObject))) ReleaseTokenObject(hObject);
  }
  m_lstFind.clear();
  m_bFindActive = FALSE;
  return CKR_OK;
}

CK_RV CSession::GetAttributeValue(IObject* pObject, CK_ATTRIBUTE* pTemplate, CK_ULONG* pulCount) {
  if (pTemplate == nullptr || pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  if (m_pIToken == nullptr) return CVR_NO_DEVICE;
  CTokenObjectLock lock(m_pIToken);
  const CK_RV rv = CheckObjectAccess(pObject);
  if (rv != CKR_OK) return rv;
  return pObject->GetAttributeValue(pTemplate, pulCount);
}

CK_RV CSession::SetAttributeValue(IObject* pObject, CK_ATTRIBUTE* pTemplate, CK_ULONG* pulCount) {
  if (pTemplate == nullptr || pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  if (m_pIToken == nullptr) return CVR_NO_DEVICE;
  CTokenObjectLock lock(m_pIToken);
  CK_RV rv = CheckObjectAccess(pObject);
  if (rv != CKR_OK) return rv;
  rv = __CheckTokenWrite(pObject);
  if (rv != CKR_OK) return rv;
  return pObject->SetAttributeValue(pTemplate, pulCount);
}
