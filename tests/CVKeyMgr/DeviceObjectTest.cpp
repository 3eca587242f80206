// The device object: opening, the device mutex and its name, the operation table, label,
// capabilities and the device-information record.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <string>
#include <thread>

#include "CVKeyMgr/Device/CApdu.h"
#include "TestDevice.h"

using devtest::AppendSW;
using devtest::Bytes;
using devtest::CardFixture;
using devtest::Hex;
using devtest::TestDevice;

namespace {

// Hashes the text in one call and writes two upper-case digits per byte, so the 32-byte SM3 digest
// becomes 64 characters. The mutex name test compares the device's own result with this one.
std::string Sm3Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sm3(), nullptr);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // The high half goes first: byte 0x5A becomes "5", then "A".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace

TEST(DeviceOpen, NameAndSlotBounds) {
  // The cases sit on both sides of the limits: 259 characters pass while 260 and an empty name are
  // refused, and slots 0 and 12 pass while 13 is refused.
  struct Case {
    size_t nameLen;
    DWORD slot;
    CVRV expected;
  } cases[] = {
      {259, 1, CVR_OK}, {260, 1, CVR_INVALID_PARAMETER}, {0, 1, CVR_INVALID_PARAMETER},
      {10, 12, CVR_OK}, {10, 13, CVR_INVALID_PARAMETER}, {10, 0, CVR_OK},
  };
  for (const Case& c : cases) {
    TestDevice dev;
    const std::string name(c.nameLen, 'r');
    EXPECT_EQ(dev.Open(name.c_str(), c.slot), c.expected) << c.nameLen << " " << c.slot;
    EXPECT_EQ(dev.MutexHandle() != nullptr, c.expected == CVR_OK) << "no mutex is made for a refused open";
    if (c.expected == CVR_OK) {
      char out[CV_MAX_DEV_NAME];
      ASSERT_EQ(dev.GetName(out), CVR_OK);
      std::string upper = name;
      // The cast to unsigned char is needed because toupper is undefined for negative values other
      // than EOF, which a plain char may hold.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(out, upper);
      EXPECT_EQ(dev.connectedName, name) << "the transport gets the name as given";
      // 99 lies outside the accepted slots, so a call that returned success without writing the
      // slot would show up below.
      DWORD slot = 99;
      ASSERT_EQ(dev.GetSlotID(&slot), CVR_OK);
      EXPECT_EQ(slot, c.slot);
    }
  }
  // The case with slot 13 is the one that leads to this log line, so the search has to come after
  // the loop.
  EXPECT_NE(devtest::ReadLog().find("SlotID > CV_MAX_DEV_SUM(12)"), std::string::npos);
}

TEST(DeviceOpen, AFailedConnectLeavesNoMutex) {
  TestDevice dev;
  // The result has to be set before Open, which runs the connect and hands its error back
  // unchanged.
  dev.connectResult = CVR_DEVICE_UNREACHABLE;
  EXPECT_EQ(dev.Open("Calvorin SmartCard Reader 00 00", 1), CVR_DEVICE_UNREACHABLE);
  EXPECT_EQ(dev.MutexHandle(), nullptr);
}

TEST(DeviceMutex, NameIsTheSm3OfTheUpperCasedText) {
  // 64 hex digits and the terminating null make 65 characters.
  char lower[65];
  char upper[65];
  ASSERT_TRUE(CDevice::_FormatDeviceMutexName("Calvorin SmartCard Reader 00 00", lower));
  ASSERT_TRUE(CDevice::_FormatDeviceMutexName("CALVORIN SMARTCARD READER 00 00", upper));
  EXPECT_STREQ(lower, upper);
  // The prefix is hashed together with the upper-cased name. Changing the prefix or the case rule
  // would give a different mutex name, and programs using the old and new names would no longer
  // exclude each other.
  EXPECT_EQ(std::string(lower), Sm3Hex("CV_UKEY_MUTEX_CALVORIN SMARTCARD READER 00 00"));
}

