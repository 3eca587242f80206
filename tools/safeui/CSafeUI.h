#pragma once
// A dialog object of one kind: the PIN entry (kind 0), the key-pair progress (4), the token choice
// (5) and the container choice (6). It asks the person at the controlling terminal, or, when the
// environment names an answer script, takes its answers from the script (CAnswerScript.h). An
// operation of another kind than the object's shows nothing and ends with nothing chosen.
#include "CAnswerScript.h"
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

  // The PIN dialog of the script: verifies a scripted PIN once.
  int __ScriptedPin();
  // A choice from the script: the index as scripted.
  int __ScriptedChoice(const char* szShown, const char* szDialog);

  DWORD m_dwKind;
  void* m_pParam;
  bool m_bScripted;
  CAnswerScript m_script;
};
