#pragma once
// What a token needs of the PKCS#11 session and object layer, which sits above it: the token
// opens and closes sessions, tells them its login state and keeps the list of its objects. The
// layer registers itself once (SetTokenPkcs11Layer); until it has, the token offers no sessions
// (CKR_FUNCTION_NOT_SUPPORTED) and its object list stays empty.
#include <list>

#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

class IToken;
class ISession;
class IObject;

// What the token reads of a session.
struct CV_TOKEN_SESSION_INFO {
  DWORD dwState;        // CKS_ value
  DWORD dwFlags;        // CKF_RW_SESSION, CKF_SERIAL_SESSION
  DWORD dwDeviceError;  // 1 when the session saw its device go away
};

class ITokenPkcs11Layer {
 public:
  // Makes a session on the token, runs its Init with the flags and sets its login state to 0. A
  // CKR_ value; on failure nothing is left behind.
  virtual CVRV CreateSession(IToken* pToken, DWORD dwFlags, void* pApplication, void* pNotify,
                             ISession** ppSession) = 0;
  virtual void DestroySession(ISession* pSession) = 0;
  virtual void SetSessionLoginState(ISession* pSession, DWORD dwState) = 0;
  virtual CVRV GetSessionInfo(ISession* pSession, CV_TOKEN_SESSION_INFO* pInfo) = 0;
  // Rebuilds the token's object list from the card (the list was emptied before).
  virtual CVRV LoadObjects(IToken* pToken, std::list<IObject*>* pList) = 0;
  // The object's label (at most dwSize - 1 bytes, terminated).
  virtual void GetObjectLabel(IObject* pObject, char* szLabel, DWORD dwSize) = 0;
  // Destroys the object; with bRemoveStorage its storage on the card goes too, and the removal's
  // result is left as the last error (IObject::Destroy).
  virtual void DestroyObject(IObject* pObject, BOOL bRemoveStorage) = 0;

 protected:
  ~ITokenPkcs11Layer() = default;
};

// The process's layer (not owned), or null.
void SetTokenPkcs11Layer(ITokenPkcs11Layer* pLayer);
ITokenPkcs11Layer* GetTokenPkcs11Layer();