TEST(DeviceMutex, DevicesOnOneNameShareTheMutex) {
  TestDevice a;
  TestDevice b;
  ASSERT_EQ(a.Open("shared reader", 1), CVR_OK);
  // The names differ in case alone and the slots differ, so the lock shared below depends on the
  // name and not on the slot.
  ASSERT_EQ(b.Open("SHARED READER", 2), CVR_OK);
  ASSERT_EQ(a.Lock(1000), CVR_OK);
  // The mutex is recursive for its owner; another thread must wait.
  CVRV other = CVR_OK;
  // Joining at once makes the write to the captured result visible before it is read. The lock
  // runs out of time here because this thread still owns the mutex through the first device.
  std::thread([&] { other = b.Lock(100); }).join();
  EXPECT_EQ(other, CVR_GENERAL_FAILURE);
  EXPECT_EQ(a.Unlock(), CVR_OK);
  std::thread([&] {
    // Ownership belongs to a thread, so the thread that took the lock must also release it before
    // it ends.
    other = b.Lock(100);
    if (other == CVR_OK) b.Unlock();
  }).join();
  EXPECT_EQ(other, CVR_OK);
  TestDevice closed;
  EXPECT_EQ(closed.Lock(0), CVR_INVALID_HANDLE);
  EXPECT_EQ(closed.Unlock(), CVR_INVALID_HANDLE);
}

// The table is a binary contract: slot N is entry N + 1 (the destructor takes two entries).
TEST(DeviceTable, ReservedSlotsAnswerFromTheirPlace) {
  TestDevice dev;
  ASSERT_EQ(dev.Open("table reader", 1), CVR_OK);
  IDevice* pDevice = &dev;
  typedef CVRV (*NoArg)(IDevice*);
  // The object begins with the pointer to its virtual table, which is read here as a plain array
  // of entries.
  void** vtable = *reinterpret_cast<void***>(pDevice);
  struct Slot {
    int slot;
    CVRV expected;
  } slots[] = {{7, CVR_RESERVED_OPERATION}, {18, CVR_NOT_SUPPORTED}, {41, CVR_NOT_SUPPORTED},
               {53, CVR_NOT_SUPPORTED},     {54, CVR_NOT_SUPPORTED}, {55, CVR_NOT_SUPPORTED},
               {63, CVR_NOT_SUPPORTED},     {64, CVR_NOT_SUPPORTED}, {65, CVR_NOT_SUPPORTED}};
  for (const Slot& s : slots) {
    // Slot 7 is read from entry 8. The device is passed as an explicit first argument in place of
    // the hidden this pointer. Adding, removing or reordering virtual methods in the interface
    // would move these slots and break callers that index the table.
    const NoArg fn = reinterpret_cast<NoArg>(vtable[s.slot + 1]);
    EXPECT_EQ(fn(pDevice), s.expected) << "slot " << s.slot;
  }
  DWORD type = 0;
  EXPECT_EQ(pDevice->GetDevType(&type), CVR_NOT_SUPPORTED);
  // Slot 10 through the table reaches SendAPDU.
  typedef CVRV (*Send)(IDevice*, const BYTE*, DWORD, BYTE*, DWORD*);
  dev.Script(Hex("01029000"));
  const Bytes apdu = Hex("8032000002");
  BYTE answer[8];
  // The length is the buffer size going in and the answer size coming out. The four scripted bytes
  // yield 2, since the status word 9000 is not counted.
  DWORD len = sizeof(answer);
  EXPECT_EQ(reinterpret_cast<Send>(vtable[11])(pDevice, apdu.data(), 5, answer, &len), CVR_OK);
  EXPECT_EQ(len, 2u);
  EXPECT_TRUE(dev.sent.size() == 1 && dev.sent[0] == apdu);
}

TEST(DeviceLabel, SetAndGetOnTheCard) {
  CardFixture card;
  EXPECT_EQ(card.device->SetLabel("New Label"), CVR_OK);
  // The length byte 0B counts 11 bytes: 06, the text length 09, and the nine characters of the
  // label.
  EXPECT_EQ(card.device->sent.back(), Hex("803000030B"
                                          "06"
                                          "09"
                                          "4E6577204C6162656C"));
  char label[CV_LABEL_BUFFER];
  ASSERT_EQ(card.device->GetLabel(label), CVR_OK);
  EXPECT_STREQ(label, "New Label");
  EXPECT_EQ(card.device->sent.back(), Hex("8032000322"));
  // 32 characters is the longest label accepted, and it comes back whole through GetLabel. The
  // device record keeps one character less.
  const std::string longest(32, 'L');
  EXPECT_EQ(card.device->SetLabel(longest.c_str()), CVR_OK);
  ASSERT_EQ(card.device->GetLabel(label), CVR_OK);
  EXPECT_EQ(std::string(label), longest);
}

TEST(DeviceLabel, RefusedWithoutACommand) {
  TestDevice dev;
  ASSERT_EQ(dev.Open("label reader", 1), CVR_OK);
  const std::string tooLong(33, 'x');
  EXPECT_EQ(dev.SetLabel(tooLong.c_str()), CVR_INVALID_PARAMETER);
  EXPECT_EQ(dev.SetLabel(""), CVR_INVALID_PARAMETER);
  EXPECT_EQ(dev.SetLabel(nullptr), CVR_INVALID_PARAMETER);
  // Refusal happens before anything is sent, so a bad label never reaches the card.
  EXPECT_TRUE(dev.sent.empty());
}

