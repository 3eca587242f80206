#pragma once
// The one token manager of a process: the token objects of the occupied slots, the cross-process
// lock of every provider call, the link to the device-change monitor (whose listener it is), the
// handles of PKCS#11 sessions and objects, and the object-change stamps.
//
// Sources: CTokenMgr.cpp (the object, its life, the lock, tokens in the map, the monitor and the
// stamps), CTokenMgr_Handles.cpp (session and object handles), CTokenMgr_Slots.cpp (the slot list,
// the name lists and the token lookup with the card application's selection).
//
// Locks: m_lifeLock orders Initialize and Finalize; m_cs guards the token map; m_handleLock the
// handle maps. None of them is held while the monitor or a listener is called, and a token is
// released only after m_cs was left.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CVCache/CacheData.h"
#include "CVPlatform/WinBase.h"
#include "ZUZudaRudiri/MonitorDev/IDevChangeListener.h"
#include "ZUZudaRudiri/TokenMgr/ITokenMgr.h"

class IDevice;

class CTokenMgr : public ITokenMgr, public IDevChangeListener {
 public:
  // The token-manager mutex: the format filled with the prefix of the system's shared names.
  static constexpr const char* RW_MUTEX_FORMAT = "CV_RW_%s-ABBA39888D02";
  static constexpr const char* RW_MUTEX_PREFIX = "CLVN7E3C86A3";
  static constexpr DWORD RW_MUTEX_NAME_SIZE = 64;
  // Skips of handles in use after the counter wrapped, before an allocation gives up.
  static constexpr DWORD HANDLE_MAX_SKIPS = 100;
  // The wait of a removal for the token-manager mutex.
  static constexpr DWORD DEV_CHANGE_LOCK_MS = 60000;

  // The process's manager, made on the first call and destroyed at exit (after the module's
  // detach); null only when it could not be allocated.
  static ITokenMgr* GetInstance();
  // Makes the holder of the manager, not the manager: the token layer's attach calls it so that
  // a manager made later is destroyed only after the module's detach has run.
  static void ReserveInstance();
  // The name of the token-manager mutex, without the "Global\" namespace.
  static void GetMutexName(char (&szName)[RW_MUTEX_NAME_SIZE]);

  // ---- ITokenMgr -----------------------------------------------------------------------------------
  CVRV Initialize() override;
  CVRV Finalize() override;
  CVRV EnumTokens(DWORD* pdwNameType, DWORD dwFlags, void* pReserved, char (*pNames)[CV_MAX_DEV_NAME],
                  DWORD* pdwCount) override;
  CVRV GetSlotList(DWORD dwFlags, BOOL* pbTokenPresent, DWORD* pdwSlotIds, DWORD* pdwCount) override;
  CVRV GetToken(const void* pKey, DWORD* pdwKeyType, IToken** ppToken) override;
  CVRV GetSlotStatus(DWORD* pdwSlotId, DWORD* pdwStatus) override;
  CVRV RemoveToken(DWORD dwSlotId) override;
  CVRV ReleaseToken(IToken* pToken) override;
  BOOL IsSupportedDevice(const char* szName, DWORD dwLength) override;
  CVRV Lock(DWORD dwMilliseconds) override;
  CVRV Unlock() override;
  CVRV AddDevChangeListener(IDevChangeListener* pListener) override;
  CVRV RemoveDevChangeListener(IDevChangeListener* pListener) override;
  CVRV RegisterDeviceNotifications(HWND hWnd, void** ppEntries, DWORD* pdwCount) override;
  CVRV UnregisterDeviceNotifications(void** ppEntries, DWORD* pdwCount) override;
  CVRV WaitForSlotEvent(DWORD dwFlags, DWORD* pdwSlotId) override;
  CVRV CheckToken(IToken* pToken) override;
  BOOL IsInitialized() override;
  DWORD AddSessionHandle(ISession* pSession) override;
  ISession* GetSession(DWORD dwHandle) override;
  CVRV RemoveSessionHandle(DWORD dwHandle) override;
  DWORD AddObjectHandle(IObject* pObject) override;
  IObject* GetObject(DWORD dwHandle) override;
  CVRV RemoveObjectHandle(DWORD dwHandle) override;
  void SetObjectChange(const char* szSerial, DWORD dwTick) override;
  void ClearObjectChange(const char* szSerial) override;

