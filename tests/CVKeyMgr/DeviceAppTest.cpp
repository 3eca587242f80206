// The card file system: CREATE FILE from its templates, application creation on a card as
// manufactured (CreateApp and the default layout of CreateDefaultApp), container files with their
// rollback, deletion, and the creation of the master file on a blank card.
#include <gtest/gtest.h>

#include "CVKeyMgr/Device/CardLayout.h"
#include "CVPlatform/Settings.h"
#include "CardOracle.h"

using namespace devtest;

namespace {

tokensim::CardOptions FillFF() {
  tokensim::CardOptions o = CardFixture::DefaultOptions();
  o.fillFF = true;
  return o;
}

// Size of a file of the current DF, 0 when it cannot be selected.
DWORD FileSize(TestDevice& dev, WORD fid) {
  CV_FILEINFO info = {};
  if (dev._SelectFile(fid) != CVR_OK || dev.GetFileInfo(&info, 1) != CVR_OK) return 0;
  return info.wSize;
}

bool AllZero(TestDevice& dev, WORD fid, DWORD size) {
  Bytes buf(size, 0xEE);
  DWORD len = size;
  if (dev.ReadFile(fid, 0, buf.data(), &len, CV_FILE_MODE_PLAIN) != CVR_OK || len != size) return false;
  for (uint8_t b : buf) {
    if (b != 0) return false;
  }
  return true;
}

size_t CountCommands(const TestDevice& dev, const Bytes& prefix) {
  size_t n = 0;
  for (const Bytes& c : dev.sent)
    n += (c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin()));
  return n;
}

}  // namespace

TEST(AppFiles, CreateFileTemplatesAndTheirLimits) {
  PersonalisedCard card(FillFF());
  ASSERT_EQ(card.createResult, CVR_OK);
  TestDevice& dev = *card.device;
  ASSERT_EQ(dev.CreateBinaryFile(0xEF31, 1200), CVR_OK);
  EXPECT_EQ(dev.sent.front(), Hex("80E002000B00EF3104B0F0F00100FF00"));
  EXPECT_TRUE(AllZero(dev, 0xEF31, 1200));
  ASSERT_EQ(dev.CreateBinaryFile2(0xEF61, 256), CVR_OK);
  EXPECT_TRUE(AllZero(dev, 0xEF61, 256));
  EXPECT_EQ(dev.CreateBinaryFile(0xEF31, 100), 0xC0006A89);

  dev.sent.clear();
  FILEPARAMS params = {8, 16, {0xF0, 0xF0, 0, 0, 0xFF, 0xFF, 0xFF}};
  EXPECT_EQ(dev._CreateFile(0xEF70, &params), CVR_INVALID_HANDLE);
  // Five hex digits of size would shift every later field.
  params.dwClass = FILE_CLASS_EF;
  params.dwSize = 65536;
  EXPECT_EQ(dev._CreateFile(0xEF70, &params), CVR_INVALID_PARAMETER);
  EXPECT_EQ(dev.CreateBinaryFile(0xEF70, 70000), CVR_INVALID_PARAMETER);
  EXPECT_TRUE(dev.sent.empty());

  // The other classes as their templates print them.
  struct Case {
    DWORD cls;
    WORD fid;
    const char* bytes;
  } cases[] = {
      {FILE_CLASS_PRIVATE_KEY, 0xEF1A, "80E002000E04EF1A0400EFF20930FF00F000F2"},
      {FILE_CLASS_EF_01, 0xEF50, "80E002000B01EF500400EFF20930FB00"},
      {FILE_CLASS_KEY, 0x0001, "80E002000B1E00010400EFF20930FF00"},
  };
  for (const Case& c : cases) {
    dev.sent.clear();
    FILEPARAMS p = {c.cls, 1024, {0xEF, 0xF2, 0x09, 0x30, 0xFB, 0xF0, 0xF2}};
    dev._CreateFile(c.fid, &p);
    ASSERT_EQ(dev.sent.size(), 1u);
    EXPECT_EQ(dev.sent[0], Hex(c.bytes)) << c.cls;
  }
}

