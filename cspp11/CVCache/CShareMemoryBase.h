#pragma once
// A named block of shared memory of a fixed size, guarded by a named mutex that each thread may
// take recursively. Each kind derives from its own instance of the template and names its block,
// its mutex and its size; the process keeps one object per kind (GetInstance).
#include <cstdint>

#include "CVCache/CSharedMutexLock.h"
#include "CVCache/SharedMapping.h"
#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

template <class T>
class CShareMemoryBase {
 public:
  CShareMemoryBase() : m_pView(nullptr), m_hMapping(nullptr) {}
  virtual ~CShareMemoryBase() { CVCloseMapping(&m_hMapping, &m_pView); }
  CShareMemoryBase(const CShareMemoryBase&) = delete;
  CShareMemoryBase& operator=(const CShareMemoryBase&) = delete;

  virtual DWORD GetSize() = 0;
  virtual const char* GetName() = 0;
  virtual const char* GetMutexName() = 0;

  // The process-wide object of the kind, made on the first call (at load, before other threads run).
  // The first call also registers the exit-time destructor that deletes it; it runs after the
  // module's detach, whose static object finishes its construction after this first call.
  static T* GetInstance() {
    static CInstanceHolder holder;
    if (!s_pInstance) s_pInstance = new T();
    return s_pInstance;
  }
  static T* GetStaticInstance() { return s_pInstance; }
  // Replaces the process-wide object; a different previous one is deleted.
  static void SetStaticInstance(T* pInstance) {
    if (s_pInstance != pInstance) delete s_pInstance;
    s_pInstance = pInstance;
  }

  // Opens or creates the mapping and the mutex. FALSE when the mapping cannot be opened, created or
  // mapped (no view), or when the mutex cannot be made (the view stays mapped).
  BOOL Create() {
    if (m_pView) return m_lock.IsCreated() ? TRUE : (m_lock.Create(GetMutexName()) ? TRUE : FALSE);
    bool bCreated = false;
    if (CVOpenOrCreateMapping(GetName(), GetSize(), &m_hMapping, &m_pView, &bCreated) != CVR_OK) return FALSE;
    return m_lock.Create(GetMutexName()) ? TRUE : FALSE;
  }

  // 0 or CVR_GENERAL_FAILURE; recursive for the calling thread.
  CVRV Lock() { return m_lock.Lock(); }
  void Unlock() { m_lock.Unlock(); }

  // Unmaps the view and closes the mapping; the object stays alive without a view.
  void Close() { CVCloseMapping(&m_hMapping, &m_pView); }

 protected:
  uint8_t* View() const { return m_pView; }

  uint8_t* m_pView;
  HANDLE m_hMapping;
  CSharedMutexLock m_lock;  // the named mutex and this object's thread-local lock depth

 private:
  struct CInstanceHolder {
    ~CInstanceHolder() { SetStaticInstance(nullptr); }
  };

  static T* s_pInstance;
};

template <class T>
T* CShareMemoryBase<T>::s_pInstance = nullptr;
