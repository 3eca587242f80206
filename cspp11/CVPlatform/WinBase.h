#pragma once
// The operating-system calls the system is written against, with the Windows semantics the code
// relies on, implemented over Linux (see each .cpp). Named objects take the name-prefix setting.
#include "CVPlatform/CVPlatformApi.h"
#include "CVPlatform/WinTypes.h"

extern "C" {

// ---- Last error (one per thread, shared by every module through this library) ----------------
CVPLATFORM_API void SetLastError(DWORD dwErrCode);
CVPLATFORM_API DWORD GetLastError();

// ---- Handles and waits -------------------------------------------------------------------------
CVPLATFORM_API BOOL CloseHandle(HANDLE hObject);
// WAIT_OBJECT_0, WAIT_ABANDONED (the previous owner died; the caller owns it now), WAIT_TIMEOUT or
// WAIT_FAILED. Works on mutexes and events.
CVPLATFORM_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// ---- Named mutexes: process-shared, recursive for the owning thread, robust ------------------
// "Global\" before a name selects the machine-wide namespace (the only one on Linux; both spellings
// reach one object). A null name makes an unnamed mutex. GetLastError() is ERROR_ALREADY_EXISTS
// when an existing mutex was opened. A new named object is made for its owner; the permissive
// security of the system (every local user) is given afterwards by the security helpers.
CVPLATFORM_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName);
CVPLATFORM_API HANDLE OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
// Fails with ERROR_NOT_OWNER when the calling thread does not own the mutex.
CVPLATFORM_API BOOL ReleaseMutex(HANDLE hMutex);

// Gives a named mutex or file mapping the permissive security of the system: every local user may
// open and use it (mode 0666 on its shared object, whatever the umask). TRUE for an unnamed object
// (nothing else can reach it); FALSE with ERROR_INVALID_HANDLE for a handle of another kind, or with
// ERROR_ACCESS_DENIED when the caller does not own the object.
CVPLATFORM_API BOOL CVSetPermissiveSecurity(HANDLE hObject);

// ---- Events (in-process) -------------------------------------------------------------------------
CVPLATFORM_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
CVPLATFORM_API BOOL SetEvent(HANDLE hEvent);
CVPLATFORM_API BOOL ResetEvent(HANDLE hEvent);

// ---- Named file mappings (shared memory; hFile must be INVALID_HANDLE_VALUE) -----------------
// Creation is decided atomically: GetLastError() is ERROR_ALREADY_EXISTS when the mapping existed,
// 0 when this call made it. A new mapping is zero-filled. A mapping ends with the last handle or
// view of any process (the setting "SharedMappingLifetime", 1 by default; with 0 it stays until its
// name is removed).
CVPLATFORM_API HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes, DWORD flProtect,
                                         DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCSTR lpName);
CVPLATFORM_API HANDLE OpenFileMappingA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
CVPLATFORM_API LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                                    DWORD dwFileOffsetLow, size_t dwNumberOfBytesToMap);
CVPLATFORM_API BOOL UnmapViewOfFile(LPCVOID lpBaseAddress);

// ---- Critical sections (re-entrant for the owning thread) and thread-local slots ----------------
struct CRITICAL_SECTION {
  void* impl;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;
CVPLATFORM_API void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
CVPLATFORM_API void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
CVPLATFORM_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
CVPLATFORM_API void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
CVPLATFORM_API void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
CVPLATFORM_API DWORD TlsAlloc();
CVPLATFORM_API BOOL TlsFree(DWORD dwTlsIndex);
CVPLATFORM_API LPVOID TlsGetValue(DWORD dwTlsIndex);
CVPLATFORM_API BOOL TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue);

// ---- Time, process and thread ------------------------------------------------------------------
CVPLATFORM_API DWORD GetTickCount();
CVPLATFORM_API void Sleep(DWORD dwMilliseconds);
CVPLATFORM_API DWORD GetCurrentProcessId();
// TRUE while a process with that id exists (also one of another user); FALSE for 0 or a process
// that has ended.
CVPLATFORM_API BOOL CVIsProcessAlive(DWORD dwProcessId);
CVPLATFORM_API DWORD GetCurrentThreadId();

// ---- Modules and dynamic loading ---------------------------------------------------------------
// A module handle is the shared object's dlopen handle. A null module means the program itself.
// GetModuleFileNameA returns the full path with '/' separators.
CVPLATFORM_API DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
// LoadLibraryExA maps a Windows file name to the shared object beside it: "DIR/NAME.dll" is looked
// up as "DIR/libNAME.so" (a name that already ends in ".so" is taken as it is).
CVPLATFORM_API HMODULE LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
CVPLATFORM_API HMODULE LoadLibraryA(LPCSTR lpLibFileName);
CVPLATFORM_API FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
CVPLATFORM_API BOOL FreeLibrary(HMODULE hLibModule);
// The module that contains an address (a function or variable of it): the program's or a shared
// object's handle, without taking a reference; null with ERROR_MOD_NOT_FOUND when no module does.
CVPLATFORM_API HMODULE CVGetModuleOfAddress(const void* address);

// ---- Resources (registered by their modules, see Resource.h) ---------------------------------
// A null module means the program itself. FindResourceA gives null with ERROR_RESOURCE_NAME_NOT_FOUND
// (or ERROR_RESOURCE_TYPE_NOT_FOUND when the module has no resource of that type).
CVPLATFORM_API HRSRC FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType);
CVPLATFORM_API HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
CVPLATFORM_API DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
CVPLATFORM_API LPVOID LockResource(HGLOBAL hResData);

// ---- Paths -----------------------------------------------------------------------------------
// $TMPDIR or "/tmp/", always with a trailing '/'. Returns the length, or the size needed.
CVPLATFORM_API DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);

// ---- Registry (REGEDIT4 hive files under the RegistryRoot setting) ---------------------------
CVPLATFORM_API LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
CVPLATFORM_API LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                                       REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                                       LPDWORD lpdwDisposition);
CVPLATFORM_API LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                        LPBYTE lpData, LPDWORD lpcbData);
CVPLATFORM_API LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                                      const BYTE* lpData, DWORD cbData);
CVPLATFORM_API LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
CVPLATFORM_API LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
CVPLATFORM_API LSTATUS RegCloseKey(HKEY hKey);

// ---- Random source ---------------------------------------------------------------------------
// Fills the buffer from the kernel's random source; FALSE only when it cannot.
CVPLATFORM_API BOOL CVGenRandom(void* pbBuffer, size_t cbBuffer);

}  // extern "C"
