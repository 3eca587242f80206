// The card image: every persistent change survives a restart of the engine, and a damaged image is
// refused with a message instead of being half loaded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "CardHost.h"
#include "support/TestEnvironment.h"

using namespace cardhost;
using tokensim::CardEngine;
using tokensim::CardOptions;

namespace {

// Checks that a card opened on an image file keeps its state in that file, and what happens when
// the file is damaged or can no longer be written. The restart test changes state through one
// engine, destroys it, and looks for the changes through a second engine on the same path. The
// damage test lets the engine write a good image, then puts altered copies in its place and
// expects each open to fail with a matching message. Each test uses its own path in the run
// folder, so their images do not mix.
std::string ImagePath(const char* name) { return testsupport::RunFolder() + "/" + name; }

// A file that cannot be opened gives an empty result and no error, so a caller that needs content
// has to check the size.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncation keeps a shorter image from ending in the tail of a longer one. The stream is closed
// on return, so the bytes are handed over before the engine opens the path.
void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

TEST(TokensimPersistence, StateSurvivesARestart) {
  const std::string path = ImagePath("restart.img");
  CardOptions o;
  o.serial = Hex("A1A2A3A4A5A6A7A8A9AAABACADAEAFB0");
  const Bytes line(16, 0x37);
  Bytes sessionId;
  {
    std::string error;
    auto card = CardEngine::Open(path, o, &error);
    ASSERT_TRUE(card) << error;
    Host h(*card);
    h.CreateApp("11111111", 5, "22222222", 3, line);
    ASSERT_EQ(h.Select(0xDF01), 0x9000);
    ASSERT_EQ(h.Verify(0x00, "bad"), 0x63C2);  // a try counter change is persistent
    ASSERT_EQ(h.Select(0xEF60), 0x9000);
    ASSERT_EQ(h.SendSw("00D6000004DEADBEEF"), 0x9000);
    ASSERT_EQ(h.SendSw("803000030706065341564544"), 0x6700);  // inner length too long
    ASSERT_EQ(h.SendSw("803000030706055341564544"), 0x9000);
    // The block is the key length 0x10, 16 key bytes and the marker 80, 18 bytes in all, which
    // zeros extend to 24 for the 8-byte cipher blocks. With the leading 06 the command carries 25
    // bytes, hence the 19 in its header.
    Bytes plain = Cat(Hex("10"), Bytes(16, 0x99));
    plain.push_back(0x80);
    while (plain.size() % 8) plain.push_back(0);
    Bytes a = h.Send(Cat(Hex("80A001001906"), Des3(line, true, plain)));
    ASSERT_EQ(Sw(a), 0x9000);
    sessionId = Data(a);
  }
  std::string error;
  // The first engine was destroyed at the end of its scope. Default options are passed on purpose:
  // the serial number checked below can then come only from the image.
  auto card = CardEngine::Open(path, CardOptions(), &error);
  ASSERT_TRUE(card) << error;
  Host h(*card);
  EXPECT_NE(ToHex(Data(h.Send("8032000031"))).find("0310A1A2A3A4A5A6A7A8A9AAABACADAEAFB0"), std::string::npos);
  EXPECT_EQ(ToHex(h.Send("8032000322")),
            "055341564544"
            "9000");
  ASSERT_EQ(h.Select(0xDF01), 0x9000);
  // The first byte holds the maximum in its high half and the tries left in its low half: 3
  // allowed, 2 left after the one wrong PIN.
  EXPECT_EQ(ToHex(h.Send("0020000000")), "32009000");
  ASSERT_EQ(h.Select(0xEF60), 0x9000);
  EXPECT_EQ(ToHex(Data(h.Send("00B0000004"))), "DEADBEEF");
  // The session key is still there (kept across power cycles): the next import gets the next id.
  EXPECT_EQ(h.Verify(0x00, "22222222"), 0x9000);
  EXPECT_EQ(ToHex(sessionId), "0000");
  Bytes init = Cat(Cat(Hex("80A2800005"), sessionId), Hex("000000"));
  EXPECT_EQ(Sw(h.Send(init)), 0x9000);
}

TEST(TokensimPersistence, SessionKeysDroppedWhenAsked) {
  const std::string path = ImagePath("drop.img");
  CardOptions o;
  o.keepSessionKeysOnReset = false;
  std::string error;
  auto card = CardEngine::Open(path, o, &error);
  ASSERT_TRUE(card) << error;
  Host h(*card);
  const Bytes line(16, 0x37);
  h.CreateApp("11111111", 5, "22222222", 3, line);
  ASSERT_EQ(h.Select(0xDF01), 0x9000);
  Bytes plain = Cat(Hex("10"), Bytes(16, 0x99));
  plain.push_back(0x80);
  while (plain.size() % 8) plain.push_back(0);
  ASSERT_EQ(Sw(h.Send(Cat(Hex("80A001001906"), Des3(line, true, plain)))), 0x9000);
  EXPECT_EQ(h.SendSw("80A2800005 0000 000000"), 0x9000);
  card->Reset();
  // The same command succeeded just before the reset, so 6A88 shows that the session key is gone.
  EXPECT_EQ(h.SendSw("80A2800005 0000 000000"), 0x6A88);
}

TEST(TokensimPersistence, DamagedImagesAreRefused) {
  const std::string path = ImagePath("damaged.img");
  {
    std::string error;
    auto card = CardEngine::Open(path, CardOptions(), &error);
    ASSERT_TRUE(card) << error;
  }
  const Bytes good = ReadFile(path);
  ASSERT_GT(good.size(), 60u);
  struct {
    const char* name;
    Bytes image;
    const char* message;
  } cases[] = {
      {"empty", {}, "truncated"},
      {"half", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), "truncated"},
      {"last byte missing", Bytes(good.begin(), good.end() - 1), "truncated"},
      {"trailing byte", Cat(good, Bytes{0}), "corrupt"},
      {"flipped bit", good, "checksum"},
      {"wrong magic", good, "not a card image"},
  };
  // The indices follow the order of the table above. Flipping a bit keeps the length right, so the
  // checksum has to catch it.
  cases[4].image[good.size() / 2] ^= 0x10;
  cases[5].image[0] = 'X';
  for (const auto& c : cases) {
    WriteFile(path, c.image);
    std::string error;
    auto card = CardEngine::Open(path, CardOptions(), &error);
    EXPECT_FALSE(card) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find(path), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(ReadFile(path), c.image) << c.name << ": a refused image is left as it was";
  }
  // A well-formed, checksummed image whose first session key is marked used with no key bytes
  // (magic 8, length 4, serial 4 + 8, label 4, capacity 4: the slot starts at 32).
  Bytes bad = good;
  // Guards the computed offset: if the layout before the slot changes, the test stops here instead
  // of altering some other field.
  ASSERT_EQ(ToHex(Bytes(bad.begin() + 32, bad.begin() + 38)), "000000000000");
  bad[32] = 0x01;
  bad[33] = 0x01;
  // The sum covers what lies between the 12 bytes of magic and length and the 32-byte sum itself.
  // It has to be renewed, or the image would be refused for its checksum before the slot is
  // examined.
  const Bytes sum = Digest("SHA256", Bytes(bad.begin() + 12, bad.end() - 32));
  std::copy(sum.begin(), sum.end(), bad.end() - 32);
  WriteFile(path, bad);
  std::string error;
  EXPECT_FALSE(CardEngine::Open(path, CardOptions(), &error));
  EXPECT_NE(error.find("session key"), std::string::npos) << error;
}

TEST(TokensimPersistence, UnwritableImageIsNotAcknowledged) {
  const std::string dir = ImagePath("gone");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string path = dir + "/card.img";
  std::string error;
  auto card = CardEngine::Open(path, CardOptions(), &error);
  ASSERT_TRUE(card) << error;
  Host h(*card);
  ASSERT_EQ(h.Select(0x0001), 0x9000);
  ASSERT_EQ(unlink(path.c_str()), 0);
  // With the directory gone the image cannot be written even by a root user, whom file permissions
  // would not stop. The file has to go first, since rmdir takes only an empty directory.
  ASSERT_EQ(rmdir(dir.c_str()), 0);
  EXPECT_EQ(h.SendSw("00D600000101"), 0x6581);
  EXPECT_FALSE(card->LastError().empty());
}

}  // namespace
