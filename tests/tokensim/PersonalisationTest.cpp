// A card personalised by the simulator itself matches what the host's application creation would
// write: the PIN keys, and line keys derived from the same settings as the host reads them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "CVPlatform/Settings.h"
#include "CardHost.h"
#include "support/TestEnvironment.h"

using namespace cardhost;
using tokensim::CardEngine;
using tokensim::CardOptions;

namespace {

// Lets the engine create the application itself from two PINs and their try limits, then checks
// through host commands that the PINs, files and line keys are in place. The expected line keys
// are derived in the tests from the BuiltinKeyString setting, so card and host must read the same
// configuration. Incomplete or conflicting options are reported through LastError, because the
// engine is built by a constructor.
CardOptions Personalised() {
  CardOptions o;
  o.soPin = "13572468";
  o.userPin = "24681357";
  o.soTries = 6;
  o.userTries = 4;
  return o;
}

TEST(TokensimPersonalisation, CardMatchesTheHostsApplicationCreation) {
  const std::string keyString = cvplatform::GetSetting("BuiltinKeyString");
  ASSERT_EQ(keyString.size(), 16u);
  CardEngine card(Personalised());
  ASSERT_TRUE(card.LastError().empty()) << card.LastError();
  Host h(card);
  ASSERT_EQ(h.Select(0xDF01), 0x9000);
  // The differing limits, 4 for the user and 6 for the SO, give 44 and 66, so swapped PIN records
  // would show.
  EXPECT_EQ(ToHex(h.Send("0020000000")), "44009000");
  EXPECT_EQ(ToHex(h.Send("0020000100")), "66009000");
  EXPECT_EQ(h.Verify(0x00, "24681357"), 0x9000);
  EXPECT_EQ(h.Verify(0x01, "13572468"), 0x9000);
  EXPECT_EQ(ToHex(Data(h.Send("80A6000002"))), "DF01");
  // Secure messaging and session-key import under D70.
  const Bytes d70 = Derive(keyString, 0x70);
  ASSERT_EQ(h.Select(0xEF02), 0x9000);
  EXPECT_EQ(ToHex(Data(h.Send("803401000A"))).substr(0, 8), "EF020636");
  EXPECT_EQ(h.SecureUpdate(d70, 0, Bytes(9, 0x42)), 0x9000);
  EXPECT_EQ(ToHex(Data(h.Send("00B0000009"))), ToHex(Bytes(9, 0x42)));
  // The same update under a key derived with 0x40 is refused, which proves that the card checks
  // the key.
  EXPECT_EQ(h.SecureUpdate(Derive(keyString, 0x40), 0, Bytes(9, 0x42)), 0x6988);
  ASSERT_EQ(h.Select(0xEF60), 0x9000);
  EXPECT_EQ(h.ReadAll(0xEF60), Bytes(32, 0));
}

TEST(TokensimPersonalisation, ConfigurationOverridesTheKeyString) {
  const std::string path = testsupport::RunFolder() + "/personalise.conf";
  const char* old = std::getenv("CSPP11_CONFIG");
  // A copy is needed because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  {
    std::ofstream conf(path);
    if (old) conf << std::ifstream(old).rdbuf() << "\n";
    conf << "BuiltinKeyString = 1111222233334444\n";
  }
  setenv("CSPP11_CONFIG", path.c_str(), 1);
  CardEngine card(Personalised());
  // The environment is restored before the first ASSERT, which could leave the test early, and
  // before GetSetting below has to return the usual key string.
  if (old)
    setenv("CSPP11_CONFIG", saved.c_str(), 1);
  else
    unsetenv("CSPP11_CONFIG");
  ASSERT_TRUE(card.LastError().empty()) << card.LastError();
  Host h(card);
  ASSERT_EQ(h.Select(0xDF01), 0x9000);
  ASSERT_EQ(h.Select(0xEF02), 0x9000);
  EXPECT_EQ(h.SecureUpdate(Derive(cvplatform::GetSetting("BuiltinKeyString"), 0x70), 0, Bytes(3, 1)), 0x6988);
  EXPECT_EQ(h.SecureUpdate(Derive("1111222233334444", 0x70), 0, Bytes(3, 1)), 0x9000);
}

TEST(TokensimPersonalisation, NeedsBothPinsAndAMasterFile) {
  CardOptions o;
  o.soPin = "13572468";
  EXPECT_FALSE(CardEngine(o).LastError().empty());
  o = Personalised();
  o.noMasterFile = true;
  EXPECT_NE(CardEngine(o).LastError().find("master file"), std::string::npos);
  std::string error;
  // With both PINs and a master file, opening a new image must succeed.
  EXPECT_FALSE(CardEngine::Open(testsupport::RunFolder() + "/half.img", Personalised(), &error) == nullptr) << error;
}

}  // namespace
