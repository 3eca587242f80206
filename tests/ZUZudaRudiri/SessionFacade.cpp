/*
 * Turns calls made with numeric handles into calls on session and object pointers, and hands the
 * callee's return code back. Calls that need just a session look it up and forward directly; those
 * that name an existing object go through WithObject, which also holds the token's object lock
 * while the call runs. FindAll and ReadAttribute are built from the other facade calls, wrapping
 * the init/fetch/final search sequence and the two-step attribute read. No state is kept here
 * between calls, so a search in progress must be ended with FindObjectsFinal by whoever began it.
 */
#include "SessionFacade.h"

#include <cstring>

#include "ZUZudaRudiri/Object/IObject.h"
#include "ZUZudaRudiri/Object/TokenObjectLoader.h"
#include "ZUZudaRudiri/Session/ISession.h"
#include "ZUZudaRudiri/Token/IToken.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"
#include "ZUZudaRudiri/TokenMgr/ITokenMgr.h"

namespace sessiontest {

namespace {

const CK_BYTE* Pin(const char* sz) { return reinterpret_cast<const CK_BYTE*>(sz); }
// The terminator is not counted, so "1234" gives 4. A null PIN gives length 0 while Pin keeps the
// pointer null, so the session can still tell it from "", which has length 0 but a non-null
// pointer.
CK_ULONG PinLen(const char* sz) { return sz ? static_cast<CK_ULONG>(std::strlen(sz)) : 0; }

// Runs fn(session, object) with the handles resolved, under the token's object lock, as a front
// end that serialises its calls would.
template <typename Fn>
CK_RV WithObject(CK_ULONG hSession, CK_OBJECT_HANDLE hObject, Fn fn) {
  // The session has to be resolved first because the lock is built from its token. The object is
  // looked up with the lock already held, and the lock lasts until fn has returned, so the pointer
  // is not carried outside it.
  ISession* pSession = Facade::Session(hSession);
  if (pSession == nullptr) return CKR_SESSION_HANDLE_INVALID;
  CTokenObjectLock lock(pSession->GetToken());
  IObject* pObject = CTokenMgr::GetInstance()->GetObject(hObject);
  if (pObject == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  return fn(pSession, pObject);
}

}  // namespace

ISession* Facade::Session(CK_ULONG hSession) { return CTokenMgr::GetInstance()->GetSession(hSession); }

// The handle is zeroed before the attempt, so a failed open leaves 0 in *phSession rather than an
// old value. Both pointers must be non-null.
CK_RV Facade::OpenSession(IToken* pToken, CK_FLAGS flags, CK_ULONG* phSession) {
  *phSession = 0;
  ISession* pSession = nullptr;
  const CK_RV rv = pToken->OpenSession(flags, nullptr, nullptr, &pSession);
  if (rv == CKR_OK) *phSession = pSession->GetHandle();
  return rv;
}

CK_RV Facade::CloseSession(CK_ULONG hSession) {
  ISession* pSession = Session(hSession);
  if (pSession == nullptr) return CKR_SESSION_HANDLE_INVALID;
  return pSession->GetToken()->CloseSession(pSession);
}

CK_RV Facade::GetSessionInfo(CK_ULONG hSession, CK_SESSION_INFO* pInfo) {
  ISession* pSession = Session(hSession);
  return pSession ? pSession->GetSessionInfo(pInfo) : CKR_SESSION_HANDLE_INVALID;
}

CK_RV Facade::Login(CK_ULONG hSession, CK_USER_TYPE type, const char* szPin) {
  ISession* pSession = Session(hSession);
  return pSession ? pSession->Login(type, Pin(szPin), PinLen(szPin)) : CKR_SESSION_HANDLE_INVALID;
}

CK_RV Facade::Logout(CK_ULONG hSession) {
  ISession* pSession = Session(hSession);
  return pSession ? pSession->Logout() : CKR_SESSION_HANDLE_INVALID;
}

CK_RV Facade::InitPIN(CK_ULONG hSession, const char* szPin) {
  ISession* pSession = Session(hSession);
  return pSession ? pSession->InitPIN(Pin(szPin), PinLen(szPin)) : CKR_SESSION_HANDLE_INVALID;
}

CK_RV Facade::SetPIN(CK_ULONG hSession, const char* szOld, const char* szNew) {
  ISession* pSession = Session(hSession);
  return pSession ? pSession->SetPIN(Pin(szOld), PinLen(szOld), Pin(szNew), PinLen(szNew)) : CKR_SESSION_HANDLE_INVALID;
}

CK_RV Facade::CreateObject(CK_ULONG hSession, std::vector<CK_ATTRIBUTE> tmpl, CK_OBJECT_HANDLE* phObject) {
  ISession* pSession = Session(hSession);
  if (pSession == nullptr) return CKR_SESSION_HANDLE_INVALID;
  // The count is passed by address and so needs a local; whatever the session writes to it is
  // dropped. The template is a copy too, but its pValue pointers still refer to the caller's
  // buffers.
  CK_ULONG n = static_cast<CK_ULONG>(tmpl.size());
  return pSession->CreateObject(tmpl.data(), &n, phObject);
}

CK_RV Facade::CopyObject(CK_ULONG hSession, CK_OBJECT_HANDLE hSource, std::vector<CK_ATTRIBUTE> tmpl,
                         CK_OBJECT_HANDLE* phObject) {
  return WithObject(hSession, hSource, [&](ISession* pSession, IObject* pSource) {
    CK_ULONG n = static_cast<CK_ULONG>(tmpl.size());
    return pSession->CopyObject(pSource, tmpl.data(), &n, phObject);
  });
}

CK_RV Facade::DestroyObject(CK_ULONG hSession, CK_OBJECT_HANDLE hObject) {
  return WithObject(hSession, hObject,
                    [&](ISession* pSession, IObject* pObject) { return pSession->DestroyObject(pObject); });
}

CK_RV Facade::FindObjectsInit(CK_ULONG hSession, std::vector<CK_ATTRIBUTE> tmpl) {
  ISession* pSession = Session(hSession);
  if (pSession == nullptr) return CKR_SESSION_HANDLE_INVALID;
  // data() on an empty vector may or may not be null, so an empty template is passed explicitly as
  // null with count 0.
  return pSession->FindObjectsInit(tmpl.empty() ? nullptr : tmpl.data(), static_cast<CK_ULONG>(tmpl.size()));
}

CK_RV Facade::FindObjects(CK_ULONG hSession, CK_OBJECT_HANDLE* phObjects, CK_ULONG ulMax, CK_ULONG* pulFound) {
  ISession* pSession = Session(hSession);
  if (pSession == nullptr) return CKR_SESSION_HANDLE_INVALID;
  return pSession->FindObjects(phObjects, &ulMax, pulFound);
}

CK_RV Facade::FindObjectsFinal(CK_ULONG hSession) {
  ISession* pSession = Session(hSession);
  return pSession ? pSession->FindObjectsFinal() : CKR_SESSION_HANDLE_INVALID;
}

CK_RV Facade::FindAll(CK_ULONG hSession, std::vector<CK_ATTRIBUTE> tmpl, std::vector<CK_OBJECT_HANDLE>* pFound) {
  pFound->clear();
  CK_RV rv = FindObjectsInit(hSession, tmpl);
  if (rv != CKR_OK) return rv;
  // Fetches one handle per call until a call succeeds with nothing found: two matches take three
  // calls, with found at 1, 1 and 0.
  for (;;) {
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG found = 0;
    rv = FindObjects(hSession, &h, 1, &found);
    if (rv != CKR_OK || found == 0) break;
    pFound->push_back(h);
  }
  // Runs after a failed fetch as well, so the search does not stay open on the session. The fetch
  // error takes precedence over this result, and handles gathered before it remain in *pFound.
  const CK_RV rvFinal = FindObjectsFinal(hSession);
  return rv != CKR_OK ? rv : rvFinal;
}

// The template is taken by reference, unlike in the other calls, because the lengths written into
// its elements are part of the answer; ReadAttribute depends on this.
CK_RV Facade::GetAttributeValue(CK_ULONG hSession, CK_OBJECT_HANDLE hObject, std::vector<CK_ATTRIBUTE>& tmpl) {
  return WithObject(hSession, hObject, [&](ISession* pSession, IObject* pObject) {
    CK_ULONG n = static_cast<CK_ULONG>(tmpl.size());
    return pSession->GetAttributeValue(pObject, tmpl.data(), &n);
  });
}

CK_RV Facade::SetAttributeValue(CK_ULONG hSession, CK_OBJECT_HANDLE hObject, std::vector<CK_ATTRIBUTE> tmpl) {
  return WithObject(hSession, hObject, [&](ISession* pSession, IObject* pObject) {
    CK_ULONG n = static_cast<CK_ULONG>(tmpl.size());
    return pSession->SetAttributeValue(pObject, tmpl.data(), &n);
  });
}

CK_RV Facade::ReadAttribute(CK_ULONG hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type,
                            std::vector<CK_BYTE>* pValue) {
  pValue->clear();
  // A null pValue asks for the length alone. If the first call reports 16, the buffer grows to 16
  // bytes and ulValueLen, still 16, tells the second call how much room it has. Each call resolves
  // the handles and takes the lock anew, so the second can fail after the first succeeded; the
  // buffer is then emptied.
  std::vector<CK_ATTRIBUTE> tmpl = {Attr(type, nullptr, 0)};
  CK_RV rv = GetAttributeValue(hSession, hObject, tmpl);
  if (rv != CKR_OK) return rv;
  pValue->resize(tmpl[0].ulValueLen);
  tmpl[0].pValue = pValue->data();
  rv = GetAttributeValue(hSession, hObject, tmpl);
  if (rv != CKR_OK) pValue->clear();
  return rv;
}

}  // namespace sessiontest
