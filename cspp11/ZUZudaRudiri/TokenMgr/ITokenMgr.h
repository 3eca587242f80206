#pragma once
// The process's token manager as the other subsystems see it. Every user reaches it through
// CTokenMgr::GetInstance.
//
// The order of the operations is the manager's slot order: slot N is the N-th declared operation
// (the virtual destructor is slot 0). Do not reorder, insert or remove.
#include "CVCommon/CVRV.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "CVPlatform/WinTypes.h"

class IToken;
class ISession;
class IObject;
class IDevChangeListener;

// Flags of GetSlotList and EnumTokens: tokens that offer the PKCS#11 interface, the CSP interface.
constexpr DWORD CV_SLOT_FLAG_PKCS11 = 1;
constexpr DWORD CV_SLOT_FLAG_CSP = 2;
// Name types of EnumTokens.
constexpr DWORD CV_TOKEN_NAME_DISPLAY = 2;  // "label(serial)", the slot's description
constexpr DWORD CV_TOKEN_NAME_DEVICE = 3;
// Key types of GetToken.
constexpr DWORD CV_TOKEN_KEY_SLOTID = 1;       // the key points to a DWORD slot ID
constexpr DWORD CV_TOKEN_KEY_DESCRIPTION = 2;  // a prefix of the slot's description
constexpr DWORD CV_TOKEN_KEY_DEVNAME = 3;      // a device name, compared ignoring case
// GetSlotStatus.
constexpr DWORD CV_SLOT_STATUS_PRESENT = 1;
constexpr DWORD CV_SLOT_STATUS_ABSENT = 2;
// WaitForSlotEvent: do not block (CKF_DONT_BLOCK).
constexpr DWORD CV_SLOT_EVENT_DONT_BLOCK = 1;
// Finalize without a matching Initialize.
constexpr CVRV CVR_TOKENMGR_NOT_INITIALIZED = 400;

class ITokenMgr {
 public:
  /* 0 */ virtual ~ITokenMgr() {}

  // Reference-counted start and stop of the token layer: the first Initialize starts the
  // device-change monitor and listens to it; the last Finalize stops it and releases every token.
  // Finalize without a matching Initialize returns CVR_TOKENMGR_NOT_INITIALIZED and changes nothing.
  /* 1 */ virtual CVRV Initialize() = 0;
  /* 2 */ virtual CVRV Finalize() = 0;
  // The names of the slots' tokens (name type 2 or 3) that offer the interfaces of dwFlags, in
  // consecutive 260-byte entries; a null names array asks for the count.
  /* 3 */ virtual CVRV EnumTokens(DWORD* pdwNameType, DWORD dwFlags, void* pReserved, char (*pNames)[CV_MAX_DEV_NAME],
                                  DWORD* pdwCount) = 0;
  // The slot IDs: all twelve when *pbTokenPresent is FALSE, else those whose token offers the
  // interfaces of dwFlags (the shared slot list is brought in step first).
  /* 4 */ virtual CVRV GetSlotList(DWORD dwFlags, BOOL* pbTokenPresent, DWORD* pdwSlotIds, DWORD* pdwCount) = 0;
  // The token of a slot by slot ID, description prefix or device name, with a reference of the
  // caller's own (given back with ReleaseToken).
  /* 5 */ virtual CVRV GetToken(const void* pKey, DWORD* pdwKeyType, IToken** ppToken) = 0;
  // CV_SLOT_STATUS_PRESENT or CV_SLOT_STATUS_ABSENT; always 0.
  /* 6 */ virtual CVRV GetSlotStatus(DWORD* pdwSlotId, DWORD* pdwStatus) = 0;
  // The device of the slot went away: its token is marked removed and leaves the map.
  /* 7 */ virtual CVRV RemoveToken(DWORD dwSlotId) = 0;
  // Gives back a reference taken by GetToken.
  /* 8 */ virtual CVRV ReleaseToken(IToken* pToken) = 0;
  /* 9 */ virtual BOOL IsSupportedDevice(const char* szName, DWORD dwLength) = 0;

  // The lock that serialises every provider call of every process that uses the tokens (a global
  // named mutex, recursive for its owning thread). Lock waits at most dwMilliseconds: 0 when the
  // mutex is owned afterwards (also when its previous owner died holding it), CVR_GENERAL_FAILURE
  // when the wait timed out or failed (nothing is owned then), CVR_INVALID_HANDLE when the mutex
  // could not be made.
  /* 10 */ virtual CVRV Lock(DWORD dwMilliseconds) = 0;
  // 0, CVR_GENERAL_FAILURE when the release failed (the calling thread does not own the mutex), or
  // CVR_INVALID_HANDLE when there is no mutex.
  /* 11 */ virtual CVRV Unlock() = 0;

  /* 12 */ virtual CVRV AddDevChangeListener(IDevChangeListener* pListener) = 0;
  /* 13 */ virtual CVRV RemoveDevChangeListener(IDevChangeListener* pListener) = 0;
  // The device-change sources of a window (the reader notifier's registration).
  /* 14 */ virtual CVRV RegisterDeviceNotifications(HWND hWnd, void** ppEntries, DWORD* pdwCount) = 0;
  /* 15 */ virtual CVRV UnregisterDeviceNotifications(void** ppEntries, DWORD* pdwCount) = 0;
  // The slot ID of the next arrival or removal; blocks unless dwFlags is CV_SLOT_EVENT_DONT_BLOCK.
  /* 16 */ virtual CVRV WaitForSlotEvent(DWORD dwFlags, DWORD* pdwSlotId) = 0;
  // 0 when the token is one of the map's, else CVR_INVALID_HANDLE.
  /* 17 */ virtual CVRV CheckToken(IToken* pToken) = 0;
  /* 18 */ virtual BOOL IsInitialized() = 0;

  // Session and object handles come from one counter and are never 0; 0 means failure.
  /* 19 */ virtual DWORD AddSessionHandle(ISession* pSession) = 0;
  /* 20 */ virtual ISession* GetSession(DWORD dwHandle) = 0;
  /* 21 */ virtual CVRV RemoveSessionHandle(DWORD dwHandle) = 0;
  /* 22 */ virtual DWORD AddObjectHandle(IObject* pObject) = 0;
  /* 23 */ virtual IObject* GetObject(DWORD dwHandle) = 0;
  /* 24 */ virtual CVRV RemoveObjectHandle(DWORD dwHandle) = 0;

  // The object-change stamp of a serial in the shared block (tick 0: now).
  /* 25 */ virtual void SetObjectChange(const char* szSerial, DWORD dwTick) = 0;
  /* 26 */ virtual void ClearObjectChange(const char* szSerial) = 0;
};
