#pragma once
// A test-only front end of the PKCS#11 layer: it speaks in session and object handles, as an
// application would, and turns them into sessions and objects through the token manager's maps.
// A handle that names nothing gives CKR_SESSION_HANDLE_INVALID or CKR_OBJECT_HANDLE_INVALID, so
// that an object freed under the application shows as a stale handle, never as a dangling pointer.
#include <vector>

#include "ZUZudaRudiri/Object/Pkcs11Types.h"

class IToken;
class ISession;
class IObject;

namespace sessiontest {

struct Facade {
  static CK_RV OpenSession(IToken* pToken, CK_FLAGS flags, CK_ULONG* phSession);
  static CK_RV CloseSession(CK_ULONG hSession);
  static CK_RV GetSessionInfo(CK_ULONG hSession, CK_SESSION_INFO* pInfo);
  static CK_RV Login(CK_ULONG hSession, CK_USER_TYPE type, const char* szPin);
  static CK_RV Logout(CK_ULONG hSession);
  static CK_RV InitPIN(CK_ULONG hSession, const char* szPin);
  static CK_RV SetPIN(CK_ULONG hSession, const char* szOld, const char* szNew);

  static CK_RV CreateObject(CK_ULONG hSession, std::vector<CK_ATTRIBUTE> tmpl, CK_OBJECT_HANDLE* phObject);
  static CK_RV CopyObject(CK_ULONG hSession, CK_OBJECT_HANDLE hSource, std::vector<CK_ATTRIBUTE> tmpl,
                          CK_OBJECT_HANDLE* phObject);
  static CK_RV DestroyObject(CK_ULONG hSession, CK_OBJECT_HANDLE hObject);
  static CK_RV FindObjectsInit(CK_ULONG hSession, std::vector<CK_ATTRIBUTE> tmpl);
  static CK_RV FindObjects(CK_ULONG hSession, CK_OBJECT_HANDLE* phObjects, CK_ULONG ulMax, CK_ULONG* pulFound);
  static CK_RV FindObjectsFinal(CK_ULONG hSession);
  // Every handle a search with the template finds, in order (init, one at a time, final).
  static CK_RV FindAll(CK_ULONG hSession, std::vector<CK_ATTRIBUTE> tmpl, std::vector<CK_OBJECT_HANDLE>* pFound);
  static CK_RV GetAttributeValue(CK_ULONG hSession, CK_OBJECT_HANDLE hObject, std::vector<CK_ATTRIBUTE>& tmpl);
  static CK_RV SetAttributeValue(CK_ULONG hSession, CK_OBJECT_HANDLE hObject, std::vector<CK_ATTRIBUTE> tmpl);
  // One attribute's bytes (empty and the code on failure).
  static CK_RV ReadAttribute(CK_ULONG hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type,
                             std::vector<CK_BYTE>* pValue);

  static ISession* Session(CK_ULONG hSession);
};

// A template element over a value the caller keeps alive.
inline CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulLen) {
  return CK_ATTRIBUTE{type, const_cast<void*>(pValue), ulLen};
}

}  // namespace sessiontest
