#pragma once
// A token that presents itself as a USB HID device (device type 4). A framed APDU travels in one
// report to the device and the framed answer comes back in one report: interrupt reports when the
// device has an input report, else feature reports set and polled. Report: the report ID 00, the
// frame, zero padding. Command frame: 'C', the APDU length (two bytes, big-endian), the APDU.
// Answer frame: 'R', L (two bytes, big-endian), then L bytes: the data and SW1 SW2.
#include "CVKeyMgr/Device/CDevice.h"
#include "CVPlatform/HidRaw.h"

class CDevHID : public CDevice {
 public:
  static constexpr DWORD MODE_FEATURE = 0;
  static constexpr DWORD MODE_INTERRUPT = 1;
  static constexpr DWORD SEND_WAIT_MS = 2000;
  static constexpr DWORD RECV_TIMEOUT_S = 20;
  static constexpr DWORD RECV_TIMEOUT_KEYGEN_S = 50;
  static constexpr DWORD FEATURE_ATTEMPTS = 21;
  static constexpr DWORD SEM_TIMEOUT_SET_WAIT_MS = 400;
  static constexpr DWORD SEM_TIMEOUT_POLL_WAIT_MS = 1000;
  static constexpr DWORD CONFIG_LEN = 16;

  CDevHID();
  ~CDevHID() override;

  CVRV GetDevType(DWORD* pdwType) override;
  CVRV Connect(const char* szPath) override;
  void Disconnect() override;
  CVRV __SendAPDU(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen) override;

  // The supported devices into 12 entries of pNames (cleared first); *pdwCount the number listed.
  static CVRV EnumHIDDevices(char (*pNames)[CV_MAX_DEV_NAME], DWORD* pdwCount);

  // 0 or a failure value. Send writes the frame as one report; Recv takes one answer frame into
  // pbFrame (report size - 1 bytes) and sets *pdwFrameLen to L + 3.
  DWORD Send(DWORD dwMode, BYTE* pbFrame, DWORD dwFrameLen);
  DWORD Recv(DWORD dwMode, BYTE* pbFrame, DWORD* pdwFrameLen, DWORD dwTimeoutS);

  // The capabilities of an open device (its report lengths).
  static bool _GetCaps(int fd, CVHID_CAPS* pCaps);

  // The feature poll's delay after unsuccessful poll i.
  static DWORD PollDelay(DWORD dwPoll);

  WORD ReportSize() const { return m_wReportSize; }
  DWORD ReportMode() const { return m_dwReportMode; }

 private:
  WORD m_wReportSize;
  DWORD m_dwReportMode;
  int m_fd;
};
