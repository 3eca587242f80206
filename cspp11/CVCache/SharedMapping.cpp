/*
 * Opens or creates a named shared mapping with its view, and closes both again. The outputs are
 * cleared first and filled only once both steps succeed, so after a failure CVCloseMapping finds
 * nulls and does nothing.
 */
#include "CVCache/SharedMapping.h"

#include "CVCommon/CVLog.h"
#include "CVCommon/CVSecurity.h"
#include "CVPlatform/WinBase.h"

CVRV CVOpenOrCreateMapping(const char* szName, uint32_t dwSize, HANDLE* phMapping, uint8_t** ppView, bool* pbCreated) {
  *phMapping = nullptr;
  *ppView = nullptr;
  *pbCreated = false;
  HANDLE hMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, dwSize, szName);
  if (!hMapping) {
    // Kept across the logging, which could overwrite the error the caller reads.
    const DWORD dwError = GetLastError();
    if (*CVGetObjectRefusal()) CVLOG_ERR("ShareMemory %s refused: %s", szName, CVGetObjectRefusal());
    SetLastError(dwError);
    return CVR_GENERAL_FAILURE;
  }
  // Creation also succeeds for an existing name and only the last error tells the difference, so
  // it must be read before any other call.
  bool bCreated = GetLastError() != ERROR_ALREADY_EXISTS;
  void* pView = MapViewOfFile(hMapping, FILE_MAP_ALL_ACCESS, 0, 0, dwSize);
  if (!pView) {
    DWORD dwError = GetLastError();
    CloseHandle(hMapping);
    SetLastError(dwError);
    return CVR_GENERAL_FAILURE;
  }
  if (bCreated) SetObjectSecurity(hMapping, SE_KERNEL_OBJECT);
  *phMapping = hMapping;
  *ppView = static_cast<uint8_t*>(pView);
  *pbCreated = bCreated;
  return CVR_OK;
}

void CVCloseMapping(HANDLE* phMapping, uint8_t** ppView) {
  if (*ppView) UnmapViewOfFile(*ppView);
  if (*phMapping) CloseHandle(*phMapping);
  *ppView = nullptr;
  *phMapping = nullptr;
}
