// An exchange whose device mutex cannot be taken fails before the transport is used, on every
// transport: a device connected without its mutex (as after a failed wait) sends nothing.
#include <gtest/gtest.h>

#include "CVKeyMgr/DeviceHID/CDevHID.h"
#include "CVKeyMgr/DeviceSD/CDevSD.h"
#include "CVKeyMgr/DeviceUDK/CDevUdk.h"
#include "FakeDrives.h"
#include "FakeHid.h"
#include "FakeScsi.h"
#include "TransportTestSupport.h"

TEST(ExchangeLock, NoMutexNoExchangeOnAnyTransport) {
  auto card = transporttest::NewCard();
  tokensim::MailboxFirmware firmware(*card);
  transporttest::FakeDrives drives;
  drives.drives['E'].files["PlaceHolder.key"] = transporttest::PlaceholderFile(1024, &firmware);
  transporttest::FakeHid hid(*card);
  transporttest::FakeScsi scsi(*card);
  CDevSD::ResetPlaceholderConfigForTests();
  ASSERT_EQ(CDevSD::SetPlaceholderDefaults(), CVR_OK);

  CDevSD sd;
  CDevHID hidDevice;
  CDevUdk udk;
  ASSERT_EQ(sd.Connect("E:"), CVR_OK);
  ASSERT_EQ(hidDevice.Connect("\\\\?\\hid#vid_1015&pid_7a3e#hidraw0#x"), CVR_OK);
  ASSERT_EQ(udk.Connect("\\\\?\\usbstor#cdrom&ven_v&prod_calvorin_key#sr0#x"), CVR_OK);
  const transporttest::Bytes apdu = transporttest::Hex("803200000E");
  for (CDevice* device : {static_cast<CDevice*>(&sd), static_cast<CDevice*>(&hidDevice), static_cast<CDevice*>(&udk)}) {
    BYTE buf[64];
    DWORD len = sizeof(buf);
    EXPECT_EQ(device->SendAPDU(apdu.data(), 5, buf, &len), CVR_INVALID_HANDLE);
    EXPECT_EQ(len, sizeof(buf));
  }
  EXPECT_TRUE(drives.mailboxWrites.empty());
  EXPECT_TRUE(hid.reportsWritten.empty());
  EXPECT_TRUE(scsi.calls.empty());
  // The same devices exchange once the transport is reached directly.
  BYTE buf[64];
  DWORD len = sizeof(buf);
  EXPECT_EQ(sd.__SendAPDU(apdu.data(), 5, buf, &len), CVR_OK);
}
