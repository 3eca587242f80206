// The library's one export.
#include <new>

#include "CSafeUI.h"
#include "CertificateViewer.h"

namespace {
bool IsKnownKind(DWORD dwKind) {
  return dwKind == SAFEUI_KIND_PIN || dwKind == SAFEUI_KIND_GENKEY_PROGRESS || dwKind == SAFEUI_KIND_SELECT_TOKEN ||
         dwKind == SAFEUI_KIND_SELECT_CONTAINER;
}
}  // namespace

// A dialog object of the kind *pdwKind, or null for a missing or unknown kind or without memory.
extern "C" __attribute__((visibility("default"))) ISafeUI* CreateSafeUI(DWORD* /*pdwReserved*/, const DWORD* pdwKind,
                                                                        void* pParam) {
  if (!pdwKind || !IsKnownKind(*pdwKind)) return nullptr;
  RegisterCertificateViewer();
  return new (std::nothrow) CSafeUI(*pdwKind, pParam);
}
