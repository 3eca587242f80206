/*
 * Forwards the token layer's calls to session objects and to the token object loader, keeping no
 * state of its own. Sessions made by CreateSession end in DestroySession.
 */
#include "ZUZudaRudiri/Session/CPkcs11Layer.h"

#include <new>

#include "ZUZudaRudiri/Object/TokenObjectLoader.h"
#include "ZUZudaRudiri/Session/CSession.h"

// The sessions' and objects' process-wide tables are made with the layer, before it: the token
// layer's attach makes the layer, so that the tables outlive the detach, which closes the sessions.
CPkcs11Layer* CPkcs11Layer::Instance() {
  CSession::MakeProcessObjects();
  MakeTokenObjectHolds();
  static CPkcs11Layer s_layer;
  return &s_layer;
}

CVRV CPkcs11Layer::CreateSession(IToken* pToken, DWORD dwFlags, void*, void*, ISession** ppSession) {
  if (ppSession == nullptr || pToken == nullptr) return CKR_ARGUMENTS_BAD;
  *ppSession = nullptr;
  CSession* pSession = new (std::nothrow) CSession(pToken);
  if (pSession == nullptr) return CKR_HOST_MEMORY;
  // Init must come first: SetLoginState chooses between read-only and read-write states from the
  // flags stored here, which the constructor leaves zero.
  pSession->Init(dwFlags);
  pSession->SetLoginState(0);
  *ppSession = pSession;
  return CKR_OK;
}

// The destructor gives back the find holds, deletes the session's own objects and drops its token
// reference.
void CPkcs11Layer::DestroySession(ISession* pSession) { delete pSession; }

void CPkcs11Layer::SetSessionLoginState(ISession* pSession, DWORD dwState) {
  if (pSession) pSession->SetLoginState(dwState);
}

CVRV CPkcs11Layer::GetSessionInfo(ISession* pSession, CV_TOKEN_SESSION_INFO* pInfo) {
  // The cast yields null for a null session as well as a foreign class, so one test covers both.
  CSession* pCSession = dynamic_cast<CSession*>(pSession);
  if (pCSession == nullptr || pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  // Unlike CSession::GetSessionInfo, this path does not refuse a removed token; a device error is
  // only reported.
  const CK_SESSION_INFO& info = pCSession->GetInfo();
  pInfo->dwState = info.state;
  pInfo->dwFlags = info.flags;
  pInfo->dwDeviceError = info.ulDeviceError;
  return CKR_OK;
}

CVRV CPkcs11Layer::LoadObjects(IToken* pToken, std::list<IObject*>* pList) { return LoadTokenObjects(pToken, pList); }

void CPkcs11Layer::GetObjectLabel(IObject* pObject, char* szLabel, DWORD dwSize) {
  GetTokenObjectLabel(pObject, szLabel, dwSize);
}

void CPkcs11Layer::DestroyObject(IObject* pObject, BOOL bRemoveStorage) { DestroyTokenObject(pObject, bRemoveStorage); }
