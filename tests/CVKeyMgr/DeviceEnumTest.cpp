// Name patterns, the type checks of enumeration and the factory's failures; the enumeration of real
// readers runs in the integration suite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "CVKeyMgr/Device/IDevice.h"
#include "TestDevice.h"
#include "support/TestEnvironment.h"

namespace {

// The unit tests never meet a smart-card service: the client library looks for one at a path where
// there is none.
const bool kNoService = [] {
  // Runs during static initialisation, ahead of the tests that reach the client library. The last
  // argument replaces a value already present in the environment.
  setenv("PCSCLITE_CSOCK_NAME", (testsupport::RunFolder() + "/no-pcscd.comm").c_str(), 1);
  return true;
}();

}  // namespace

// A name is judged together with its type, without regard to case and with text allowed before the
// pattern. The same usb_key product is accepted as CV_DEV_TYPE_UDISK but not as
// CV_DEV_TYPE_UCDROM, and types 0 and 32 fail even with a good name.
TEST(DeviceNames, SupportedDevicePatterns) {
  struct Case {
    const char* path;
    DWORD type;
    bool expected;
  } cases[] = {
      {"Calvorin SmartCard Reader 00 00", CV_DEV_TYPE_CCID, true},
      {"virtual calvorin smartcard reader [slot 1] 01 00", CV_DEV_TYPE_CCID, true},
      {"Other Vendor Reader 00 00", CV_DEV_TYPE_CCID, false},
      {"\\\\?\\usbstor#cdrom&ven_x&prod_calvorin_key&rev_1.00", CV_DEV_TYPE_UCDROM, true},
      {"\\\\?\\usbstor\\disk&ven_x&prod_usb_key", CV_DEV_TYPE_UDISK, true},
      {"\\\\?\\usbstor#cdrom&ven_x&prod_usb_key", CV_DEV_TYPE_UCDROM, false},
      {"\\\\?\\hid#vid_1234&pid_7a3e#7&1", CV_DEV_TYPE_HID, true},
      {"/dev/hidraw\\7a3e", CV_DEV_TYPE_HID, true},
      {"E:", CV_DEV_TYPE_SD, true},
      {"Calvorin SmartCard Reader", 32, false},
      {"Calvorin SmartCard Reader", 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IDevice::IsSupportedDevice(c.path, c.type), c.expected) << c.path;
  EXPECT_FALSE(IDevice::IsSupportedDevice(nullptr, CV_DEV_TYPE_CCID));
  // The pattern has 25 characters, so this name has 285 and is refused although it starts
  // correctly.
  const std::string tooLong = "CALVORIN SMARTCARD READER" + std::string(260, 'x');
  EXPECT_FALSE(IDevice::IsSupportedDevice(tooLong.c_str(), CV_DEV_TYPE_CCID));
  // 25 characters of pattern and 234 of filler make 259, which is still accepted.
  const std::string longest = "CALVORIN SMARTCARD READER" + std::string(259 - 25, 'x');
  EXPECT_TRUE(IDevice::IsSupportedDevice(longest.c_str(), CV_DEV_TYPE_CCID));
}

TEST(DeviceEnum, UnknownTypesAreRefused) {
  for (DWORD types : {0u, 32u, 64u}) {
    DWORD count = 77;
    char names[2][CV_MAX_DEV_NAME];
    EXPECT_EQ(IDevice::EnumDevice(types, nullptr, names, 2, &count), CVR_UNKNOWN_DEVICE_TYPE);
    // A refused type leaves the caller's count as it was.
    EXPECT_EQ(count, 77u);
  }
  // Types whose transports are not built list nothing.
  DWORD count = 77;
  DEVRECORD records[2];
  // Types are combined as bits in one call, and here the results would go to records instead of
  // names. Success with nothing found does write the count.
  EXPECT_EQ(IDevice::EnumDevice(CV_DEV_TYPE_HID | CV_DEV_TYPE_SD | CV_DEV_TYPE_UDISK, records, nullptr, 2, &count),
            CVR_OK);
  EXPECT_EQ(count, 0u);
}

TEST(DeviceFactory, UnknownNamesAndRecords) {
  // A non-null dummy that is only compared, never dereferenced: it shows that a failed creation
  // resets the caller's pointer to null.
  IDevice* pDevice = reinterpret_cast<IDevice*>(0x1);
  EXPECT_EQ(IDevice::CreateIDevice("No Such Reader 00 00", 1, &pDevice), CVR_NO_DEVICE);
  EXPECT_EQ(pDevice, nullptr);
  EXPECT_NE(devtest::ReadLog().find("CreateIDevice No Such Reader 00 00 is not exist."), std::string::npos);
  EXPECT_EQ(IDevice::CreateIDevice(nullptr, 1, &pDevice), CVR_INVALID_PARAMETER);

  DEVRECORD record = {};
  std::strcpy(record.szName, "E:");
  // "E:" is a valid name for CV_DEV_TYPE_SD, so the refusal comes from the type. The value 3 has
  // two bits set, and a record is not accepted with such a combination.
  for (DWORD type : {0u, 3u, 64u}) {
    record.dwType = type;
    EXPECT_EQ(IDevice::CreateIDeviceFromRecord(&record, 1, &pDevice), 26u) << type;
  }
  EXPECT_EQ(IDevice::CreateIDeviceFromRecord(nullptr, 1, &pDevice), CVR_INVALID_PARAMETER);
}

TEST(DeviceBytes, BigEndianValues) {
  const BYTE bytes[4] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(BytesToUInt(bytes, 1), 0x12u);
  EXPECT_EQ(BytesToUInt(bytes, 2), 0x1234u);
  EXPECT_EQ(BytesToUInt(bytes, 4), 0x12345678u);
  // Widths other than 1, 2 and 4 give 0, as does a null pointer, so a caller cannot tell these
  // cases from a real value of zero.
  EXPECT_EQ(BytesToUInt(bytes, 3), 0u);
  EXPECT_EQ(BytesToUInt(nullptr, 2), 0u);
}

TEST(DeviceEnum, NoSmartCardServiceFailsTheReaderListing) {
  // Without the redirected path a service running on the machine could let the listing succeed.
  ASSERT_TRUE(kNoService);
  char names[2][CV_MAX_DEV_NAME];
  DWORD count = 77;
  EXPECT_EQ(IDevice::EnumDevice(CV_DEV_TYPE_CCID, nullptr, names, 2, &count), CVR_GENERAL_FAILURE);
  // Unlike a refused type, a failed listing sets the count to 0.
  EXPECT_EQ(count, 0u);
  const std::string log = devtest::ReadLog();
  EXPECT_NE(log.find(" Call SCardEstablishContext-U"), std::string::npos);
  // The caller sees only the general failure; the PC/SC code for a missing service, 0x8010001d, is
  // found in the log.
  EXPECT_NE(log.find(" SCardEstablishContext failed. LastError:0x8010001d"), std::string::npos);
}
