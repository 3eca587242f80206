#pragma once
// The token's object list as the PKCS#11 layer builds and uses it: the loader that rebuilds the
// list from the card, the label and destroy steps the token asks for, the lock that guards the
// list, and the ownership of the listed objects.
//
// Lock. The list of a token (IToken::GetObjectList) and the objects in it are guarded by the
// token's object lock, a recursive lock (CTokenObjectLock below; for the token object it is the
// token's own critical section). The token takes it in LoadObjects, GetObjectList, AddObject,
// DeleteObject and ClearObjects, so a rebuild never runs while another thread holds the lock. A
// session holds it for every walk of the list (from GetObjectList to the end of the walk) and for
// every use of a listed object's pointer; it may call the token's object operations while holding
// it. Nothing is copied: the list stays the token's.
//
// Ownership. Every object in a token's list belongs to that list. An application's handle on a
// token object is the object's own handle (IObject::GetHandle), which the token manager's object
// map resolves while the object lives. A session that hands a token object's handle out (find) or
// keeps it across calls takes a hold on it with AcquireTokenObject and gives the hold back with
// ReleaseTokenObject (at the latest when the session closes); the pointer is then valid while the
// hold lasts, even after the object left the list. When the list lets an object go (a reload,
// ClearObjects: DestroyTokenObject with bRemoveStorage FALSE) the object is deleted at once if no
// session holds it, else when the last hold is given back; its card storage stays. When an
// application destroys the object (DeleteObject: bRemoveStorage TRUE) its card storage goes and
// the object is deleted at once whatever the holds: its handle leaves the map, and later
// AcquireTokenObject and ReleaseTokenObject calls on it find nothing. Holds are kept by handle,
// never by pointer, so a hold on a destroyed object cannot reach another object. Session objects
// (CKA_TOKEN 0) are never in a token's list and never held here: their session owns them.
#include <list>

#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"
#include "ZUZudaRudiri/Object/Pkcs11Types.h"

class IToken;
class IObject;

// The loader: every step of LoadObjects after emptying the list. Appends the token's objects to
// *pList in the order the card holds them: the data objects of the data files 0xEF61.. first,
// then per used container record its container object, the certificate of its data file, and per
// key (exchange, then signature) the certificate, the public key and the private key. Objects the
// factory cannot make are skipped. The result is the last of the container-file read and the
// container objects' creations; a failed data-file read ends the load with that failure.
CVRV LoadTokenObjects(IToken* pToken, std::list<IObject*>* pList);
// The object's CKA_LABEL, at most dwSize - 1 bytes, always terminated (empty when it has none).
void GetTokenObjectLabel(IObject* pObject, char* szLabel, DWORD dwSize);
// Ends the list's ownership of an object that was taken out of the list. bRemoveStorage TRUE: the
// application destroys it (card storage and object go now). FALSE: the object goes without
// touching the card, now or at the last session's hold.
void DestroyTokenObject(IObject* pObject, BOOL bRemoveStorage);

// A hold on the token object of a handle: the object, or NULL when the handle names no object of
// this token (neither listed nor held). Take it under the token's object lock.
IObject* AcquireTokenObject(IToken* pToken, CK_OBJECT_HANDLE hObject);
// Gives one hold back; an object the list let go meanwhile is deleted at its last hold. A handle
// with no hold is left alone.
void ReleaseTokenObject(CK_OBJECT_HANDLE hObject);
// The holds on a handle (0 when none); for diagnostics and tests.
DWORD GetTokenObjectHolds(CK_OBJECT_HANDLE hObject);
// Makes the process's table of holds now (the PKCS#11 layer makes it with itself).
void MakeTokenObjectHolds();

// The token's object lock for the scope.
class CTokenObjectLock {
 public:
  explicit CTokenObjectLock(IToken* pToken);
  ~CTokenObjectLock();
  CTokenObjectLock(const CTokenObjectLock&) = delete;
  CTokenObjectLock& operator=(const CTokenObjectLock&) = delete;

 private:
  void* m_pLock;
};
