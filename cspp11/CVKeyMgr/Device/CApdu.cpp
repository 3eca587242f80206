/*
 * Builds a command in a fixed buffer: the constructor writes the five header bytes, the append
 * methods add data behind them, and the destructor wipes everything.
 */
#include "CVKeyMgr/Device/CApdu.h"

#include <cstring>

CApdu::CApdu(BYTE bCla, BYTE bIns, BYTE bP1, BYTE bP2, BYTE bP3) : m_buf{}, m_dwSize(HEADER_LEN), m_bValid(true) {
  m_buf[0] = bCla;
  m_buf[1] = bIns;
  m_buf[2] = bP1;
  m_buf[3] = bP2;
  m_buf[4] = bP3;
}

CApdu::~CApdu() { explicit_bzero(m_buf, sizeof(m_buf)); }

CApdu& CApdu::Append(const BYTE* pbData, DWORD dwLen) {
  if (dwLen == 0) return *this;
  // A refused append leaves the bytes as they were and clears m_bValid, which later appends never
  // set again.
  if (pbData == nullptr || dwLen > MAX_DATA_LEN - DataLen()) {
    m_bValid = false;
    return *this;
  }
  std::memcpy(m_buf + m_dwSize, pbData, dwLen);
  m_dwSize += dwLen;
  // The first non-empty append replaces the bP3 given to the constructor with the data length.
  m_buf[4] = static_cast<BYTE>(DataLen());
  return *this;
}

CApdu& CApdu::AppendByte(BYTE b) { return Append(&b, 1); }

CApdu& CApdu::AppendWord(WORD w) {
  const BYTE be[2] = {static_cast<BYTE>(w >> 8), static_cast<BYTE>(w & 0xFF)};
  return Append(be, 2);
}
