#pragma once
// The PKCS#11 layer as the tokens reach it: sessions are CSession objects, and the token's object
// list is built, labelled and let go by the token object loader. One process-wide instance,
// registered with the tokens when the token layer attaches.
#include "ZUZudaRudiri/Token/ITokenPkcs11Layer.h"

class CPkcs11Layer : public ITokenPkcs11Layer {
 public:
  static CPkcs11Layer* Instance();

  CVRV CreateSession(IToken* pToken, DWORD dwFlags, void* pApplication, void* pNotify, ISession** ppSession) override;
  void DestroySession(ISession* pSession) override;
  void SetSessionLoginState(ISession* pSession, DWORD dwState) override;
  CVRV GetSessionInfo(ISession* pSession, CV_TOKEN_SESSION_INFO* pInfo) override;
  CVRV LoadObjects(IToken* pToken, std::list<IObject*>* pList) override;
  void GetObjectLabel(IObject* pObject, char* szLabel, DWORD dwSize) override;
  void DestroyObject(IObject* pObject, BOOL bRemoveStorage) override;

 private:
  CPkcs11Layer() = default;
};
