/*
 * Carries commands to a simulator engine in the same process instead of a reader. __SendAPDU
 * refuses until Connect has succeeded, then gets the raw answer from EngineExchange and lets
 * TransportAnswer split it into data, length and return code.
 */
#include "CEngineDevice.h"

#include <cstring>

CVRV CEngineDevice::Connect(const char* /*szName*/) {
  if (m_pEngine == nullptr) return CVR_NO_DEVICE;
  m_bConnected = true;
  return CVR_OK;
}

CVRV CEngineDevice::__SendAPDU(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen) {
  if (!m_bConnected) return CVR_NO_DEVICE;
  return TransportAnswer(EngineExchange(*m_pEngine, pbAPDU, dwAPDULen), pbAnswer, pdwAnswerLen, CVR_NO_DEVICE);
}

std::vector<uint8_t> CEngineDevice::EngineExchange(tokensim::CardEngine& engine, const BYTE* pbAPDU, DWORD dwAPDULen) {
  // Only the first four bytes are compared, so a longer command beginning 00 00 00 00 also resets.
  if (dwAPDULen >= 4 && pbAPDU[0] == 0 && pbAPDU[1] == 0 && pbAPDU[2] == 0 && pbAPDU[3] == 0) {
    engine.Reset();
    std::vector<uint8_t> raw = engine.Atr();
    raw.push_back(0x90);
    raw.push_back(0x00);
    return raw;
  }
  return engine.Transmit(pbAPDU, dwAPDULen);
}

CVRV CEngineDevice::TransportAnswer(const std::vector<uint8_t>& raw, BYTE* pbAnswer, DWORD* pdwAnswerLen,
                                    CVRV rvShort) {
  if (raw.size() < 2) return rvShort;
  const DWORD dataLen = static_cast<DWORD>(raw.size() - 2);
  // Checked before anything is written, so a refusal leaves the caller's buffer and length as they
  // were.
  if (dataLen > *pdwAnswerLen) return CVR_BUFFER_TOO_SMALL;
  if (dataLen) std::memcpy(pbAnswer, raw.data(), dataLen);
  *pdwAnswerLen = dataLen;
  // The data is delivered for failing status words too. The raw answer 01 02 90 00 gives two bytes
  // and CVR_OK.
  const uint8_t sw1 = raw[dataLen], sw2 = raw[dataLen + 1];
  return (sw1 == 0x90 && sw2 == 0x00) ? CVR_OK : CVR_CARD_STATUS(sw1, sw2);
}
