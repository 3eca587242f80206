#pragma once
// The token object of one attached token (the only implementation of IToken).
//
// Sources: CToken.cpp (the object, containers, token information, application re-selection,
// initialisation), CToken_PIN.cpp (login, logout, PIN change, the enciphered PIN copy),
// CToken_Session.cpp (sessions and their counters shared by all processes), CToken_Objects.cpp (the
// PKCS#11 object list and its change stamp).
#include <atomic>
#include <list>
#include <mutex>

#include "CVKeyMgr/Device/DeviceDefs.h"
#include "ZUZudaRudiri/Token/IToken.h"

class ICache;

// PKCS#11 values the token answers with (32-bit CK_ULONG).
constexpr CVRV CKR_OK_ = 0x0;
constexpr CVRV CKR_HOST_MEMORY_ = 0x2;
constexpr CVRV CKR_GENERAL_ERROR_ = 0x5;
constexpr CVRV CKR_ARGUMENTS_BAD_ = 0x7;
constexpr CVRV CKR_DEVICE_ERROR_ = 0x30;
constexpr CVRV CKR_DEVICE_REMOVED_ = 0x32;
constexpr CVRV CKR_FUNCTION_NOT_SUPPORTED_ = 0x54;
constexpr CVRV CKR_PIN_INCORRECT_ = 0xA0;
constexpr CVRV CKR_PIN_LEN_RANGE_ = 0xA2;
constexpr CVRV CKR_PIN_LOCKED_ = 0xA4;
constexpr CVRV CKR_SESSION_PARALLEL_NOT_SUPPORTED_ = 0xB4;
constexpr CVRV CKR_SESSION_READ_ONLY_EXISTS_ = 0xB7;
constexpr CVRV CKR_SESSION_READ_WRITE_SO_EXISTS_ = 0xB8;
constexpr CVRV CKR_USER_ALREADY_LOGGED_IN_ = 0x100;
constexpr CVRV CKR_USER_NOT_LOGGED_IN_ = 0x101;
constexpr CVRV CKR_USER_PIN_NOT_INITIALIZED_ = 0x102;
constexpr CVRV CKR_USER_TYPE_INVALID_ = 0x103;
constexpr CVRV CKR_USER_ANOTHER_ALREADY_LOGGED_IN_ = 0x104;

constexpr DWORD CKF_RW_SESSION_ = 0x2;
constexpr DWORD CKF_SERIAL_SESSION_ = 0x4;
constexpr DWORD CKU_SO_ = 0;
constexpr DWORD CKU_USER_ = 1;
constexpr DWORD CKS_RO_USER_FUNCTIONS_ = 1;
constexpr DWORD CKS_RW_USER_FUNCTIONS_ = 3;
constexpr DWORD CKS_RW_SO_FUNCTIONS_ = 4;

// Token flags of the token information.
constexpr DWORD CKF_RNG_ = 0x1;
constexpr DWORD CKF_LOGIN_REQUIRED_ = 0x4;
constexpr DWORD CKF_USER_PIN_INITIALIZED_ = 0x8;
constexpr DWORD CKF_TOKEN_INITIALIZED_ = 0x400;

// Login states of a token.
constexpr DWORD CV_LOGIN_NONE = 0;
constexpr DWORD CV_LOGIN_USER = 1;
constexpr DWORD CV_LOGIN_SO = 2;

// Application flags (byte 2 of the format information): the interfaces the token offers; a value
// of 4 or more means that the format information's application model applies.
constexpr BYTE CV_APPFLAG_PKCS11 = 0x01;
constexpr BYTE CV_APPFLAG_CSP = 0x02;
constexpr BYTE CV_APPFLAG_MODEL_MIN = 0x04;

constexpr DWORD CV_PIN_MIN_LEN = 6;
constexpr DWORD CV_PIN_MAX_LEN = 16;
constexpr DWORD CV_PIN_BUFFER = 128;

class CToken : public IToken {
 public:
  CToken(IDevice* pDevice, const char* szSerial, DWORD dwSerialLen, BYTE bAppFlags, DWORD dwReselect, WORD wAppFID,
         DWORD dwAppPresent);
  ~CToken() override;
  CToken(const CToken&) = delete;
  CToken& operator=(const CToken&) = delete;