TEST(AppFiles, CreateAppOnACardAsManufactured) {
  CardFixture card(FillFF());
  TestDevice& dev = *card.device;
  ASSERT_EQ(dev.CreateApp(FID_SAFEAPP, 0x8000, 0, 0, kSOPIN, 8, kUserPIN, 8), CVR_OK);
  EXPECT_EQ(dev.sent.front(), Hex("80E001000EDF018000F0F00000FF5A524B4559"));
  EXPECT_EQ(dev.sent[dev.sent.size() - 2], Hex("80C2000000"));  // then the serial for the login record
  WORD df = 0;
  ASSERT_EQ(dev.GetCurrentDF(&df), CVR_OK);
  EXPECT_EQ(df, FID_SAFEAPP);
  EXPECT_EQ(FileSize(dev, FID_KEYFILE), CV_KEYFILE_SIZE);
  EXPECT_EQ(FileSize(dev, FID_DATAINFO), CV_DATAINFO_SIZE);
  EXPECT_EQ(FileSize(dev, FID_CONTAINERINFO), CV_CONTAINERINFO_SIZE);
  EXPECT_TRUE(AllZero(dev, FID_DATAINFO, CV_DATAINFO_SIZE));
  EXPECT_TRUE(AllZero(dev, FID_CONTAINERINFO, CV_CONTAINERINFO_SIZE));
  EXPECT_EQ(dev.VerifyPIN(kUserPIN, CV_PIN_TYPE_USER), CVR_OK);
  CV_PININFO info = {};
  ASSERT_EQ(dev.GetPINInfo(&info, CV_PIN_TYPE_SO), CVR_OK);
  EXPECT_EQ(info.bMaxTries, 8);

  // A second application DF of the same fid: the card's status, logged.
  ASSERT_EQ(dev.SelectFile(FID_MF), CVR_OK);
  EXPECT_EQ(dev.CreateApp(FID_SAFEAPP, 0x8000, 0, 0, kSOPIN, 8, kUserPIN, 8), 0xC0006A89);
  EXPECT_NE(ReadLog().find("CreateApp-_CreateFile:0xdf01 failed.[FILE_CLASS_DF]. rv = 0xc0006a89"), std::string::npos);
  EXPECT_EQ(dev.sent[dev.sent.size() - 2], Hex("80C2000000"));  // then the serial for the login record
  // The key file exists already: CreateAppFiles stops at its first step.
  ASSERT_EQ(dev.SelectFile(FID_SAFEAPP), CVR_OK);
  EXPECT_EQ(dev.CreateAppFiles(kSOPIN, 8, kUserPIN, 8), 0xC0006A89);
  EXPECT_NE(ReadLog().find("CreateAppFiles-_CreateFile 0x0000 failed(PIN). rv = 0xc0006a89"), std::string::npos);
  // A try count is 1 to 15: 0 would write a PIN blocked from birth, 16 does not fit its nibble.
  const BYTE badTries[][2] = {{16, 8}, {8, 16}, {0, 8}, {8, 0}};
  for (const auto& tries : badTries) {
    const size_t sent = dev.sent.size();
    EXPECT_EQ(dev.CreateAppFiles(kSOPIN, tries[0], kUserPIN, tries[1]), CVR_INVALID_PARAMETER)
        << int(tries[0]) << "/" << int(tries[1]);
    EXPECT_EQ(sent, dev.sent.size()) << "nothing is sent for a refused try count";
  }
  EXPECT_EQ(dev.CreateApp(FID_SAFEAPP, 0x8000, 0, 0, kSOPIN, 16, kUserPIN, 8), CVR_INVALID_PARAMETER);
}

TEST(AppFiles, TokenReinitialisationEmptiesTheDFAndCreatesTheFilesAgain) {
  PersonalisedCard card;
  ASSERT_EQ(card.createResult, CVR_OK);
  TestDevice& dev = *card.device;
  ASSERT_EQ(dev.CreateBinaryFile(0xEF31, 300), CVR_OK);
  ASSERT_EQ(dev.VerifyPIN(kSOPIN, CV_PIN_TYPE_SO), CVR_OK);
  ASSERT_EQ(dev.DeleteCurrentDF(), CVR_OK);
  EXPECT_EQ(dev.sent.back(), Hex("80EE000000"));
  EXPECT_EQ(FileSize(dev, 0xEF31), 0u);
  WORD df = 0;
  ASSERT_EQ(dev.GetCurrentDF(&df), CVR_OK);
  EXPECT_EQ(df, FID_SAFEAPP);
  ASSERT_EQ(dev.CreateAppFiles("10293847", 8, kUserPIN, 8), CVR_OK);
  EXPECT_EQ(dev.VerifyPIN("10293847", CV_PIN_TYPE_SO), CVR_OK);

  // Deleting the application DF itself from the master file.
  ASSERT_EQ(dev.SelectFile(FID_MF), CVR_OK);
  ASSERT_EQ(dev.DeleteDF(FID_SAFEAPP), CVR_OK);
  EXPECT_EQ(dev.sent.back(), Hex("80EE000002DF01"));
  EXPECT_EQ(dev._SelectFile(FID_SAFEAPP), 0xC0006A82);
}

