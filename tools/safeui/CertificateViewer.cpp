// The library's certificate view: registered with the platform's certificate store while the
// library is loaded, so that viewing a certificate shows its text at the terminal (or, in the
// scriptable mode, counts the dialog and writes the text to standard error).
#include "CertificateViewer.h"

#include <cstdio>

#include "CAnswerScript.h"
#include "CVPlatform/WinCrypt.h"
#include "ConsoleDialogs.h"

namespace {

BOOL ViewCertificate(void* /*pUser*/, HWND /*hwndParent*/, DWORD /*dwFlags*/, const BYTE* /*pbCert*/, DWORD /*cbCert*/,
                     const char* szText) {
  const std::string text = szText ? szText : "";
  CAnswerScript script;
  if (CAnswerScript::FromEnvironment(&script)) {
    if (!script.Show(SAFEUI_SHOWN_CERTIFICATE, nullptr)) return FALSE;
    std::fprintf(stderr, "Certificate\n%s\n", text.c_str());
    return TRUE;
  }
  ConsoleShowText("Certificate", text);
  return TRUE;
}

class CViewerRegistration {
 public:
  CViewerRegistration() { RegisterCertificateViewer(); }
  ~CViewerRegistration() { CVRemoveCertificateViewer(&ViewCertificate); }
  CViewerRegistration(const CViewerRegistration&) = delete;
  CViewerRegistration& operator=(const CViewerRegistration&) = delete;
};

CViewerRegistration g_viewerRegistration;

}  // namespace

void RegisterCertificateViewer() { CVSetCertificateViewer(&ViewCertificate, nullptr); }
