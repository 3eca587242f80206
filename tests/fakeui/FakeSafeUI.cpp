// A user-interface library for tests, loaded by the provider in place of the real one: its dialogs
// answer what the test scripted through FakeSafeUIScript and count how often each kind was made.
// The PIN dialog verifies the scripted PIN through the device it was given, as a person's would.
#include <cstring>
#include <new>
#include <string>

#include "CVCSPImpl/CSPEntry/ISafeUI.h"
#include "CVKeyMgr/Device/IDevice.h"

namespace {

struct Script {
  int pinResult = SAFEUI_CANCELLED;  // DoModal's answer when no PIN is scripted
  std::string pin;                   // verified through the device when not empty
  int tokenIndex = SAFEUI_CANCELLED;
  int counts[8] = {};
  SAFEUI_TOKEN_LIST lastTokenList = {};
  void (*onCreate)(void*) = nullptr;  // run once while a dialog object is made
  void* onCreateArg = nullptr;
};
Script g_script;

class CFakeSafeUI : public ISafeUI {
 public:
  CFakeSafeUI(DWORD dwKind, void* pParam) : m_dwKind(dwKind), m_pParam(pParam) {}
  int DoModal() override {
    if (m_dwKind != SAFEUI_KIND_PIN) return SAFEUI_NONE;
    if (g_script.pin.empty()) return g_script.pinResult;
    IDevice* pDevice = static_cast<IDevice*>(m_pParam);
    return pDevice && pDevice->VerifyPIN(g_script.pin.c_str(), 1) == 0 ? SAFEUI_OK : 7;
  }
  void Release() override { delete this; }
  int GetSelectedIndex() override { return m_dwKind == SAFEUI_KIND_SELECT_TOKEN ? g_script.tokenIndex : SAFEUI_NONE; }
  int SelectContainer() override { return SAFEUI_NONE; }
  int Reserved() override { return SAFEUI_NONE; }
  DWORD RunWithProgress(PFN_GENKEYPAIR_CALLBACK pfn, IContainer* pContainer, DWORD dwAlgId, DWORD dwKeySpec,
                        HCRYPTKEY* phKey) override {
    return pfn ? pfn(pContainer, dwAlgId, dwKeySpec, phKey) : 0x80090020;
  }

 private:
  ~CFakeSafeUI() override = default;
  DWORD m_dwKind;
  void* m_pParam;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ISafeUI* CreateSafeUI(DWORD*, const DWORD* pdwKind, void* pParam) {
  if (pdwKind == nullptr || *pdwKind >= 8) return nullptr;
  ++g_script.counts[*pdwKind];
  if (g_script.onCreate) {
    void (*pfn)(void*) = g_script.onCreate;
    g_script.onCreate = nullptr;
    pfn(g_script.onCreateArg);
  }
  if (*pdwKind == SAFEUI_KIND_SELECT_TOKEN && pParam)
    std::memcpy(&g_script.lastTokenList, pParam, sizeof(g_script.lastTokenList));
  return new (std::nothrow) CFakeSafeUI(*pdwKind, pParam);
}

// The answers of the next dialogs: the PIN dialog's result (or, with a PIN, the device's verdict
// on it) and the index the token choice returns. The counts start again from 0.
extern "C" __attribute__((visibility("default"))) void FakeSafeUIScript(int pinResult, const char* szPin,
                                                                        int tokenIndex) {
  g_script.pinResult = pinResult;
  g_script.pin = szPin ? szPin : "";
  g_script.tokenIndex = tokenIndex;
  std::memset(g_script.counts, 0, sizeof(g_script.counts));
}

// How many dialogs of a kind were made since the last script.
extern "C" __attribute__((visibility("default"))) int FakeSafeUICount(DWORD dwKind) {
  return dwKind < 8 ? g_script.counts[dwKind] : 0;
}

// The token list of the last token-choice dialog.
extern "C" __attribute__((visibility("default"))) void FakeSafeUILastTokenList(SAFEUI_TOKEN_LIST* pList) {
  if (pList) std::memcpy(pList, &g_script.lastTokenList, sizeof(*pList));
}

// A function run once, on the caller's thread, while the next dialog object is made (the provider
// makes the PIN dialog with its lock released: another caller may run then).
extern "C" __attribute__((visibility("default"))) void FakeSafeUIOnCreate(void (*pfn)(void*), void* pArg) {
  g_script.onCreate = pfn;
  g_script.onCreateArg = pArg;
}
