// The token simulator behind the real PC/SC stack: a private pcscd, the vpcd driver and the tokensim
// program, checked with a standard client (opensc-tool) and with plain WinSCard calls.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "integration/HarnessSuite.h"
#include "support/Hex.h"

namespace {

using testsupport::Hex;
using Bytes = std::vector<uint8_t>;

// The parentheses run the whole command list in one subshell, so 2>&1 also catches the error
// output of each command in it. Only text comes back: the exit status from pclose is dropped, and
// a failed popen gives an empty string.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  pclose(p);
  return out;
}

// A connection to one reader with the T=0 protocol, as the device layer makes it.
class Card {
 public:
  // When no context can be made, the early return leaves m_rv at its initial error and m_card at
  // 0, so Ok() is false and the destructor has nothing to disconnect.
  explicit Card(const std::string& reader) {
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_ctx) != SCARD_S_SUCCESS) return;
    DWORD proto = 0;
    m_rv =
        SCardConnect(m_ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_card, &proto);
    m_protocol = proto;
  }
  // The card handle goes before the context it belongs to. SCARD_LEAVE_CARD keeps the card's
  // state, so the end of one connection does not look like a reset to another.
  ~Card() {
    if (m_card) SCardDisconnect(m_card, SCARD_LEAVE_CARD);
    if (m_ctx) SCardReleaseContext(m_ctx);
  }
  bool Ok() const { return m_rv == SCARD_S_SUCCESS; }
  LONG Rv() const { return m_rv; }
  // init decides what happens to the card: SCARD_RESET_CARD resets it, while SCARD_LEAVE_CARD only
  // acknowledges a reset made through another handle.
  LONG Reconnect(DWORD init) {
    DWORD proto = 0;
    return SCardReconnect(m_card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, init, &proto);
  }
  // Gives the PC/SC result itself, which Transmit folds into an empty answer.
  LONG TransmitRv(const Bytes& apdu) {
    BYTE out[2048];
    DWORD len = sizeof(out);
    return SCardTransmit(m_card, SCARD_PCI_T0, apdu.data(), apdu.size(), nullptr, out, &len);
  }

  DWORD Protocol() const { return m_protocol; }
  // The answer is the data followed by the two status bytes, so a bare 9000 is success without
  // data. An empty vector means that the PC/SC call failed.
  Bytes Transmit(const Bytes& apdu) {
    BYTE out[2048];
    DWORD len = sizeof(out);
    if (SCardTransmit(m_card, SCARD_PCI_T0, apdu.data(), apdu.size(), nullptr, out, &len) != SCARD_S_SUCCESS)
      return Bytes();
    return Bytes(out, out + len);
  }
  Bytes Atr() {
    char name[256];
    DWORD nameLen = sizeof(name), state = 0, proto = 0, atrLen = 64;
    BYTE atr[64];
    if (SCardStatus(m_card, name, &nameLen, &state, &proto, atr, &atrLen) != SCARD_S_SUCCESS) return Bytes();
    return Bytes(atr, atr + atrLen);
  }

 private:
  SCARDCONTEXT m_ctx = 0;
  SCARDHANDLE m_card = 0;
  LONG m_rv = SCARD_E_NO_SERVICE;
  DWORD m_protocol = 0;
};

class TokensimPcsc : public integration::HarnessSuite {
 protected:
  static void SetUpTestSuite() {
    // Both cards serve the whole suite, so what one test writes or counts carries over to the
    // next. The fault rule answers the second command starting 80320004 with 6A84; the test that
    // expects it relies on no earlier test sending that command to card 1.
    std::vector<integration::SimulatedCard> cards(2);
    cards[0].args = {"--serial", "1122334455667788", "--label", "PCSCSIM"};
    cards[1].args = {"--t0", "--fault", "sw,match=80320004,sw=6A84,nth=2"};
    StartHarness(cards);
  }
  static void TearDownTestSuite() { StopHarness(); }
};

