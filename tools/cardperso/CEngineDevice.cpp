#include "CEngineDevice.h"

#include <cstring>
#include <vector>

CVRV CEngineDevice::Connect(const char* /*szName*/) {
  if (m_pEngine == nullptr) return CVR_NO_DEVICE;
  m_bConnected = true;
  return CVR_OK;
}

CVRV CEngineDevice::__SendAPDU(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen) {
  if (!m_bConnected) return CVR_NO_DEVICE;
  std::vector<uint8_t> raw;
  if (dwAPDULen >= 4 && pbAPDU[0] == 0 && pbAPDU[1] == 0 && pbAPDU[2] == 0 && pbAPDU[3] == 0) {
    m_pEngine->Reset();
    raw = m_pEngine->Atr();
    raw.push_back(0x90);
    raw.push_back(0x00);
  } else {
    raw = m_pEngine->Transmit(pbAPDU, dwAPDULen);
  }
  if (raw.size() < 2) return CVR_NO_DEVICE;
  const DWORD dataLen = static_cast<DWORD>(raw.size() - 2);
  if (dataLen > *pdwAnswerLen) return CVR_BUFFER_TOO_SMALL;
  if (dataLen) std::memcpy(pbAnswer, raw.data(), dataLen);
  *pdwAnswerLen = dataLen;
  const uint8_t sw1 = raw[dataLen], sw2 = raw[dataLen + 1];
  return (sw1 == 0x90 && sw2 == 0x00) ? CVR_OK : CVR_CARD_STATUS(sw1, sw2);
}
