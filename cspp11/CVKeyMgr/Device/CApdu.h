#pragma once
// The one builder of command APDUs: CLA INS P1 P2 P3 followed by at most 255 data bytes. A command
// without data carries P3 as its Le; appending data makes P3 the data length (Lc). Multi-byte
// values are appended big-endian. The bytes are wiped when the object ends, since commands may
// carry cryptograms and key material.
#include <cstdint>

#include "CVPlatform/WinTypes.h"

class CApdu {
 public:
  static constexpr DWORD HEADER_LEN = 5;
  static constexpr DWORD MAX_DATA_LEN = 255;

  // A command of the five header bytes.
  CApdu(BYTE bCla, BYTE bIns, BYTE bP1, BYTE bP2, BYTE bP3 = 0);
  ~CApdu();
  CApdu(const CApdu&) = delete;
  CApdu& operator=(const CApdu&) = delete;

  // Append command data and set P3 to the data length. A command that would pass 255 data bytes is
  // marked invalid and keeps nothing more.
  CApdu& Append(const BYTE* pbData, DWORD dwLen);
  CApdu& AppendByte(BYTE b);
  CApdu& AppendWord(WORD w);

  // Sets P3 after the data (a command whose P3 is not its data length).
  void SetP3(BYTE bP3) { m_buf[4] = bP3; }

  bool IsValid() const { return m_bValid; }
  const BYTE* Bytes() const { return m_buf; }
  DWORD Size() const { return m_dwSize; }
  DWORD DataLen() const { return m_dwSize - HEADER_LEN; }

 private:
  BYTE m_buf[HEADER_LEN + MAX_DATA_LEN];
  DWORD m_dwSize;
  bool m_bValid;
};
