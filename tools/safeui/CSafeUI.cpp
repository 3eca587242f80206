/*
 * Routes each dialog operation either to the answer script or to the console functions. Each
 * operation first checks that the object was made for its kind, because m_pParam is an untyped
 * pointer whose real type follows from the kind. The constructor fixes the choice between script
 * and terminal for the life of the object. Key-pair generation differs: it runs the caller's
 * callback and only shows progress around it.
 */
#include "CSafeUI.h"

#include <cstdio>

#include "CProgressLine.h"
#include "CVCommon/CVRV.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ConsoleDialogs.h"
#include "DialogText.h"

CSafeUI::CSafeUI(DWORD dwKind, void* pParam) : m_dwKind(dwKind), m_pParam(pParam), m_bScripted(false) {
  // Done in the body because m_script is declared after m_bScripted and so is not yet constructed
  // when m_bScripted is initialised.
  m_bScripted = CAnswerScript::FromEnvironment(&m_script);
}

// The object must come from new and must not be touched after this call; the private destructor
// keeps callers from deleting it themselves.
void CSafeUI::Release() { delete this; }

int CSafeUI::DoModal() {
  if (m_dwKind != SAFEUI_KIND_PIN || !m_pParam) return SAFEUI_NONE;
  if (m_bScripted) return __ScriptedPin();
  return ConsolePinDialog(static_cast<IDevice*>(m_pParam));
}

int CSafeUI::GetSelectedIndex() {
  if (m_dwKind != SAFEUI_KIND_SELECT_TOKEN || !m_pParam) return SAFEUI_NONE;
  const std::vector<std::string> entries = TokenEntries(*static_cast<const SAFEUI_TOKEN_LIST*>(m_pParam));
  // Tested before the script is asked, so an empty list neither uses up an answer nor adds a
  // journal line.
  if (entries.empty()) return SAFEUI_NONE;
  if (m_bScripted) return __ScriptedChoice(SAFEUI_SHOWN_TOKEN, "token choice");
  return ConsoleChoice("Choose a token:", entries);
}

int CSafeUI::SelectContainer() {
  if (m_dwKind != SAFEUI_KIND_SELECT_CONTAINER || !m_pParam) return SAFEUI_NONE;
  const std::vector<std::string> entries = ContainerEntries(*static_cast<const SAFEUI_CONTAINER_LIST*>(m_pParam));
  if (entries.empty()) return SAFEUI_NONE;
  if (m_bScripted) return __ScriptedChoice(SAFEUI_SHOWN_CONTAINER, "container choice");
  return ConsoleChoice("Choose the container to delete:", entries);
}

int CSafeUI::Reserved() { return SAFEUI_NONE; }

DWORD CSafeUI::RunWithProgress(PFN_GENKEYPAIR_CALLBACK pfnCallback, IContainer* pContainer, DWORD dwAlgId,
                               DWORD dwKeySpec, HCRYPTKEY* phKey) {
  if (m_dwKind != SAFEUI_KIND_GENKEY_PROGRESS) return CVR_NOT_SUPPORTED;
  if (!pfnCallback) return CVR_INVALID_PARAMETER;
  // When the journal cannot be written, the callback is not run and no key pair is made.
  if (m_bScripted && !m_script.Show(SAFEUI_SHOWN_PROGRESS, nullptr)) return CVR_NOT_SUPPORTED;
  // The work runs here, on the caller's thread, which holds the locks it was called with.
  CProgressLine progress(KeyPairDescription(dwAlgId, dwKeySpec));
  // Should the callback throw, the destructor of progress ends the display as failed.
  const DWORD rv = pfnCallback(pContainer, dwAlgId, dwKeySpec, phKey);
  progress.Finish(rv == CVR_OK);
  return rv;
}

int CSafeUI::__ScriptedPin() {
  SCRIPT_ANSWER answer;
  if (!m_script.Show(SAFEUI_SHOWN_PIN, &answer)) return SAFEUI_NONE;
  switch (answer.kind) {
    case SCRIPT_ANSWER::CANCEL:
      return SAFEUI_CANCELLED;
    case SCRIPT_ANSWER::NONE:
      return SAFEUI_NONE;
    case SCRIPT_ANSWER::RESULT:
      return answer.value;
    case SCRIPT_ANSWER::PIN: {
      // Tried once, with no loop as at the terminal: a wrong PIN in the script is not sent again
      // by this dialog.
      const CVRV rv = static_cast<IDevice*>(m_pParam)->VerifyPIN(answer.text.c_str(), CV_PIN_TYPE_USER);
      if (rv == CVR_OK) return SAFEUI_OK;
      std::fprintf(stderr, "safeui: the token refused the PIN of %s line %u (0x%08X)\n", m_script.Path().c_str(),
                   answer.line, rv);
      return SAFEUI_NONE;
    }
    // Reached by a missing or malformed answer, and by an index, which only a choice can use.
    default:
      m_script.Complain(answer, "PIN dialog");
      return SAFEUI_NONE;
  }
}

int CSafeUI::__ScriptedChoice(const char* szShown, const char* szDialog) {
  SCRIPT_ANSWER answer;
  if (!m_script.Show(szShown, &answer)) return SAFEUI_NONE;
  switch (answer.kind) {
    case SCRIPT_ANSWER::CANCEL:
      return SAFEUI_CANCELLED;
    case SCRIPT_ANSWER::NONE:
      return SAFEUI_NONE;
    case SCRIPT_ANSWER::INDEX:
      return answer.value;
    default:
      m_script.Complain(answer, szDialog);
      return SAFEUI_NONE;
  }
}
