#pragma once
// A token that presents itself as a removable drive holding the mailbox file "PlaceHolder.key"
// (device type 16). The token's firmware watches one 512-byte sector of that file: the host writes a
// command sector there and polls, with unbuffered reads, for the reply sector that replaces it.
//
// Placeholder file (the second sector, little-endian): at 512 the 16-byte signature, at 528 the u32
// offset of the mailbox sector, at 532 and 540 two u64 values kept in the session.
// Command sector: the 16-byte command marker, 01 80 00 00 (or 00 00 00 00 for the reload command),
// the APDU (at most 492 bytes; the rest zero). Reply sector: the 16-byte reply marker, EE at 16 while
// the firmware is busy, the data length L at 20 (big-endian), the data and SW1 SW2 from 22.
#include <cstdint>

#include "CVKeyMgr/Device/CDevice.h"
#include "CVKeyMgr/DeviceSD/CRawDevice.h"

constexpr DWORD CV_PLACEHOLDER_NAME_MAX = 19;

// The placeholder configuration of SetPlaceholderConfig.
struct PLACEHOLDER_CONFIG {
  BYTE bFlag1;
  BYTE bFlag2;
  WORD wValue1;
  WORD wValue2;
  char szFileName[CV_MAX_DEV_NAME];
};

// One connected mailbox device.
struct SDSession {
  int hFile;  // the placeholder file, opened without buffering
  CRawDevice rawDevice;
  char szDrive[CV_PLACEHOLDER_NAME_MAX + 1];
  WORD wValue1;
  WORD wValue2;
  DWORD dwCommOffset;
  uint64_t qwValue1;
  uint64_t qwValue2;
  BYTE* CommBuffer;  // 512 bytes, page-aligned, for every sector transfer
};

class CDevSD : public CDevice {
 public:
  static constexpr DWORD SECTOR = 512;
  static constexpr DWORD MAX_APDU = 492;
  static constexpr DWORD MAX_ANSWER = 488;  // what a reply sector holds besides its head and SW
  static constexpr DWORD MIN_DRIVE_BYTES = 0x500000;
  static constexpr DWORD READS_PER_ROUND = 5;
  static constexpr DWORD POLL_LIMIT_MS = 50000;

  CDevSD();
  ~CDevSD() override;

  CVRV GetDevType(DWORD* pdwType) override;
  CVRV Connect(const char* szDrive) override;
  void Disconnect() override;
  CVRV __SendAPDU(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen) override;

  // The qualifying drives as "E:\0F:\0\0"; with a null buffer only the size. *pdwSize is the
  // capacity in and the list length with its final NUL out.
  static CVRV EnumSDDevices(char* pszBuffer, DWORD* pdwSize, DWORD* pdwCount);
  static CVRV CheckPHFileAndLoadCommOffset(const char* szDrive, DWORD* pdwOffset, uint64_t* pqwValue1,
                                           uint64_t* pqwValue2);
  static CVRV SendReloadResponseCmd(int hFile, DWORD dwOffset, BYTE* pbBuffer);
  static void CloseSDSession(SDSession* pSession);
  static bool IsLiveSDSession(const SDSession* pSession);
  // Makes the transport's process-wide objects (the placeholder state and the session list) now.
  static void MakeProcessObjects();

  // The process-wide placeholder configuration, set once.
  static CVRV SetPlaceholderDefaults();
  static CVRV SetPlaceholderConfig(const PLACEHOLDER_CONFIG* pConfig);
  static bool IsPlaceholderConfigured();
  // Forgets the configuration, for tests that set it again.
  static void ResetPlaceholderConfigForTests();

  // The poll delay before the reads of round r.
  static DWORD PollDelay(DWORD dwRound);

 private:
  CVRV __Exchange(SDSession* pSession, BYTE* pbAnswer, DWORD* pdwAnswerLen);

  SDSession* m_pSession;
  bool m_bClosed;  // a session was connected and closed since
};
