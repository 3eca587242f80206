/*
 * Adapts an IDevice to the ISlotDevice interface, adding the capacity checks that the IDevice text
 * calls lack. OpenDevice creates the device and hands it to a wrapper, which owns it until
 * Release.
 */
#include "CVKeyMgr/Device/CSlotDeviceOpener.h"

#include <cstring>
#include <new>

#include "CVKeyMgr/Device/IDevice.h"

namespace {

// Copies a terminated text into a buffer of dwCapacity bytes; a text that does not fit is refused.
CVRV CopyBounded(const char* szText, char* szOut, uint32_t dwCapacity) {
  const size_t len = std::strlen(szText);
  // Using >= keeps room for the NUL: 32 characters need a capacity of 33. On refusal the output is
  // not written.
  if (szOut == nullptr || len >= dwCapacity) return CVR_BUFFER_TOO_SMALL;
  std::memcpy(szOut, szText, len + 1);
  return CVR_OK;
}

class CSlotDevice : public ISlotDevice {
 public:
  explicit CSlotDevice(IDevice* pDevice) : m_pDevice(pDevice) {}

  CVRV GetLabel(char* szLabel, uint32_t dwCapacity) override {
    // The device call takes no capacity, so it fills a full-size local buffer first.
    char label[CV_LABEL_BUFFER];
    const CVRV rv = m_pDevice->GetLabel(label);
    return rv != CVR_OK ? rv : CopyBounded(label, szLabel, dwCapacity);
  }

  CVRV GetSN(char* szSerial, uint32_t dwCapacity) override {
    char serial[CV_SN_BUFFER];
    const CVRV rv = m_pDevice->GetSN(serial);
    return rv != CVR_OK ? rv : CopyBounded(serial, szSerial, dwCapacity);
  }

  void Release() override {
    m_pDevice->Release();
    // The private destructor makes Release the way to end the object; it must not be used
    // afterwards.
    delete this;
  }

 private:
  ~CSlotDevice() override = default;
  IDevice* m_pDevice;
};

}  // namespace

CSlotDeviceOpener* CSlotDeviceOpener::Instance() {
  static CSlotDeviceOpener s_opener;
  return &s_opener;
}

CVRV CSlotDeviceOpener::OpenDevice(const char* szDevName, ISlotDevice** ppDevice) {
  if (ppDevice == nullptr) return CVR_INVALID_PARAMETER;
  *ppDevice = nullptr;
  IDevice* pDevice = nullptr;
  const CVRV rv = IDevice::CreateIDevice(szDevName, 0, &pDevice);
  if (rv != CVR_OK) return rv;
  CSlotDevice* pSlotDevice = new (std::nothrow) CSlotDevice(pDevice);
  if (pSlotDevice == nullptr) {
    // No wrapper took ownership, so the device is released here.
    pDevice->Release();
    return CVR_NO_MEMORY;
  }
  *ppDevice = pSlotDevice;
  return CVR_OK;
}