  DWORD AddRef() override;
  DWORD Release() override;
  void SetRemoved() override;
  BOOL IsRemoved() override;
  CVRV InitToken(const char* szSOPIN, DWORD* pdwSOPINLen, const char* szLabel) override;
  IDevice* GetDevice() override;
  CVRV EnumContainer(char (*pNames)[CV_CONTAINER_NAME_LEN], DWORD* pdwCount) override;
  CVRV CreateContainer(const char* szName, DWORD* pdwFlags, IContainer** ppContainer) override;
  CVRV OpenContainer(const char* szName, DWORD* pdwFlags, IContainer** ppContainer) override;
  CVRV CloseContainer(IContainer* pContainer) override;
  CVRV DeleteContainer(const char* szName) override;
  CVRV DeleteAllContainers() override;
  CVRV FindContainer(const char* szName) override;
  CVRV OpenSession(DWORD dwFlags, void* pApplication, void* pNotify, ISession** ppSession) override;
  CVRV CloseSession(ISession* pSession) override;
  CVRV CloseAllSessions() override;
  CVRV HasSession(BYTE* pbHas) override;
  CVRV Login(ISession* pSession, DWORD dwUserType, const BYTE* pbPIN, DWORD dwPINLen) override;
  CVRV Logout(ISession* pSession) override;
  CVRV GetTokenInfo(BYTE* pbInfo) override;
  void DeleteObject(IObject* pObject) override;
  void AddObject(IObject* pObject) override;
  std::list<IObject*>& GetObjectList(DWORD dwRefresh) override;
  void ClearObjects() override;
  void NotifyObjectChanged() override;
  BOOL IsTokenInitialized() override;
  CVRV ReLogin(DWORD dwForce) override;
  BYTE GetCreateStatus() override;
  CVRV ChangePIN(const char* szOldPIN, const char* szNewPIN, DWORD* pdwPINType) override;

  // Not in the interface: the token's serial text, its login state, and the user PIN copy.
  const char* GetSerial() const { return m_szSerial; }
  DWORD GetLoginState();
  BOOL HasCachedUserPIN() const { return m_bUserPINCached; }
  // Loads the object list (the PKCS#11 layer's loader); the objects that were listed are let go
  // (see DropObjects).
  CVRV LoadObjects();
  // The lock of the object list and its objects (the token's critical section, recursive).
  std::recursive_mutex& GetObjectLock() { return m_cs; }
  // Releases every container still listed (the token manager's last Finalize).
  void CloseAllContainers();

 private:
  BOOL HasReadOnlySession();
  void SetLoginState(DWORD dwState);
  // Ends the list's ownership of each object (the PKCS#11 layer deletes it now or at the last
  // session's hold; its card storage stays) and empties the list.
  void DropObjects(std::list<IObject*>* pList);
  CVRV _SetPIN(const BYTE* pbPIN, DWORD dwLen);
  CVRV _GetPIN(BYTE* pbOut, DWORD* pdwLen);
  void _ClearPIN();
  // The 16-byte key of the PIN copy, derived from the settings' key string.
  static CVRV __PINCopyKey(BYTE key[16]);
  // The device cache and this serial's record in it: the kept offset when it still carries the
  // serial, else a fresh lookup.
  ICache* __DevCache(DWORD* pdwOffset);
  // Reads or writes a field of this serial's device-cache record.
  CVRV __GetDevField(DWORD dwField, void* pOut);
  CVRV __SetDevField(const char* szSerial, DWORD dwField, const void* pIn);
  // Adds deltas to the session counters under the cache lock (clamped at 0).
  CVRV __AddSessionCounts(const char* szSerial, int nSessions, int nRwSessions);

  char m_szSerial[CV_SN_BUFFER];
  DWORD m_dwSerialLen;
  IDevice* m_pSKeyDevice;
  std::list<IContainer*> m_lstContainer;
  std::list<ISession*> m_lstSession;
  std::recursive_mutex m_cs;
  DWORD m_dwLoginState;
  std::list<IObject*> m_lstObject;
  DWORD m_dwChangeStamp;
  bool m_bObjectsLoaded;  // the list was built from the card at least once
  bool m_bObjectsStale;   // another process changed the objects since the list was built
  std::atomic<DWORD> m_dwRefCount;
  std::atomic<DWORD> m_bRemoved;
  DWORD m_bAppPresent;
  DWORD m_dwReselect;
  WORD m_wAppFID;
  BYTE m_bAppFlags;
  DWORD m_dwCacheOffset;
  BOOL m_bUserPINCached;
  BYTE m_pbEncPIN[CV_PIN_MAX_LEN];
  DWORD m_dwPaddedPINLen;
  DWORD m_dwPINLen;
};
