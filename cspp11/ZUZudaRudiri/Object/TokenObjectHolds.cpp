// Ownership of token objects: the list's ownership, the holds sessions take on them by handle, and
// the token's object lock. Lock order: the token's object lock, then the holds' own lock; objects
// are deleted with neither of the holds' lock held (their destructor gives their handle back to
// the token manager, under its lock).
#include <algorithm>
#include <map>
#include <mutex>

#include "ZUZudaRudiri/Object/IObject.h"
#include "ZUZudaRudiri/Object/TokenObjectLoader.h"
#include "ZUZudaRudiri/Token/CToken.h"

namespace {

struct Hold {
  IObject* pObject;
  IToken* pToken;
  DWORD dwHolds;
  bool bDropped;  // the list let it go: deleted at the last hold
};

std::mutex& HoldLock() {
  static std::mutex s_lock;
  return s_lock;
}

std::map<CK_OBJECT_HANDLE, Hold>& Holds() {
  static std::map<CK_OBJECT_HANDLE, Hold> s_holds;
  return s_holds;
}

// The object lock of a token that is not the token class (test doubles): one for the process.
std::recursive_mutex& FallbackLock() {
  static std::recursive_mutex s_lock;
  return s_lock;
}

std::recursive_mutex* LockOf(IToken* pToken) {
  CToken* p = dynamic_cast<CToken*>(pToken);
  return p ? &p->GetObjectLock() : &FallbackLock();
}

}  // namespace

void MakeTokenObjectHolds() {
  HoldLock();
  Holds();
  FallbackLock();
}

CTokenObjectLock::CTokenObjectLock(IToken* pToken) : m_pLock(LockOf(pToken)) {
  static_cast<std::recursive_mutex*>(m_pLock)->lock();
}

CTokenObjectLock::~CTokenObjectLock() { static_cast<std::recursive_mutex*>(m_pLock)->unlock(); }

IObject* AcquireTokenObject(IToken* pToken, CK_OBJECT_HANDLE hObject) {
  if (pToken == nullptr || hObject == 0) return nullptr;
  CTokenObjectLock lock(pToken);
  std::lock_guard<std::mutex> guard(HoldLock());
  auto it = Holds().find(hObject);
  if (it != Holds().end()) {
    if (it->second.pToken != pToken) return nullptr;
    ++it->second.dwHolds;
    return it->second.pObject;
  }
  const std::list<IObject*>& list = pToken->GetObjectList(0);
  auto found = std::find_if(list.begin(), list.end(), [hObject](IObject* p) { return p->GetHandle() == hObject; });
  if (found == list.end()) return nullptr;
  Holds()[hObject] = Hold{*found, pToken, 1, false};
  return *found;
}

void ReleaseTokenObject(CK_OBJECT_HANDLE hObject) {
  IObject* pDelete = nullptr;
  {
    std::lock_guard<std::mutex> guard(HoldLock());
    auto it = Holds().find(hObject);
    if (it == Holds().end()) return;
    if (--it->second.dwHolds != 0) return;
    if (it->second.bDropped) pDelete = it->second.pObject;
    Holds().erase(it);
  }
  delete pDelete;
}

DWORD GetTokenObjectHolds(CK_OBJECT_HANDLE hObject) {
  std::lock_guard<std::mutex> guard(HoldLock());
  auto it = Holds().find(hObject);
  return it == Holds().end() ? 0 : it->second.dwHolds;
}

void DestroyTokenObject(IObject* pObject, BOOL bRemoveStorage) {
  if (pObject == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(HoldLock());
    auto it = Holds().find(pObject->GetHandle());
    if (it != Holds().end() && it->second.pObject == pObject) {
      if (!bRemoveStorage) {
        // Sessions still hold it: it lives on, off the list, until the last hold goes.
        it->second.bDropped = true;
        return;
      }
      Holds().erase(it);
    }
  }
  if (bRemoveStorage)
    pObject->Destroy();
  else
    delete pObject;
}
