#pragma once
// A token that presents itself as a USB mass-storage device (a disk, device type 1, or a CD-ROM,
// device type 2). APDUs travel in two vendor SCSI commands: FA 3A carries the command frame ('C',
// the APDU length big-endian, the APDU) to the device, FA 08 reads the 512-byte answer frame back
// (a marker, L big-endian counting the data and SW1 SW2, then those L bytes).
#include "CVKeyMgr/Device/CDevice.h"

class CDevUdk : public CDevice {
 public:
  static constexpr DWORD FRAME = 512;
  static constexpr DWORD MAX_APDU = FRAME - 3;
  static constexpr BYTE CDB_LEN = 12;
  static constexpr BYTE SENSE_LEN = 96;
  static constexpr DWORD TIMEOUT_MS = 300000;

  CDevUdk();
  ~CDevUdk() override;

  // 1 for a name with "USBSTOR#DISK", 2 with "USBSTOR#CDROM", else 0; the result is always 0.
  CVRV GetDevType(DWORD* pdwType) override;
  CVRV Connect(const char* szPath) override;
  void Disconnect() override;
  CVRV __SendAPDU(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen) override;

  // The supported devices of a kind (1 disks, 2 CD-ROMs) into 12 entries of pNames (cleared
  // first); *pdwCount is the number listed.
  static CVRV EnumUdkDevices(char (*pNames)[CV_MAX_DEV_NAME], DWORD* pdwCount, DWORD dwKind);

 private:
  CVRV __Transfer(const BYTE* pbCdb, BYTE* pbData, DWORD dwLen, bool bDataIn, CVRV rvSense);

  int m_fd;
};
