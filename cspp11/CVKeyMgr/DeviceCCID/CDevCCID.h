#pragma once
// A token behind a PC/SC smart-card reader (device type 8), reached through the smart-card service:
// the enumerator lists the readers that hold a card and match the reader name pattern, and the
// device connects to its reader by name (shared, T=0 or T=1) and exchanges APDUs with the T=0
// protocol control information.
//
// All connections use one process-wide service context, established by the first enumeration. When
// a listing fails the context is given up for a new one, but it is released only once no device
// handle uses it any more (releasing a context closes every handle made through it).
#include "CVKeyMgr/Device/CDevice.h"
#include "CVPlatform/SCard.h"

class ISCardApi;

class CDevCCID : public CDevice {
 public:
  CDevCCID();
  ~CDevCCID() override;

  CVRV GetDevType(DWORD* pdwType) override;
  CVRV Connect(const char* szName) override;
  void Disconnect() override;
  CVRV __SendAPDU(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen) override;

  // Adds the usable readers after the *pdwCount entries already in pNames, up to dwCapacity and at
  // most 12 entries in all.
  static CVRV EnumCCIDDevices(char (*pNames)[CV_MAX_DEV_NAME], DWORD dwCapacity, DWORD* pdwCount);

  // Puts another smart-card service in place (null: the system's) and returns the one it replaced.
  // The contexts of the old one are given back; no device of this transport may be open.
  static ISCardApi* SetSCardApi(ISCardApi* pApi);

  // Makes the transport's process-wide objects (the service and its contexts) now.
  static void MakeProcessObjects();

  // The reader control code of the warm reset after another program reset the card, and its input.
  static constexpr DWORD IOCTL_SMARTCARD_POWER = 0x310004;
  static constexpr DWORD SCARD_WARM_RESET = 2;

 private:
  // The reset command: reset the card and answer its ATR.
  CVRV __ResetCard(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen);
  // Takes the handle back after another program reset the card.
  CVRV __RecoverFromReset();

  CVSCARDHANDLE m_hCard;
  CVSCARDCONTEXT m_hContext;  // the context m_hCard was made through
};