TEST_F(TokensimPcsc, StandardClientListsReadersAndTalksToTheCard) {
  const std::string list = Shell("opensc-tool -l");
  EXPECT_NE(list.find("Yes             Calvorin SmartCard Reader 0 00 00"), std::string::npos) << list;
  EXPECT_NE(list.find("Yes             Calvorin SmartCard Reader 0 00 01"), std::string::npos) << list;
  const std::string out = Shell("opensc-tool -r 0 -s '00 A4 00 00 02 3F 00' -s '80 32 00 00 31' -s '80 32 00 03 22'");
  // 6F holds 0x10 bytes, which open with an 84 item of 0x0E bytes.
  EXPECT_NE(out.find("6F 10 84 0E 31 50 41 59"), std::string::npos) << out;
  EXPECT_NE(out.find("03 08 11 22 33 44 55 66 77 88"), std::string::npos) << out;
  // Seven bytes of ASCII follow the length: PCSCSIM, the label given to card 0.
  EXPECT_NE(out.find("07 50 43 53 43 53 49 4D"), std::string::npos) << out;
  const std::string atr = Shell("opensc-tool -r 0 -a");
  EXPECT_NE(atr.find("3b:02:14:50"), std::string::npos) << atr;
}

TEST_F(TokensimPcsc, T0OnlyAtrAndTransmitWithTheT0Header) {
  Card card(harness->ReaderName(0));
  ASSERT_TRUE(card.Ok());
  // Card offers both T=0 and T=1, so the choice comes from the ATR: in 3B 02 14 50 the second byte
  // announces no interface bytes and two historical ones, which leaves T=0 as the only protocol.
  EXPECT_EQ(card.Protocol(), static_cast<DWORD>(SCARD_PROTOCOL_T0));
  EXPECT_EQ(Hex(card.Atr()), "3B021450");
  // Items of tag, length and value: 01 02 0100, then 03 08 with the serial, then status 9000. The
  // card returns these 14 bytes although 0x31 were asked for.
  EXPECT_EQ(Hex(card.Transmit({0x80, 0x32, 0x00, 0x00, 0x31})), "01020100030811223344556677889000");
  // Key material does not reach the log file: no key file here, but the record is not logged.
  Bytes writeKey = {0x80, 0xD4, 0x01, 0x00, 0x15, 0x3A, 0xF0, 0x54, 0x33, 0x14};
  // The five data bytes above and 16 of filler make the announced 0x15, or 21.
  writeKey.insert(writeKey.end(), 16, 0xA5);
  EXPECT_EQ(Hex(card.Transmit(writeKey)), "6A82");
  Bytes cardKeyImport = {0x80, 0xE8, 0x00, 0x00, 0x0B, 0xEF, 0x50};
  cardKeyImport.insert(cardKeyImport.end(), 8, 0xA5);
  // Two bytes, eight of filler and this one make 0x0B, or 11.
  cardKeyImport.push_back(0x00);
  EXPECT_EQ(Hex(card.Transmit(cardKeyImport)), "6A82");
  // Nor do the PIN cryptograms, which the challenge beside them would expose to offline guessing.
  Bytes verify = {0x04, 0x20, 0x00, 0x00, 0x0C};
  verify.insert(verify.end(), 12, 0xA5);
  // Two bytes are a status word without data; which status it is does not matter here.
  EXPECT_EQ(card.Transmit(verify).size(), 2u);
  // Nor a session key imported under the line key, which derives from the public default settings.
  Bytes lineKeyImport = {0x80, 0xA0, 0x01, 0x00, 0x11, 0x01};
  lineKeyImport.insert(lineKeyImport.end(), 16, 0xA5);
  EXPECT_GE(card.Transmit(lineKeyImport).size(), 2u);
  // The simulator logged the exchange byte for byte.
  std::ifstream log(harness->ApduLogPath(0));
  // The log is read while the simulator still runs, so an entry must be in the file once its
  // answer has arrived.
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("> 8032000031\n< 0102010003081122334455667788"), std::string::npos);
  // The five header bytes stay readable and only the data is replaced by its count.
  EXPECT_NE(text.find("> 80D4010015[21 bytes withheld]\n< 6A82"), std::string::npos) << text;
  EXPECT_NE(text.find("> 80E800000B[11 bytes withheld]\n< 6A82"), std::string::npos) << text;
  EXPECT_NE(text.find("> 042000000C[12 bytes withheld]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("> 80A0010011[17 bytes withheld]\n"), std::string::npos) << text;
  // All the withheld payloads use A5 as filler, so one search finds a leak from any of them.
  EXPECT_EQ(text.find("A5A5A5A5"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(0, stat(harness->ApduLogPath(0).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(TokensimPcsc, T0ModeCardAnswersWithGetResponseAndScriptedFault) {
  Card card(harness->ReaderName(1));
  ASSERT_TRUE(card.Ok());
  // Under T=0 one command cannot both send and return data, so the card answers 61 12: 0x12, or
  // 18, bytes wait for GET RESPONSE, namely the 6F header of two and its 16 bytes.
  EXPECT_EQ(Hex(card.Transmit({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00})), "6112");
  Bytes fci = card.Transmit({0x00, 0xC0, 0x00, 0x00, 0x12});
  EXPECT_EQ(Hex(fci).substr(0, 8), "6F10840E");
  // Seven data bytes take 14 hex digits, so the status starts at position 14.
  EXPECT_EQ(Hex(card.Transmit({0x80, 0x32, 0x00, 0x04, 0x07})).substr(14), "9000");
  EXPECT_EQ(Hex(card.Transmit({0x80, 0x32, 0x00, 0x04, 0x07})), "6A84");  // the second one, scripted
  EXPECT_EQ(Hex(card.Transmit({0x80, 0x32, 0x00, 0x04, 0x07})).substr(14), "9000");
}

TEST_F(TokensimPcsc, ResetFromAnotherProgramClearsTheVolatileState) {
  const Bytes selectEF = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01}, read = {0x00, 0xB0, 0x00, 0x00, 0x01};
  // Two handles with a context each stand in for two programs.
  Card a(harness->ReaderName(0)), b(harness->ReaderName(0));
  ASSERT_TRUE(a.Ok() && b.Ok());
  ASSERT_EQ(Hex(a.Transmit(selectEF)), "9000");
  ASSERT_EQ(Hex(a.Transmit(read)), "019000");
  // Another program resets the card: the first one is told so, and the selection is gone.
  ASSERT_EQ(b.Reconnect(SCARD_RESET_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(a.TransmitRv(read), SCARD_W_RESET_CARD);
  // Acknowledging without a second reset keeps the next check about the reset that b made.
  ASSERT_EQ(a.Reconnect(SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  // 6986 means command not allowed: no file is selected any more.
  EXPECT_EQ(Hex(a.Transmit(read)), "6986");
}

TEST_F(TokensimPcsc, CardImageSurvivesASimulatorRestart) {
  {
    // The inner block closes this connection before the simulator restarts. The write replaces the
    // label PCSCSIM for the rest of the suite, so the test that looks for that label has to run
    // earlier.
    Card card(harness->ReaderName(0));
    ASSERT_TRUE(card.Ok()) << std::hex << card.Rv();
    EXPECT_EQ(Hex(card.Transmit({0x80, 0x30, 0x00, 0x03, 0x06, 0x06, 0x04, 'K', 'E', 'P', 'T'})), "9000");
  }
  std::string why;
  ASSERT_TRUE(harness->RestartSimulator(0, &why)) << why;
  ASSERT_TRUE(harness->WaitForCard(0, true));
  Card card(harness->ReaderName(0));
  ASSERT_TRUE(card.Ok());
  // Length 04, the letters KEPT in ASCII, then the status.
  EXPECT_EQ(Hex(card.Transmit({0x80, 0x32, 0x00, 0x03, 0x22})), "044B4550549000");
}

TEST_F(TokensimPcsc, RemovalInsertionAndPcscdRestart) {
  ASSERT_TRUE(harness->RemoveCard(0));
  EXPECT_TRUE(harness->WaitForCard(0, false));
  EXPECT_TRUE(harness->WaitForCard(1, true, 0));  // the other slot keeps its card
  ASSERT_TRUE(harness->InsertCard(0));
  EXPECT_TRUE(harness->WaitForCard(0, true));
  std::string why;
  ASSERT_TRUE(harness->RestartPcscd(&why)) << why;
  EXPECT_TRUE(harness->WaitForCard(0, true));
  EXPECT_TRUE(harness->WaitForCard(1, true));
  // Connects afresh, since a context does not outlive the daemon that issued it.
  Card card(harness->ReaderName(0));
  ASSERT_TRUE(card.Ok());
  EXPECT_EQ(Hex(card.Transmit({0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01})), "9000");
}

TEST(TokensimProgram, RefusesADamagedImage) {
  const char* bin = std::getenv("CSPP11_BIN");
  if (!bin) GTEST_SKIP() << "CSPP11_BIN is not set";
  const std::string image = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/damaged-card.img";
  {
    // The block closes the stream, so the file is complete before the program opens it.
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    out << "TSIMIMG1\x00\x00";
  }
  // The exit code is echoed into the text because Shell does not return it.
  const std::string out = Shell(std::string(bin) + "/tokensim --port 1 --image " + image + "; echo rc=$?");
  EXPECT_NE(out.find("refused"), std::string::npos) << out;
  EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
}

}  // namespace
