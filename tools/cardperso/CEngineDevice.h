#pragma once
// A device whose transport is a token-simulator engine in this process: the raw exchange hands the
// command to the engine and answers by the transport contract (data without SW1 SW2, the capacity
// checked, 0 or 0xC000xxxx). The reset command 00 00 00 00 answers the ATR, as a reader does.
#include <vector>

#include "CVKeyMgr/Device/CDevice.h"
#include "engine/CardEngine.h"

class CEngineDevice : public CDevice {
 public:
  explicit CEngineDevice(tokensim::CardEngine* pEngine) : m_pEngine(pEngine) {}
  ~CEngineDevice() override { Disconnect(); }

  CVRV Connect(const char* szName) override;
  void Disconnect() override { m_bConnected = false; }
  CVRV __SendAPDU(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen) override;

  // The engine's raw answer (data then SW1 SW2) to a command; the reset command resets the engine
  // and answers its ATR followed by 90 00.
  static std::vector<uint8_t> EngineExchange(tokensim::CardEngine& engine, const BYTE* pbAPDU, DWORD dwAPDULen);
  // A raw answer by the transport contract: the data without SW1 SW2 into the caller's capacity
  // (*pdwAnswerLen in and out), CVR_OK for 90 00 and the card status otherwise; rvShort for an
  // answer without a status word.
  static CVRV TransportAnswer(const std::vector<uint8_t>& raw, BYTE* pbAnswer, DWORD* pdwAnswerLen, CVRV rvShort);

 private:
  tokensim::CardEngine* m_pEngine;
  bool m_bConnected = false;
};
