#pragma once
// A device whose transport is a token-simulator engine in this process: the raw exchange hands the
// command to the engine and answers by the transport contract (data without SW1 SW2, the capacity
// checked, 0 or 0xC000xxxx). The reset command 00 00 00 00 answers the ATR, as a reader does.
#include "CVKeyMgr/Device/CDevice.h"
#include "engine/CardEngine.h"

class CEngineDevice : public CDevice {
 public:
  explicit CEngineDevice(tokensim::CardEngine* pEngine) : m_pEngine(pEngine) {}
  ~CEngineDevice() override { Disconnect(); }

  CVRV Connect(const char* szName) override;
  void Disconnect() override { m_bConnected = false; }
  CVRV __SendAPDU(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen) override;

 private:
  tokensim::CardEngine* m_pEngine;
  bool m_bConnected = false;
};