TEST(DeviceLabel, AnswersThatDoNotFitTheFieldAreRefused) {
  TestDevice dev;
  ASSERT_EQ(dev.Open("label reader", 1), CVR_OK);
  Bytes overLong = {33};
  overLong.insert(overLong.end(), 33, 'A');
  AppendSW(overLong);
  // The three answers fail differently: a length of 33 with all its bytes present is over the 32
  // limit, a length of 5 is followed by two bytes, and the last holds no data at all.
  const Bytes cases[] = {overLong, Hex("0541429000"), Hex("9000")};
  for (const Bytes& raw : cases) {
    dev.Script(raw);
    char label[CV_LABEL_BUFFER + 8];
    // The fill pattern shows whether a refused answer still wrote to the caller's buffer.
    std::memset(label, 0x5A, sizeof(label));
    EXPECT_EQ(dev.GetLabel(label), CVR_DATA_INVALID);
    EXPECT_EQ(label[0], 0x5A);
  }
}

TEST(DeviceCaps, ShortAnswersFail) {
  TestDevice dev;
  ASSERT_EQ(dev.Open("caps reader", 1), CVR_OK);
  DWORD a = 7, b = 7, c = 7;
  // Two data bytes are one short of the three needed, and the first output keeps its 7.
  dev.Script(Hex("01029000"));
  EXPECT_EQ(dev.GetDevCaps(&a, &b, &c), CVR_DATA_INVALID);
  EXPECT_EQ(a, 7u);
  dev.Script(Hex("0A0B0C9000"));
  ASSERT_EQ(dev.GetDevCaps(&a, &b, &c), CVR_OK);
  EXPECT_EQ(dev.sent.back(), Hex("8032000700"));
  EXPECT_EQ(a, 0x0Au);
  // The answer order is not the argument order: the second byte, 0B, goes to the third argument
  // and the third byte, 0C, to the second.
  EXPECT_EQ(c, 0x0Bu);
  EXPECT_EQ(b, 0x0Cu);
}

TEST(DeviceInfo, RecordFromTheCard) {
  CardFixture card;
  CV_DEVINFO info;
  // Filling the record with 0xCC first means the zeros checked below must have been written by
  // GetDevInfo.
  std::memset(&info, 0xCC, sizeof(info));
  ASSERT_EQ(card.device->GetDevInfo(&info), CVR_OK);
  const BYTE* raw = reinterpret_cast<const BYTE*>(&info);
  EXPECT_EQ(raw[0], 1);
  EXPECT_EQ(raw[1], 0);
  // The raw offsets pin the binary layout: text fields start at 2, 66, 130 and 162, so the first
  // two are 64 bytes wide and the label has 32.
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 2), "Calvorin");
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 66), "Calvorin");
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 130), "Test Token");
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 162), "0123456789ABCDEF");
  DWORD constants[4];
  std::memcpy(constants, raw + 212, sizeof(constants));
  EXPECT_EQ(constants[0], 768u);
  EXPECT_EQ(constants[1], 256u);
  EXPECT_EQ(constants[2], 32u);
  EXPECT_EQ(constants[3], 128u);
  // The four constants take bytes 212 to 227, and everything after them must be zero.
  for (size_t i = 228; i < sizeof(info); ++i) ASSERT_EQ(raw[i], 0) << i;
  for (size_t i = 197; i < 200; ++i) ASSERT_EQ(raw[i], 0) << i;
  DWORD caps[3];
  ASSERT_EQ(card.device->GetDevCaps(&caps[0], &caps[1], &caps[2]), CVR_OK);
  EXPECT_EQ(info.dwCaps1, caps[0]);
  EXPECT_EQ(info.dwCaps2, caps[1]);
  EXPECT_EQ(info.dwCaps3, caps[2]);
}

TEST(DeviceInfo, LongTextsAreCutToTheirField) {
  tokensim::CardOptions options = CardFixture::DefaultOptions();
  // These 16 bytes make 32 hex digits, but the field holds 31 and a null, so the final F is
  // dropped. The 32-character label loses its last character in the same way.
  options.serial = Hex("00112233445566778899AABBCCDDEEFF");
  options.label = std::string(32, 'Q');
  CardFixture card(options);
  CV_DEVINFO info;
  ASSERT_EQ(card.device->GetDevInfo(&info), CVR_OK);
  EXPECT_EQ(std::string(info.szLabel), std::string(31, 'Q'));
  EXPECT_EQ(std::string(info.szSerialNumber), "00112233445566778899AABBCCDDEEF");
}