  // ---- IDevChangeListener --------------------------------------------------------------------------
  // A removal drops the cached login of the serial and takes this process's token of that serial
  // out of the map (marked removed); an arrival changes nothing here.
  CVRV OnDevChange(const char* szDevName, DWORD dwNameSize, const char* szSerial, DWORD dwSerialLen, DWORD dwSlotId,
                   BOOL bRemoved) override;

  // Sets the handle counter (the next handle is dwValue + 1); for tests of the wrap-around.
  void PresetHandleCounter(DWORD dwValue);

  // Construction makes the critical section and creates or opens the mutex (not owned); a mutex
  // that cannot be made leaves the handle null (Lock and Unlock then fail with CVR_INVALID_HANDLE).
  CTokenMgr();
  ~CTokenMgr() override;
  CTokenMgr(const CTokenMgr&) = delete;
  CTokenMgr& operator=(const CTokenMgr&) = delete;

  // Devices of the slot list whose token offers each interface: opens the device by name, reads
  // its serial and its format information; sets *pbPKCS11 / *pbCSP (never clears them).
  static CVRV CheckDeviceSupportPKCS11AndCSP(const char* szDevName, BOOL* pbPKCS11, BOOL* pbCSP);

 private:
  friend class CTokenMgrTestPeer;

  struct TokenEntry {
    IToken* pToken;      // the map's own reference
    std::string serial;  // the serial the token was made for
  };
  // What one lookup knows about the card's selection, so that it asks the card only once.
  struct LookupState {
    bool bMFSelected = false;  // this lookup selected the master file and nothing since
  };

  // The slot list (m_cs held by the callers).
  CVRV __GetSlotList(DWORD dwFlags, BOOL* pbTokenPresent, DWORD* pdwSlotIds, DWORD* pdwCount);
  CVRV __EnumTokenNames(DWORD dwNameType, char (*pNames)[CV_MAX_DEV_NAME], DWORD* pdwCount, DWORD dwFlags);
  CVRV __GetToken(const void* pKey, DWORD* pdwKeyType, IToken** ppToken, std::vector<IToken*>* pDrop);
  static CVRV __UpdateFormatShareMem(IDevice* pDevice, const char* szSerial, DWORD dwSerialLen, FORMATINFO* pOut,
                                     LookupState* pState);
  static CVRV __UpdateAllShareMem(IDevice* pDevice, const char* szSerial, DWORD dwSerialLen, LookupState* pState);
  static CVRV __OpenApp(IDevice* pDevice, const char* szSerial, DWORD dwSerialLen, BYTE* pbAppFlags, DWORD* pdwReselect,
                        WORD* pwAppFID, LookupState* pState);
  // Takes the slot's entry out of the map and hands its reference to *pDrop, marked removed.
  void __TakeOut(std::map<DWORD, TokenEntry>::iterator it, std::vector<IToken*>* pDrop);
  static void __ReleaseAll(const std::vector<IToken*>& tokens);

  DWORD __AllocHandle();

  CRITICAL_SECTION m_cs;
  std::atomic<int32_t> m_lRefCount;
  HANDLE m_hRWMutex;
  std::atomic<BOOL> m_bInitialized;
  std::map<DWORD, TokenEntry> m_mapToken;
  std::map<DWORD, ISession*> m_mapSession;
  std::map<DWORD, IObject*> m_mapObject;
  std::mutex m_lifeLock;
  std::mutex m_handleLock;
  std::atomic<DWORD> m_dwHandleCounter;
  std::atomic<bool> m_bHandleWrapped;
};

// Holds a critical section for its lifetime.
class CCriticalSectionGuard {
 public:
  explicit CCriticalSectionGuard(CRITICAL_SECTION* pcs) : m_pcs(pcs) { EnterCriticalSection(m_pcs); }
  ~CCriticalSectionGuard() { LeaveCriticalSection(m_pcs); }
  CCriticalSectionGuard(const CCriticalSectionGuard&) = delete;
  CCriticalSectionGuard& operator=(const CCriticalSectionGuard&) = delete;

 private:
  CRITICAL_SECTION* m_pcs;
};