TEST(AppFiles, ContainerFilesNumbersExistingFilesAndRollback) {
  PersonalisedCard card(FillFF());
  ASSERT_EQ(card.createResult, CVR_OK);
  TestDevice& dev = *card.device;
  ASSERT_EQ(dev.CreateContainerFiles(2, 0), CVR_OK);
  std::vector<Bytes> creates;
  for (const Bytes& c : dev.sent) {
    if (c.size() > 2 && c[0] == 0x80 && c[1] == 0xE0) creates.push_back(c);
  }
  ASSERT_EQ(creates.size(), 4u);
  EXPECT_EQ(creates[0], Hex("80E002000B00EF250400F0F01500FF00"));
  EXPECT_EQ(creates[1], Hex("80E002000B00EF260400F0F01600FF00"));
  EXPECT_EQ(creates[2], Hex("80E002000E04EF150400EFF217F0FF00F200F2"));
  EXPECT_EQ(creates[3], Hex("80E002000E04EF160400EFF218F0FF00F200F2"));
  EXPECT_TRUE(AllZero(dev, 0xEF25, 1024));
  EXPECT_TRUE(AllZero(dev, 0xEF26, 1024));

  // Existing files are accepted and the public-key files zeroed again; the certificates go.
  Bytes junk(64, 0x77);
  ASSERT_EQ(dev.WriteFile(0xEF25, 0, junk.data(), 64, CV_FILE_MODE_PLAIN), CVR_OK);
  ASSERT_EQ(dev.CreateBinaryFile(0xEF35, 100), CVR_OK);
  ASSERT_EQ(dev.CreateContainerFiles(2, 1), CVR_OK);
  EXPECT_TRUE(AllZero(dev, 0xEF25, 1024));
  EXPECT_EQ(FileSize(dev, 0xEF35), 0u);
  EXPECT_EQ(FileSize(dev, 0xEF15), 1024u);

  // A failure on the last file removes the container's key files again.
  tokensim::Fault fault;
  fault.kind = tokensim::FaultKind::StatusWord;
  fault.match = Hex("80E002000E04EF12");
  fault.sw = 0x6A84;
  card.engine->AddFault(fault);
  EXPECT_EQ(dev.CreateContainerFiles(0, 0), 0xC0006A84);
  for (WORD fid : {0xEF21, 0xEF22, 0xEF11, 0xEF12}) EXPECT_EQ(FileSize(dev, fid), 0u) << std::hex << fid;
  EXPECT_EQ(FileSize(dev, 0xEF25), 1024u);

  dev.sent.clear();
  EXPECT_EQ(dev.CreateContainerFiles(6, 0), CVR_INVALID_PARAMETER);
  EXPECT_EQ(dev.DeleteContainerFiles(8), CVR_INVALID_PARAMETER);
  EXPECT_TRUE(dev.sent.empty());
  EXPECT_EQ(dev.DeleteContainerFiles(2), CVR_OK);
  EXPECT_EQ(CountCommands(dev, Hex("80EE000102")), 4u);
  EXPECT_EQ(dev.DeleteContainerFiles(2), 0xC0006A82);
}

