#include <filesystem>

#include "CVCommon/CVSecurity.h"
#include "CVCommon/CVSysVersion.h"

// This system has no mandatory integrity labels: applying one succeeds when the object is there,
// and an object's integrity reads as 0 (no label).

BOOL SetLowIntegrityLabel(LPCSTR szName) {
  if (!szName || !IsVistaOrLater()) return 0;
  LoadWindowsExtendFuncs();
  // No mandatory labels on this system: the label is applied when the object exists.
  std::error_code ec;
  return std::filesystem::exists(szName, ec) ? 1 : 0;
}

DWORD GetNamedObjectIntegrity(LPCSTR /*szName*/) {
  return 0;  // objects here carry no mandatory label
}

DWORD GetHandleIntegrity(HANDLE /*hObject*/, SE_OBJECT_TYPE /*objectType*/) {
  return 0;  // objects here carry no mandatory label
}
