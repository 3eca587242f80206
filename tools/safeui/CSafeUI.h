#pragma once
// A dialog object of one kind. This library has no dialogs to show yet: every operation reports
// that none could be shown, with the failure value of its kind, and never a success.
#include "CVCSPImpl/CSPEntry/ISafeUI.h"

class CSafeUI : public ISafeUI {
 public:
  CSafeUI(DWORD dwKind, void* pParam);

  int DoModal() override;
  void Release() override;
  int GetSelectedIndex() override;
  int SelectContainer() override;
  int Reserved() override;
  DWORD RunWithProgress(PFN_GENKEYPAIR_CALLBACK pfnCallback, IContainer* pContainer, DWORD dwAlgId, DWORD dwKeySpec,
                        HCRYPTKEY* phKey) override;

 private:
  ~CSafeUI() override = default;

  DWORD m_dwKind;
  void* m_pParam;
};
