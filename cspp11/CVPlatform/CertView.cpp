// The certificate view: the platform makes the certificate's text and hands it with the call's
// arguments to the viewer that the user-interface library registered.
#include <mutex>
#include <string>

#include "CVPlatform/CertContext.h"
#include "CVPlatform/ForkSafeLock.h"
#include "CVPlatform/WinBase.h"
#include "CVPlatform/WinCrypt.h"

namespace {

struct Viewer {
  std::mutex lock;
  CVCertificateViewer fn = nullptr;
  void* user = nullptr;
};

Viewer& TheViewer() {
  static Viewer* viewer = [] {  // kept until the process ends
    auto* made = new Viewer();
    cvplatform::ProtectAcrossFork(&made->lock);
    return made;
  }();
  return *viewer;
}

}  // namespace

extern "C" {

void CVSetCertificateViewer(CVCertificateViewer pfnViewer, void* pUser) {
  Viewer& v = TheViewer();
  std::lock_guard<std::mutex> guard(v.lock);
  v.fn = pfnViewer;
  v.user = pUser;
}

void CVRemoveCertificateViewer(CVCertificateViewer pfnViewer) {
  Viewer& v = TheViewer();
  std::lock_guard<std::mutex> guard(v.lock);
  if (v.fn != pfnViewer) return;
  v.fn = nullptr;
  v.user = nullptr;
}

BOOL CryptUIDlgViewCertificateA(const CRYPTUI_VIEWCERTIFICATE_STRUCTA* pCertViewInfo, BOOL* pfPropertiesChanged) {
  if (pfPropertiesChanged) *pfPropertiesChanged = FALSE;
  if (!pCertViewInfo || pCertViewInfo->dwSize != sizeof(CRYPTUI_VIEWCERTIFICATE_STRUCTA) ||
      !pCertViewInfo->pCertContext) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  cvplatform::CCertContext* c = cvplatform::ContextFromHandle(pCertViewInfo->pCertContext);
  if (!c) return FALSE;
  CVCertificateViewer fn;
  void* user;
  {
    Viewer& v = TheViewer();
    std::lock_guard<std::mutex> guard(v.lock);
    fn = v.fn;
    user = v.user;
  }
  if (!fn) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // The dialog runs without the viewer lock, so that it may replace the viewer.
  const std::string text = cvplatform::CertificateText(*c);
  return fn(user, pCertViewInfo->hwndParent, pCertViewInfo->dwFlags, c->der.data(), static_cast<DWORD>(c->der.size()),
            text.c_str());
}

}  // extern "C"
