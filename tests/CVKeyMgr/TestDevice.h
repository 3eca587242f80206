#pragma once
// A device whose transport is the token simulator in this process: the raw exchange hands the
// command to the card engine and answers by the transport contract (data without SW1 SW2, the
// capacity checked, 0 or 0xC000xxxx). A script of raw answers (data followed by SW1 SW2) or of
// transport failures can stand in front of the engine, and every command sent is recorded.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "CVKeyMgr/Device/CDevice.h"
#include "engine/CardEngine.h"

namespace devtest {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const char* text);
// Appends the status word SW1 SW2 to a raw card answer.
void AppendSW(Bytes& raw, uint16_t sw = 0x9000);

struct ScriptedAnswer {
  Bytes raw;         // data then SW1 SW2
  CVRV failure = 0;  // when nonzero, the transport fails with this code instead
};

class TestDevice : public CDevice {
 public:
  explicit TestDevice(tokensim::CardEngine* pEngine = nullptr) : m_pEngine(pEngine) {}
  ~TestDevice() override { Disconnect(); }

  CVRV Connect(const char* szName) override;
  void Disconnect() override { m_bConnected = false; }
  CVRV __SendAPDU(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen) override;

  HANDLE MutexHandle() const { return m_hMutex; }
  void Script(const Bytes& raw) { m_script.push_back({raw, 0}); }
  void ScriptFailure(CVRV rv) { m_script.push_back({{}, rv}); }
  void ClearScript() { m_script.clear(); }

  std::vector<Bytes> sent;
  CVRV connectResult = CVR_OK;
  std::string connectedName;

 private:
  tokensim::CardEngine* m_pEngine;
  std::deque<ScriptedAnswer> m_script;
  bool m_bConnected = false;
};

// A simulated card with a fixed serial and label, and a test device opened on it.
struct CardFixture {
  explicit CardFixture(const tokensim::CardOptions& options = DefaultOptions());
  static tokensim::CardOptions DefaultOptions();
  // Sends a raw command through the device; the status as CVRV.
  CVRV Raw(const char* hex);
  // Creates a transparent EF of the given size under the current DF.
  CVRV CreateEF(uint16_t fid, uint16_t size);

  std::unique_ptr<tokensim::CardEngine> engine;
  std::unique_ptr<TestDevice> device;
};

// Log lines written so far by this process's logger (the test logger configuration is made on
// first use: level DBG into a folder of the run).
std::string ReadLog();

}  // namespace devtest
