#pragma once
// One attached token as the provider and the PKCS#11 layer see it: its device, its card
// application, its key containers, its PKCS#11 sessions and objects and its PINs. Made by the token
// manager's lookup; reference-counted (the manager's map and each user hold references of their
// own).
//
// The order of the operations is the token's slot order: slot N is the N-th declared operation
// (the virtual destructor is slot 0). Do not reorder, insert or remove.
//
// Unless stated otherwise an operation answers CVR_NO_DEVICE once the token was marked removed.
// OpenSession, Login, Logout and ChangePIN answer PKCS#11 CKR_ values (apart from CVR_NO_DEVICE and
// codes of the layers below that are named); the others the system's codes.
#include <list>

#include "CVCommon/CVRV.h"
#include "CVPlatform/WinTypes.h"

class IDevice;
class IContainer;
class ISession;
class IObject;

// The CK_TOKEN_INFO record with 4-byte CK_ULONG fields.
constexpr DWORD CV_CK_TOKEN_INFO_LEN = 160;
// Container names in the container-information file.
constexpr DWORD CV_CONTAINER_NAME_LEN = 64;

class IToken {
 public:
  // Makes a token on an opened device (the token owns it from then on). Without a serial the
  // device is asked for it. 0, or CVR_NO_MEMORY (*ppToken null; the device is not released).
  static CVRV CreateIToken(IDevice* pDevice, IToken** ppToken, const char* szSerial, DWORD dwSerialLen, BYTE bAppFlags,
                           DWORD dwReselect, WORD wAppFID, DWORD dwAppPresent);

  /* 0 */ virtual ~IToken() {}
  // The new count; Release destroys the object at 0.
  /* 1 */ virtual DWORD AddRef() = 0;
  /* 2 */ virtual DWORD Release() = 0;
  /* 3 */ virtual void SetRemoved() = 0;
  /* 4 */ virtual BOOL IsRemoved() = 0;
  // Deletes and recreates the card application under the SO PIN, with the default user PIN.
  /* 5 */ virtual CVRV InitToken(const char* szSOPIN, DWORD* pdwSOPINLen, const char* szLabel) = 0;
  // The token's device (not AddRef'd; the token owns it).
  /* 6 */ virtual IDevice* GetDevice() = 0;
  /* 7 */ virtual CVRV EnumContainer(char (*pNames)[CV_CONTAINER_NAME_LEN], DWORD* pdwCount) = 0;
  /* 8 */ virtual CVRV CreateContainer(const char* szName, DWORD* pdwFlags, IContainer** ppContainer) = 0;
  /* 9 */ virtual CVRV OpenContainer(const char* szName, DWORD* pdwFlags, IContainer** ppContainer) = 0;
  // Releases a container this token handed out; any other pointer is left alone. Always 0.
  /* 10 */ virtual CVRV CloseContainer(IContainer* pContainer) = 0;
  /* 11 */ virtual CVRV DeleteContainer(const char* szName) = 0;
  /* 12 */ virtual CVRV DeleteAllContainers() = 0;
  // 0 when a container of that name exists, CVR_CONTAINER_NOT_FOUND when not.
  /* 13 */ virtual CVRV FindContainer(const char* szName) = 0;
  /* 14 */ virtual CVRV OpenSession(DWORD dwFlags, void* pApplication, void* pNotify, ISession** ppSession) = 0;
  /* 15 */ virtual CVRV CloseSession(ISession* pSession) = 0;
  /* 16 */ virtual CVRV CloseAllSessions() = 0;
  // *pbHas = 1 when a session is open on this token in any process.
  /* 17 */ virtual CVRV HasSession(BYTE* pbHas) = 0;
  /* 18 */ virtual CVRV Login(ISession* pSession, DWORD dwUserType, const BYTE* pbPIN, DWORD dwPINLen) = 0;
  /* 19 */ virtual CVRV Logout(ISession* pSession) = 0;
  /* 20 */ virtual CVRV GetTokenInfo(BYTE* pbInfo) = 0;
  // The object's Destroy result (its card storage's removal) is left as the last error.
  /* 21 */ virtual void DeleteObject(IObject* pObject) = 0;
  /* 22 */ virtual void AddObject(IObject* pObject) = 0;
  /* 23 */ virtual std::list<IObject*>& GetObjectList(DWORD dwRefresh) = 0;
  /* 24 */ virtual void ClearObjects() = 0;
  /* 25 */ virtual void NotifyObjectChanged() = 0;
  /* 26 */ virtual BOOL IsTokenInitialized() = 0;
  // Makes sure the card has the application selected and, on a PC/SC device, the user PIN verified
  // again after another process or a reset cleared it.
  /* 27 */ virtual CVRV ReLogin(DWORD dwForce) = 0;
  // The application flags (byte 2 of the format information).
  /* 28 */ virtual BYTE GetCreateStatus() = 0;
  /* 29 */ virtual CVRV ChangePIN(const char* szOldPIN, const char* szNewPIN, DWORD* pdwPINType) = 0;

  // ---- Beyond the slot table ----
  // The login flag of this token in the PIN cache, looked up under the serial the token read when
  // it was made: the device's GetCachedLogin without reading the serial from the card again.
  virtual DWORD GetCachedLogin() = 0;
};
