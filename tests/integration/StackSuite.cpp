/*
 * Brings the token layer up over a harness of simulated cards and takes it down again for
 * integration tests. StartStack attaches only once the harness has started; LookupToken then
 * fetches the token under test through the shared manager. Slot records live in a shared block
 * keyed by reader name, so they are dropped both before enumeration and at teardown.
 */
#include "integration/StackSuite.h"

#include "CVCache/CSlotInfoShareMemory.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/TokenMgr/TokenLayerDllMain.h"

namespace integration {

namespace {

class NoSessions : public ITokenPkcs11Layer {
 public:
  CVRV CreateSession(IToken*, DWORD, void*, void*, ISession**) override { return CVR_NOT_SUPPORTED; }
  void DestroySession(ISession*) override {}
  void SetSessionLoginState(ISession*, DWORD) override {}
  CVRV GetSessionInfo(ISession*, CV_TOKEN_SESSION_INFO*) override { return CVR_NOT_SUPPORTED; }
  CVRV LoadObjects(IToken*, std::list<IObject*>*) override { return CVR_OK; }
  void GetObjectLabel(IObject*, char* sz, DWORD n) override {
    // With n of 0 there is no room even for the terminator, so the buffer is left untouched.
    if (n) sz[0] = 0;
  }
  void DestroyObject(IObject*, BOOL) override {}
};

}  // namespace

ITokenPkcs11Layer* NoSessionsLayer() {
  // One instance serves every caller and is built on the first call; callers must not delete it.
  static NoSessions layer;
  return &layer;
}

void AttachTokenLayer(ITokenPkcs11Layer* pLayer, const PcscHarness* forgetFor, DWORD readers) {
  SetTokenPkcs11Layer(pLayer);
  TokenLayerDllMain(nullptr, DLL_PROCESS_ATTACH);
  if (forgetFor)
    for (size_t i = 0; i < forgetFor->CardCount(); ++i) ForgetSlot(forgetFor->ReaderName(i));
  char names[CV_MAX_DEV_PER_TRANSPORT][CV_MAX_DEV_NAME];
  DWORD n = 0;
  // Repeats until the count matches, three tries at most. With readers 0, n already matches and no
  // enumeration runs.
  for (int attempt = 0; attempt < 3 && n != readers; ++attempt)
    if (IDevice::EnumDevice(CV_DEV_TYPE_CCID, nullptr, names, CV_MAX_DEV_PER_TRANSPORT, &n) != CVR_OK) n = 0;
  Mgr()->Initialize();
}

void DetachTokenLayer() {
  Mgr()->Finalize();
  TokenLayerDllMain(nullptr, DLL_PROCESS_DETACH);
  SetTokenPkcs11Layer(nullptr);
}

void ForgetSlot(const std::string& reader) {
  uint32_t slot = 0;
  CSlotInfoShareMemory* block = CSlotInfoShareMemory::GetInstance();
  if (block->FindSlotByDevName(reader.c_str(), &slot)) block->RemoveSlot(slot);
}

IToken* LookupToken(DWORD flags) {
  BOOL bPresent = TRUE;
  DWORD ids[CV_MAX_DEV_SUM] = {};
  DWORD n = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // n goes in as the capacity of ids and comes back as the slot count, so each try must reset
    // it.
    n = CV_MAX_DEV_SUM;
    if (Mgr()->GetSlotList(flags, &bPresent, ids, &n) == CVR_OK && n == 1) break;
  }
  // An ambiguous result is refused: two slots on all three tries give null, not the first token.
  if (n != 1) return nullptr;
  DWORD dwKeyType = CV_TOKEN_KEY_SLOTID;
  IToken* pToken = nullptr;
  return Mgr()->GetToken(&ids[0], &dwKeyType, &pToken) == CVR_OK ? pToken : nullptr;
}

void StackSuite::StartStack(const std::vector<SimulatedCard>& cards, ITokenPkcs11Layer* pLayer) {
  if (StartHarness(cards)) AttachTokenLayer(pLayer, harness, static_cast<DWORD>(cards.size()));
}

void StackSuite::StopStack() {
  if (harness) {
    // Reader names come from the harness, so this must run before StopHarness.
    for (size_t i = 0; i < harness->CardCount(); ++i) ForgetSlot(harness->ReaderName(i));
    DetachTokenLayer();
  }
  StopHarness();
}

}  // namespace integration
