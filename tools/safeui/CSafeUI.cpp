#include "CSafeUI.h"

#include "CVCommon/CVRV.h"

CSafeUI::CSafeUI(DWORD dwKind, void* pParam) : m_dwKind(dwKind), m_pParam(pParam) {}

// No PIN dialog: the PIN is not verified (a failure, not a cancellation).
int CSafeUI::DoModal() { return SAFEUI_NONE; }

void CSafeUI::Release() { delete this; }

// No token choice: nothing was chosen.
int CSafeUI::GetSelectedIndex() { return SAFEUI_NONE; }

// No container choice: nothing was chosen.
int CSafeUI::SelectContainer() { return SAFEUI_NONE; }

int CSafeUI::Reserved() { return SAFEUI_NONE; }

// No progress dialog: the key pair is not generated and the caller's handle stays untouched.
DWORD CSafeUI::RunWithProgress(PFN_GENKEYPAIR_CALLBACK, IContainer*, DWORD, DWORD, HCRYPTKEY*) {
  return CVR_NOT_SUPPORTED;
}