TEST(AppFiles, DefaultLayout) {
  CardFixture card(FillFF());
  TestDevice& dev = *card.device;
  ASSERT_EQ(dev.CreateDefaultApp(0, FID_SAFEAPP, 0xF000), CVR_OK);
  struct Group {
    WORD first;
    DWORD count, size;
    bool zeroed;
  } groups[] = {{FID_TOKENINFO, 1, 512, true}, {FID_CONTAINERINFO, 1, 1060, true},
                {0xEF31, 12, 2048, true},      {0xEF41, 6, 3072, true},
                {0xEF61, 24, 256, true},       {0xEF21, 12, 1024, true},
                {0xEF11, 12, 1024, false},     {FID_KEYFILE, 1, 768, false}};
  for (const Group& g : groups) {
    for (DWORD i = 0; i < g.count; ++i) {
      const WORD fid = static_cast<WORD>(g.first + i);
      EXPECT_EQ(FileSize(dev, fid), g.size) << std::hex << fid;
      if (g.zeroed) {
        EXPECT_TRUE(AllZero(dev, fid, g.size)) << std::hex << fid;
      }
    }
  }
  // Running numbers: EF01 and EF02 share 01, the certificate files start at 03, the private-key
  // files come last.
  EXPECT_EQ(CountCommands(dev, Hex("80E002000B00EF010200F0F001")), 1u);
  EXPECT_EQ(CountCommands(dev, Hex("80E002000B00EF020424F0F001")), 1u);
  EXPECT_EQ(CountCommands(dev, Hex("80E002000B00EF310800F0F003")), 1u);
  EXPECT_EQ(CountCommands(dev, Hex("80E002000B00EF2C0400F0F038")), 1u);
  EXPECT_EQ(CountCommands(dev, Hex("80E002000E04EF110400EFF23930FF00F000FF")), 1u);
  EXPECT_EQ(CountCommands(dev, Hex("80E002000E04EF1C0400EFF24430FF00F000FF")), 1u);

  // The default PINs with 14 tries.
  CV_PININFO info = {};
  ASSERT_EQ(dev.GetPINInfo(&info, CV_PIN_TYPE_USER), CVR_OK);
  EXPECT_EQ(info.bMaxTries, 14);
  EXPECT_EQ(dev.VerifyPIN(cvplatform::GetSetting("DefaultSOPIN").c_str(), CV_PIN_TYPE_SO), CVR_OK);
  EXPECT_EQ(dev.VerifyPIN(cvplatform::GetSetting("DefaultUserPIN").c_str(), CV_PIN_TYPE_USER), CVR_OK);

  // The 1060-byte container-information file holds four records; a fifth fails and corrupts nothing.
  Bytes record(265, 0x42);
  ASSERT_EQ(dev.WriteFile(FID_CONTAINERINFO, 3 * 265, record.data(), 265, CV_FILE_MODE_PLAIN), CVR_OK);
  EXPECT_NE(dev.WriteFile(FID_CONTAINERINFO, 4 * 265, record.data(), 265, CV_FILE_MODE_PLAIN), CVR_OK);
  Bytes all(1060);
  DWORD len = 1060;
  ASSERT_EQ(dev.ReadFile(FID_CONTAINERINFO, 0, all.data(), &len, CV_FILE_MODE_PLAIN), CVR_OK);
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i >= 3 * 265 ? 0x42 : 0x00) << i;

  // Mode 1 creates one EF, not filled; other modes are refused.
  dev.sent.clear();
  ASSERT_EQ(dev.CreateDefaultApp(1, 0xEF79, 300), CVR_OK);
  EXPECT_EQ(dev.sent, std::vector<Bytes>{Hex("80E002000B00EF79012CF0F00000FF00")});
  EXPECT_EQ(dev.CreateDefaultApp(2, 0xEF7A, 300), CVR_INVALID_PARAMETER);
}

TEST(AppFiles, MasterFileOnABlankCard) {
  tokensim::CardOptions options = CardFixture::DefaultOptions();
  options.noMasterFile = true;
  CardFixture card(options);
  TestDevice& dev = *card.device;
  ASSERT_EQ(dev._CreateMF(0xF000, 0x08), CVR_OK);
  ASSERT_EQ(dev.sent.size(), 2u);
  Bytes init(8);
  ASSERT_TRUE(cvplatform::GetSettingBytes("CardInitValue", init.data(), 8));
  Bytes expected = Hex("802A000008");
  expected.insert(expected.end(), init.begin(), init.end());
  EXPECT_EQ(dev.sent[0], expected);
  EXPECT_EQ(dev.sent[1], Hex("80E00000183F00F000F0F0080000315041592E5359532E444446303100"));
  ASSERT_EQ(dev.SelectFile(FID_MF), CVR_OK);
  EXPECT_EQ(dev.CreateApp(FID_SAFEAPP, 0x8000, 0, 0, kSOPIN, 8, kUserPIN, 8), CVR_OK);
}