TEST(DeviceAtr, ResetGivesTheAtrAsHexText) {
  CardFixture card;
  char atr[CV_ATR_TEXT_BUFFER];
  ASSERT_EQ(card.device->GetATR(atr), CVR_OK);
  EXPECT_STREQ(atr, "3B021450");
  EXPECT_EQ(card.device->sent.back(), Hex("0000000000"));
}

TEST(DeviceApduBuilder, BytesAndLimits) {
  CApdu apdu(0x80, 0x30, 0x00, 0x03);
  apdu.AppendByte(0x06).AppendWord(0xEF01);
  // The builder keeps the length byte current, 03 here, and stores a word with its high byte
  // first, so 0xEF01 becomes EF 01.
  EXPECT_EQ(Bytes(apdu.Bytes(), apdu.Bytes() + apdu.Size()), Hex("8030000303 06EF01"));
  Bytes big(255, 1);
  CApdu full(0x00, 0xD6, 0, 0);
  full.Append(big.data(), 255);
  EXPECT_TRUE(full.IsValid());
  // Five header bytes and 255 data bytes give 260. One more data byte no longer fits the one-byte
  // length, and the builder then reports itself invalid.
  EXPECT_EQ(full.Size(), 260u);
  EXPECT_EQ(full.Bytes()[4], 0xFF);
  full.AppendByte(0);
  EXPECT_FALSE(full.IsValid());
  TestDevice dev;
  ASSERT_EQ(dev.Open("builder reader", 1), CVR_OK);
  EXPECT_EQ(dev.WriteFile(0xEF01, 0, big.data(), 0, 7), CVR_GENERAL_FAILURE) << "unknown mode";
}

TEST(DeviceInfo, VersionDeviceByteAndCapsFromTheirCommands) {
  TestDevice dev;
  ASSERT_EQ(dev.Open("info reader", 1), CVR_OK);
  struct Case {
    const char* deviceByteAnswer;
    BYTE deviceByte;
  } cases[] = {{"5A9000", 0x5A}, {"6D00", 0}};  // a card without the command leaves the byte 0
  for (const Case& c : cases) {
    // Clearing the list lets the indexes below count from the first command of this case.
    dev.sent.clear();
    // Answers are scripted in the order GetDevInfo asks: label, serial number, version, device
    // byte, capabilities. Reordering its commands would pair them with the wrong answers.
    dev.Script(Hex("03414243"
                   "9000"));  // label "ABC"
    dev.Script(Hex("03080102030405060708"
                   "9000"));
    dev.Script(Hex("25AABBCCDDEEFF"
                   "9000"));  // version 2.5
    dev.Script(Hex(c.deviceByteAnswer));
    dev.Script(Hex("0A0B0C9000"));
    CV_DEVINFO info;
    std::memset(&info, 0xCC, sizeof(info));
    ASSERT_EQ(dev.GetDevInfo(&info), CVR_OK) << c.deviceByteAnswer;
    const BYTE* raw = reinterpret_cast<const BYTE*>(&info);
    EXPECT_STREQ(reinterpret_cast<const char*>(raw + 130), "ABC");
    EXPECT_STREQ(reinterpret_cast<const char*>(raw + 162), "0102030405060708");
    // The version byte 0x25 is split into halves, giving 2 and 5 in separate bytes.
    EXPECT_EQ(raw[194], 2);
    EXPECT_EQ(raw[195], 5);
    EXPECT_EQ(raw[196], c.deviceByte);
    DWORD caps[3];
    std::memcpy(caps, raw + 200, sizeof(caps));
    EXPECT_EQ(caps[0], 0x0Au);
    // The record follows the argument order of GetDevCaps, so the second and third answer bytes
    // appear swapped here too.
    EXPECT_EQ(caps[1], 0x0Cu);
    EXPECT_EQ(caps[2], 0x0Bu);
    ASSERT_EQ(dev.sent.size(), 5u);
    EXPECT_EQ(dev.sent[2], Hex("8032000407"));
    EXPECT_EQ(dev.sent[3], Hex("8032000601"));
  }
  // A failed version command is the result.
  dev.Script(Hex("03414243"
                 "9000"));
  dev.Script(Hex("03080102030405060708"
                 "9000"));
  dev.Script(Hex("6A81"));
  CV_DEVINFO info;
  // The card's status is returned in the low 16 bits under 0xC0000000, so 6A81 becomes 0xC0006A81.
  // By contrast, 6D00 for the device byte still lets the call succeed.
  EXPECT_EQ(dev.GetDevInfo(&info), 0xC0006A81u);
}
