// PIN commands and secure messaging against the simulated card, every cryptogram and MAC recomputed
// with OpenSSL: VERIFY, the login record of the PIN cache, retry counters, blocking and unblocking,
// CHANGE, the key records of the application, and the secure reads and writes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "CVCache/CacheData.h"
#include "CVCache/ICache.h"
#include "CVCrypto/AlgID.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVPlatform/Settings.h"
#include "CardOracle.h"

using namespace devtest;

namespace {

// The card's status word sits in the low 16 bits under 0xC0000000. For 0x63Cx the last nibble is
// the number of tries left, so 0x63C2 means two.
constexpr CVRV kWrongPinTwoLeft = 0xC00063C2;

class PinTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a card that was
  // not created.
  void SetUp() override { ASSERT_EQ(card.createResult, CVR_OK); }
  TestDevice& dev() { return *card.device; }
  // gtest builds a new fixture object for every test, so each one starts with its own card member
  // and may use up tries or change PINs.
  PersonalisedCard card;
};

// The MAC'd command as the oracle builds it: header with P3 = data length, data, MAC4 under key.
Bytes MacCommand(Bytes header, const Bytes& data, const Bytes& key, const Bytes& challenge) {
  Bytes cmd = header;
  // At this point P3 counts the data alone, and this is the value the MAC covers.
  cmd.push_back(static_cast<uint8_t>(data.size()));
  cmd.insert(cmd.end(), data.begin(), data.end());
  const Bytes mac = Mac4(key, challenge, cmd);
  cmd.insert(cmd.end(), mac.begin(), mac.end());
  // P3 is raised by the 4 MAC bytes only after the MAC has been computed; patching it earlier
  // would change the MAC. With 8 data bytes the MAC sees 0x08, the card receives 0x0C, and the
  // command is 4 + 1 + 8 + 4 = 17 bytes. The index 4 relies on a four-byte header.
  cmd[4] = static_cast<uint8_t>(data.size() + 4);
  return cmd;
}

}  // namespace

TEST_F(PinTest, VerifySendsCryptogramAndMacAndKeepsTheLogin) {
  // The cache is reached by name and outlives a single call, so the test first makes sure that no
  // login is recorded; otherwise the later 1 would prove nothing.
  ASSERT_EQ(dev().GetCachedLogin(), 0u);
  ASSERT_EQ(dev().VerifyPIN(kUserPIN, CV_PIN_TYPE_USER), CVR_OK);
  size_t index = 0;
  const Bytes sent = LastCommand(*card.engine, Hex("04200000"), &index);
  // Five header bytes, the 8-byte cryptogram and the 4-byte MAC.
  ASSERT_EQ(sent.size(), 17u);
  // The challenge is taken from the log just ahead of the VERIFY at this index, because the card
  // picks a new value that the test cannot know beforehand.
  const Bytes r = ChallengeBefore(*card.engine, index);
  ASSERT_EQ(r.size(), 8u);
  const Bytes key = PinKey(kUserPIN);
  // The challenge has two roles: enciphered under the PIN key it is the proof of the PIN, and it
  // also goes into the MAC. The PIN itself is not part of the command.
  EXPECT_EQ(sent, MacCommand(Hex("04200000"), Des3(true, key, r), key, r));
  EXPECT_EQ(dev().GetCachedLogin(), 1u);

  // A wrong PIN: the card's count of tries left, and the login record is gone.
  EXPECT_EQ(dev().VerifyPIN("00000000", CV_PIN_TYPE_USER), kWrongPinTwoLeft);
  EXPECT_EQ(dev().GetCachedLogin(), 0u);
  DWORD left = 0;
  EXPECT_EQ(dev().GetUserPINRetry(&left), CVR_OK);
  EXPECT_EQ(left, 2u);
}

TEST_F(PinTest, SecurityOfficerVerifyLeavesThePinCacheAlone) {
  ASSERT_EQ(dev().VerifyPIN(kUserPIN, CV_PIN_TYPE_USER), CVR_OK);
  ASSERT_EQ(dev().VerifyPIN(kSOPIN, CV_PIN_TYPE_SO), CVR_OK);
  // The prefix stops before P2, so the search finds a VERIFY of either role and the check of byte
  // 3 below tells which one it was.
  const Bytes sent = LastCommand(*card.engine, Hex("042000"));
  ASSERT_EQ(sent.size(), 17u);
  EXPECT_EQ(sent[3], 0x01);
  EXPECT_EQ(dev().GetCachedLogin(), 1u);
  // The user PIN is wrong for the security officer, so this costs an SO try and leaves four. The
  // failure must not remove the user's login record, unlike a failed user VERIFY.
  EXPECT_EQ(dev().VerifyPIN(kUserPIN, CV_PIN_TYPE_SO), 0xC00063C4);
  EXPECT_EQ(dev().GetCachedLogin(), 1u);

  CV_PININFO info = {};
  ASSERT_EQ(dev().GetPINInfo(&info, CV_PIN_TYPE_SO), CVR_OK);
  EXPECT_EQ(info.bMaxTries, kSOTries);
  // One try is missing because of the wrong PIN above; the successful SO VERIFY before it took
  // none.
  EXPECT_EQ(info.bRemainTries, kSOTries - 1);
  EXPECT_EQ(info.dwFlag, 0u);
}

TEST_F(PinTest, BlockedAfterTheTryLimitAndUnblockedWithTheSOPin) {
  // Three wrong PINs count down 2, 1, 0. The zero is still reported as a wrong PIN, and only the
  // fourth attempt gets the locked code.
  const CVRV expected[] = {0xC00063C2, 0xC00063C1, 0xC00063C0, CVR_PIN_LOCKED};
  for (CVRV rv : expected) EXPECT_EQ(dev().VerifyPIN("99999999", CV_PIN_TYPE_USER), rv);
  // Once the PIN is blocked even the right one is refused, so the result no longer tells whether
  // the PIN matched.
  EXPECT_EQ(dev().VerifyPIN(kUserPIN, CV_PIN_TYPE_USER), CVR_PIN_LOCKED);
  EXPECT_EQ(dev().GetCachedLogin(), 0u);

  // Unblocking with a wrong SO PIN uses up an SO try, and the user PIN stays blocked.
  EXPECT_EQ(dev().UnblockPIN("11111111", "24682468"), 0xC00063C4);
  ASSERT_EQ(dev().UnblockPIN(kSOPIN, "24682468"), CVR_OK);
  size_t index = 0;
  const Bytes sent = LastCommand(*card.engine, Hex("84240001"), &index);
  // Five header bytes, 56 bytes of cipher text and the 4-byte MAC.
  ASSERT_EQ(sent.size(), 65u);
  const Bytes r = ChallengeBefore(*card.engine, index);
  // The plain block is 50 bytes of content padded to seven cipher blocks. Byte 0 is 0x11, byte 1
  // is zero, bytes 2 to 21 hold the 20-byte SHA-1 of the new PIN, bytes 22 to 49 are zero, byte 50
  // is the 0x80 padding mark and bytes 51 to 55 are zero.
  Bytes plain(56, 0);
  plain[0] = 0x11;
  const Bytes h = Sha1("24682468");
  std::copy(h.begin(), h.end(), plain.begin() + 2);
  plain[50] = 0x80;
  const Bytes so = PinKey(kSOPIN);
  // The SO key both enciphers the block and computes the MAC, since the user's key cannot be used
  // while that PIN is blocked.
  EXPECT_EQ(sent, MacCommand(Hex("84240001"), Des3(true, so, plain), so, r));

  DWORD left = 0;
  ASSERT_EQ(dev().GetUserPINRetry(&left), CVR_OK);
  // Unblocking restores the full count, and the wrong PIN that follows takes it down to two.
  EXPECT_EQ(left, kUserTries);
  // The old user PIN now fails, which shows that the unblock replaced the PIN and did not merely
  // reset its counter.
  EXPECT_EQ(dev().VerifyPIN(kUserPIN, CV_PIN_TYPE_USER), kWrongPinTwoLeft);
  EXPECT_EQ(dev().VerifyPIN("24682468", CV_PIN_TYPE_USER), CVR_OK);
}

TEST_F(PinTest, ChangeWrapsTheNewKeyUnderTheOldOne) {
  ASSERT_EQ(dev().ChangePIN(kUserPIN, "13572468", CV_PIN_TYPE_USER), CVR_OK);
  size_t index = 0;
  const Bytes sent = LastCommand(*card.engine, Hex("845E0100"), &index);
  // Five header bytes, 8 of enciphered challenge, 16 of wrapped key and the 4-byte MAC.
  ASSERT_EQ(sent.size(), 33u);
  const Bytes r = ChallengeBefore(*card.engine, index);
  const Bytes oldKey = PinKey(kUserPIN);
  // The data has two parts in a fixed order: first the enciphered challenge, which proves
  // knowledge of the old PIN, then the 16-byte key derived from the new PIN. Both are enciphered
  // under the old key as separate messages.
  Bytes data = Des3(true, oldKey, r);
  const Bytes wrapped = Des3(true, oldKey, PinKey("13572468"));
  data.insert(data.end(), wrapped.begin(), wrapped.end());
  EXPECT_EQ(sent, MacCommand(Hex("845E0100"), data, oldKey, r));

  // The old PIN is tried first to show that it is refused; this costs one try, and the new PIN
  // then succeeds.
  EXPECT_EQ(dev().VerifyPIN(kUserPIN, CV_PIN_TYPE_USER), kWrongPinTwoLeft);
  EXPECT_EQ(dev().VerifyPIN("13572468", CV_PIN_TYPE_USER), CVR_OK);
  // The same change is made for the security officer, checked by its effect only and not byte by
  // byte.
  EXPECT_EQ(dev().ChangePIN(kSOPIN, "11223344", CV_PIN_TYPE_SO), CVR_OK);
  EXPECT_EQ(dev().VerifyPIN("11223344", CV_PIN_TYPE_SO), CVR_OK);
  // A null PIN, whether old, new or the one to verify, is reported as a bad parameter.
  EXPECT_EQ(dev().ChangePIN(nullptr, "1", CV_PIN_TYPE_SO), CVR_INVALID_PARAMETER);
  EXPECT_EQ(dev().UnblockPIN(kSOPIN, nullptr), CVR_INVALID_PARAMETER);
  EXPECT_EQ(dev().VerifyPIN(nullptr, CV_PIN_TYPE_USER), CVR_INVALID_PARAMETER);
}

TEST_F(PinTest, TheLoginIsSeenByAnotherProcess) {
  ASSERT_EQ(dev().VerifyPIN(kUserPIN, CV_PIN_TYPE_USER), CVR_OK);
  // A child opens the PIN cache by its name, as another process of the system does, and finds the
  // login flag of this token; then it drops the record, which this process sees.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint32_t kind = CV_CACHE_KIND_PIN;
    // The child opens the cache itself instead of using the device it inherited through fork, so
    // the lookup goes by name.
    ICache* cache = ICache::CreateCache(CV_CACHE_NAME_PIN, &kind);
    // The record is keyed by the 16 characters of the token's serial number, and the field selects
    // the login flag within it.
    uint32_t keyLen = 16, field = CV_CACHEPIN_LOGIN;
    uint32_t login = 0;
    const bool found = cache != nullptr && cache->Get("0123456789ABCDEF", &keyLen, &login, &field) == CVR_OK;
    const bool dropped = cache != nullptr && cache->Delete("0123456789ABCDEF", &keyLen) == TRUE;
    // A gtest assertion in the child would not reach the parent, so the result travels as the exit
    // status. _exit skips the exit handlers and stdio flushing that the child inherited from the
    // test process.
    _exit(found && login == 1 && dropped ? 0 : 1);
  }
  int status = 0;
  // The parent must wait for the child before it looks at the cache, or it could read the record
  // before the child has deleted it.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child deleted the record, so the parent must read the shared state and not a copy of its
  // own.
  EXPECT_EQ(dev().GetCachedLogin(), 0u);
}

TEST_F(PinTest, ClearSecurityStateDropsTheLoginRecord) {
  ASSERT_EQ(dev().VerifyPIN(kUserPIN, CV_PIN_TYPE_USER), CVR_OK);
  ASSERT_EQ(dev().GetCachedLogin(), 1u);
  EXPECT_EQ(dev().ClearSecurityState(), CVR_OK);
  EXPECT_EQ(dev().GetCachedLogin(), 0u);
  // The prefix search finds the last command of this kind, and the comparison then fixes all five
  // bytes: no data and a zero length.
  EXPECT_EQ(LastCommand(*card.engine, Hex("80C2")), Hex("80C2000000"));
}

TEST_F(PinTest, UnreadableSerialFailsUserVerifyAndReadsAsNoLogin) {
  // The scripted 6D00 is the answer to the serial number read. The login record is keyed by the
  // serial, so a user VERIFY fails without it, while a cache query only reports that there is no
  // login.
  dev().Script(Hex("6D00"));
  EXPECT_EQ(dev().VerifyPIN(kUserPIN, CV_PIN_TYPE_USER), CVR_DEVICE_UNREACHABLE);
  // The first scripted answer has been used up, so the second call needs its own.
  dev().Script(Hex("6D00"));
  EXPECT_EQ(dev().GetCachedLogin(), 0u);
}

TEST_F(PinTest, ChallengeMustBeAsLongAsAsked) {
  BYTE buf[16];
  // The fill pattern makes it visible if any of the four bytes received is copied before the
  // length is checked.
  std::memset(buf, 0xAB, sizeof(buf));
  dev().Script(
      Hex("01020304"
          "9000"));
  EXPECT_EQ(dev().GetChallenge(buf, 8), CVR_DATA_INVALID);
  for (BYTE b : buf) EXPECT_EQ(b, 0xAB);
  // A VERIFY whose challenge comes back short sends nothing more and uses no try.
  dev().sent.clear();
  dev().Script(
      Hex("0102"
          "9000"));
  EXPECT_EQ(dev().VerifyPIN(kSOPIN, CV_PIN_TYPE_SO), CVR_DATA_INVALID);
  // Only the request for the challenge went out. This is why the SO counter is still full at the
  // end of the test.
  EXPECT_EQ(dev().sent.size(), 1u);
  EXPECT_EQ(dev().GetChallenge(buf, 16), CVR_OK);
  EXPECT_EQ(dev().GetChallenge(buf, 0), CVR_INVALID_PARAMETER);
  CV_PININFO info = {};
  EXPECT_EQ(dev().GetPINInfo(&info, CV_PIN_TYPE_SO), CVR_OK);
  EXPECT_EQ(info.bRemainTries, kSOTries);
}

TEST_F(PinTest, NeverLogsAPinOrItsKey) {
  dev().VerifyPIN(kUserPIN, CV_PIN_TYPE_USER);
  // The calls cover a PIN that is accepted, one that is refused, and a change that fails because
  // its old PIN is wrong. Their results are ignored; only what they leave in the log matters.
  dev().VerifyPIN("31415926", CV_PIN_TYPE_USER);
  dev().ChangePIN("31415926", "27182818", CV_PIN_TYPE_USER);
  const std::string log = ReadLog();
  char keyHex[33];
  const Bytes key = PinKey("31415926");
  // Each pass writes two digits and a terminator that the next pass overwrites, so 16 bytes fill
  // 32 characters plus the final NUL. The key is searched for as unbroken upper-case hex.
  for (int i = 0; i < 16; ++i) std::snprintf(keyHex + 2 * i, 3, "%02X", key[i]);
  for (const char* secret : {kUserPIN, "31415926", "27182818"}) EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_EQ(log.find(keyHex), std::string::npos);
}

// ---- Key records of the application ------------------------------------------------------------

// The PIN information: the flag is bit 7 of the second answer byte, the tries the nibbles of the
// first; an answer of fewer than two bytes is malformed.
TEST(PinInfo, FieldsOfTheAnswer) {
  TestDevice dev;
  ASSERT_EQ(dev.Open("Pin Info Reader", 1), CVR_OK);
  // In A580 the first byte gives 10 tries at most and 5 left, and 0x80 sets the flag. 0x7F has
  // every bit except bit 7 and must give 0, so the other bits are ignored. The last row has one
  // byte before the status word.
  const struct {
    const char* raw;
    CVRV rv;
    DWORD flag;
    BYTE maxTries, remainTries;
  } cases[] = {
      {"A5809000", CVR_OK, 1, 10, 5}, {"A57F9000", CVR_OK, 0, 10, 5},        {"0FFF9000", CVR_OK, 1, 0, 15},
      {"F0009000", CVR_OK, 0, 15, 0}, {"A59000", CVR_DATA_INVALID, 7, 7, 7},
  };
  for (const auto& c : cases) {
    dev.Script(Hex(c.raw));
    // The sevens are values that the good rows do not produce, so the malformed row can show that
    // a failed call leaves the structure as it was.
    CV_PININFO info = {7, 7, 7, {0, 0}};
    EXPECT_EQ(dev.GetPINInfo(&info, CV_PIN_TYPE_USER), c.rv) << c.raw;
    EXPECT_EQ(info.dwFlag, c.flag) << c.raw;
    EXPECT_EQ(info.bMaxTries, c.maxTries) << c.raw;
    EXPECT_EQ(info.bRemainTries, c.remainTries) << c.raw;
  }
}

TEST(PinKeys, LoadSafeAppKeysWritesTheSevenRecords) {
  CardFixture card;
  ASSERT_EQ(card.Raw("80E001000E"
                     "DF01"
                     "4000"
                     "F0F00000"
                     "FF"
                     "5A524B4559"),
            CVR_OK);
  // The key records go into the current directory, so DF01 has to be selected before the file
  // inside it is created and the keys are loaded.
  ASSERT_EQ(card.device->SelectFile(0xDF01), CVR_OK);
  ASSERT_EQ(card.Raw("80E002000B1E"
                     "0000"
                     "0300"
                     "F0F00000"
                     "FF00"),
            CVR_OK);
  // Dropping the setup commands lets the count and the indexes below start at the first key
  // record.
  card.device->sent.clear();
  const std::string so = "5555", user = "777777";
  // The last two arguments are the try limits of the SO and the user PIN. Each appears in both
  // nibbles of one byte of its record: 9 becomes 0x99 in the second row and 12 becomes 0xCC in the
  // fourth.
  ASSERT_EQ(card.device->_LoadSafeAppKeys(reinterpret_cast<const BYTE*>(so.data()), 4,
                                          reinterpret_cast<const BYTE*>(user.data()), 6, 9, 12),
            CVR_OK);
  // Four keys fill the seven records: the SO PIN key is used three times, the user PIN key twice
  // and each line key once.
  const Bytes d40 = LineKey(0x40), d70 = LineKey(0x70), hso = PinKey(so), huser = PinKey(user);
  struct Row {
    const char* head;
    const Bytes* key;
  } rows[] = {{"80D4010015"
               "39F022FF12",
               &d40},
              {"80D4010115"
               "3AF0559915",
               &hso},
              {"80D4010115"
               "3BF0550005",
               &hso},
              {"80D4010015"
               "3AF054CC14",
               &huser},
              {"80D4010015"
               "3BF054FF10",
               &huser},
              {"80D4010015"
               "36F022FF10",
               &d70},
              {"80D4010015"
               "383333FF10",
               &hso}};
  // This must be a fatal check, because the loop below indexes seven commands. The loop also fixes
  // their order.
  ASSERT_EQ(card.device->sent.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    Bytes expected = Hex(rows[i].head);
    // Each command has five header bytes, five attribute bytes and a 16-byte key, so Lc is 0x15,
    // or 21.
    expected.insert(expected.end(), rows[i].key->begin(), rows[i].key->end());
    EXPECT_EQ(card.device->sent[i], expected) << "record " << i;
  }
  // A nibble holds at most 15 tries.
  card.device->sent.clear();
  EXPECT_EQ(card.device->_LoadSafeAppKeys(reinterpret_cast<const BYTE*>(so.data()), 4,
                                          reinterpret_cast<const BYTE*>(user.data()), 6, 16, 3),
            CVR_INVALID_PARAMETER);
  // The same limit holds one level up: 16 user tries are refused before anything is created.
  EXPECT_EQ(card.device->CreateAppFiles("1", 8, "2", 16), CVR_INVALID_PARAMETER);
  EXPECT_TRUE(card.device->sent.empty());
}

TEST(PinKeys, KeyWritingCommands) {
  CardFixture card;
  card.device->Script(Hex("9000"));
  const Bytes des = Hex("0123456789ABCDEF");
  ASSERT_EQ(card.device->WriteKeyEncrypted(CV_ALGID_DES, des.data(), 8), CVR_OK);
  const Bytes line = LineKey(0x50);
  Bytes expected = Hex("80D43C0008");
  const Bytes desCipher = [&] {
    // DES under the first 8 bytes of the line key is 3DES with three equal keys.
    Bytes k16(16);
    // Triple DES enciphers, deciphers and enciphers again; with equal keys the first two steps
    // cancel out and a single DES remains.
    std::copy(line.begin(), line.begin() + 8, k16.begin());
    std::copy(line.begin(), line.begin() + 8, k16.begin() + 8);
    return Des3(true, k16, des);
  }();
  expected.resize(5 + desCipher.size());
  std::copy(desCipher.begin(), desCipher.end(), expected.begin() + 5);
  EXPECT_EQ(card.device->sent.back(), expected);

  // Three-key triple DES: the first 16 key bytes are enciphered, and Lc says 16.
  card.device->Script(Hex("9000"));
  // The last 8 bytes repeat the first 8, so the leading 16 bytes already define this key
  // completely.
  const Bytes k24 = Hex("00112233445566778899AABBCCDDEEFF0011223344556677");
  ASSERT_EQ(card.device->WriteKeyEncrypted(CV_ALGID_3DES, k24.data(), 24), CVR_OK);
  EXPECT_EQ(card.device->sent.back().size(), 21u);
  EXPECT_EQ(card.device->sent.back()[4], 0x10);
  const Bytes first16(k24.begin(), k24.begin() + 16);
  EXPECT_EQ(Bytes(card.device->sent.back().begin() + 5, card.device->sent.back().end()), Des3(true, line, first16));

  card.device->Script(Hex("9000"));
  ASSERT_EQ(card.device->WriteKeyPlain(des.data(), 3), CVR_OK);
  // A plain key write sends the bytes as they are, with neither padding nor MAC, and Lc equals the
  // given length.
  EXPECT_EQ(card.device->sent.back(), Hex("80D43F0003012345"));
  card.device->Script(Hex("9000"));
  ASSERT_EQ(card.device->ExternalAuthRaw(des.data(), 2), CVR_OK);
  EXPECT_EQ(card.device->sent.back(), Hex("80820000020123"));
  // The count is taken before the three bad calls to show that each is refused without sending a
  // command.
  const size_t before = card.device->sent.size();
  EXPECT_EQ(card.device->WriteKeyEncrypted(CV_ALGID_DES, nullptr, 8), CVR_INVALID_PARAMETER);
  EXPECT_EQ(card.device->WriteKeyPlain(des.data(), 0), CVR_INVALID_PARAMETER);
  EXPECT_EQ(card.device->ExternalAuthRaw(nullptr, 4), CVR_INVALID_PARAMETER);
  EXPECT_EQ(card.device->sent.size(), before);
}

// ---- Secure messaging ----------------------------------------------------------------------------

class SecureMessagingTest : public PinTest {
 protected:
  void SetUp() override {
    PinTest::SetUp();
    ASSERT_EQ(card.CreateEF(0xEF07, 512), CVR_OK);
    // Creating the file has already left entries in both logs. They are cleared so that the
    // searches and counts in a test see only its own commands.
    card.engine->ClearLog();
    dev().sent.clear();
  }
};

TEST_F(SecureMessagingTest, UpdateEnciphersLengthByteDataAndPadding) {
  struct Case {
    DWORD len;
    size_t cipherLen;
  } cases[] = {{7, 8}, {8, 16}, {1, 8}, {247, 248}};
  const Bytes line = LineKey(0x70);
  for (const Case& c : cases) {
    Bytes data(c.len);
    // The pattern depends on the length, so data left in the file by an earlier case cannot pass
    // for the new data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + c.len);
    ASSERT_EQ(dev().SelectFile(0xEF07), CVR_OK);
    ASSERT_EQ(dev()._UpdateBinary(CV_FILE_MODE_SM, 16, data.data(), c.len), CVR_OK) << c.len;
    size_t index = 0;
    const Bytes sent = LastCommand(*card.engine, Hex("04D60010"), &index);
    ASSERT_EQ(sent.size(), 5 + c.cipherLen + 4) << c.len;
    const Bytes r = ChallengeBefore(*card.engine, index);
    Bytes plain(1 + data.size());
    plain[0] = static_cast<uint8_t>(c.len);
    std::copy(data.begin(), data.end(), plain.begin() + 1);
    // Padding is added only when the block is not full. With 7 data bytes there is none, and the
    // length byte tells the card where the data ends.
    if (plain.size() % 8) {
      plain.push_back(0x80);
      while (plain.size() % 8) plain.push_back(0);
    }
    EXPECT_EQ(sent, MacCommand(Hex("04D60010"), Des3(true, line, plain), line, r)) << c.len;
    Bytes back(c.len);
    DWORD got = c.len;
    // Reading back in plain mode shows that the card stored the deciphered data without the length
    // byte or padding.
    ASSERT_EQ(dev().ReadFile(0xEF07, 16, back.data(), &got, CV_FILE_MODE_PLAIN), CVR_OK);
    EXPECT_EQ(back, data) << c.len;
  }
  // 248 bytes would need 256 bytes of cipher text: refused before any command.
  Bytes big(248, 1);
  card.engine->ClearLog();
  // With the MAC, Lc would have to be 260, which does not fit in one byte.
  EXPECT_EQ(dev()._UpdateBinary(CV_FILE_MODE_SM, 0, big.data(), 248), CVR_INVALID_PARAMETER);
  EXPECT_TRUE(card.engine->Log().empty());
}

TEST_F(SecureMessagingTest, ReadChecksTheMacAndStaysInsideTheBuffer) {
  Bytes content(512);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i ^ 0x5A);
  ASSERT_EQ(dev().WriteFile(0xEF07, 0, content.data(), 512, CV_FILE_MODE_PLAIN), CVR_OK);
  Bytes back(512);
  DWORD got = 512;
  ASSERT_EQ(dev().ReadFile(0xEF07, 0, back.data(), &got, CV_FILE_MODE_SM), CVR_OK);
  EXPECT_EQ(got, 512u);
  EXPECT_EQ(back, content);

  // A MAC that does not match: the buffer is untouched.
  const Bytes r = Hex("0102030405060708"), line = LineKey(0x70);
  const Bytes cipher = Des3(true, line, Hex("00112233445566778899AABBCCDDEEFF"));
  Bytes answer = cipher;
  // The MAC is computed over the cipher text with the challenge as its start value, so it can be
  // checked before anything is deciphered.
  Bytes mac = Mac4(line, r, cipher);
  // One flipped bit in the last MAC byte is enough to make the answer invalid.
  mac[3] ^= 1;
  answer.insert(answer.end(), mac.begin(), mac.end());
  AppendSW(answer);
  Bytes rAnswer = r;
  AppendSW(rAnswer);
  BYTE buf[32];
  std::memset(buf, 0xCC, sizeof(buf));
  DWORD le = 16;
  // A secure read takes two answers in this order: first the challenge, then the enciphered data
  // with its MAC.
  dev().Script(rAnswer);
  dev().Script(answer);
  EXPECT_EQ(dev()._ReadBinary(CV_FILE_MODE_SM, 0, buf, &le), CVR_DATA_INVALID);
  for (BYTE b : buf) EXPECT_EQ(b, 0xCC);

  // The right MAC over the same bytes: the plain bytes come back.
  answer[answer.size() - 3] ^= 1;
  dev().Script(rAnswer);
  dev().Script(answer);
  le = 16;
  ASSERT_EQ(dev()._ReadBinary(CV_FILE_MODE_SM, 0, buf, &le), CVR_OK);
  EXPECT_EQ(Bytes(buf, buf + le), Hex("00112233445566778899AABBCCDDEEFF"));
  // The byte just behind the 16 requested ones still has the fill value.
  EXPECT_EQ(buf[16], 0xCC);

  // An answer longer than Le (the card may send up to 2044 bytes) never reaches past the buffer.
  Bytes longAnswer(36 + 2, 0x11);
  longAnswer[36] = 0x90;
  longAnswer[37] = 0x00;
  std::memset(buf, 0xCC, sizeof(buf));
  le = 16;
  dev().Script(rAnswer);
  dev().Script(longAnswer);
  EXPECT_EQ(dev()._ReadBinary(CV_FILE_MODE_SM, 0, buf, &le), CVR_BUFFER_TOO_SMALL);
  for (BYTE b : buf) EXPECT_EQ(b, 0xCC);
  EXPECT_EQ(dev()._ReadBinary(3, 0, buf, &le), CVR_GENERAL_FAILURE);
}

// ---- Helpers without a caller in the system ---------------------------------------------------

TEST(PinHelpers, EraseAuthenticatesWithTheExternalAuthenticationKey) {
  CardFixture card;
  TestDevice& dev = *card.device;
  const Bytes r = Hex("A1A2A3A4A5A6A7A8");
  Bytes rAnswer = r;
  AppendSW(rAnswer);
  // The four answers serve, in order, the selection of the master file, the challenge, the
  // external authentication and the erase.
  dev.Script(Hex("9000"));
  dev.Script(rAnswer);
  dev.Script(Hex("9000"));
  dev.Script(Hex("9000"));
  ASSERT_EQ(dev._EraseAppArea(), CVR_OK);
  ASSERT_EQ(dev.sent.size(), 4u);
  EXPECT_EQ(dev.sent[0], Hex("00A40000023F00"));
  const Bytes line = LineKey(0x60);
  Bytes auth = Hex("0082000108");
  const Bytes crypt = Des3(true, line, r);
  auth.insert(auth.end(), crypt.begin(), crypt.end());
  // The MAC is taken while Lc is still 8, the length of the cryptogram alone, as in MacCommand.
  const Bytes mac = Mac4(line, r, auth);
  auth.insert(auth.end(), mac.begin(), mac.end());
  // Lc counts the 12 data bytes that follow (cryptogram and MAC).
  auth[4] = 0x0C;
  EXPECT_EQ(dev.sent[2], auth);
  EXPECT_EQ(dev.sent[3], Hex("800E000000"));
  // A refused authentication sends no erase.
  dev.Script(Hex("9000"));
  dev.Script(rAnswer);
  dev.Script(Hex("6300"));
  EXPECT_EQ(dev._EraseAppArea(), 0xC0006300);
  // Three more commands were sent after the first four: select, challenge and the refused
  // authentication.
  EXPECT_EQ(dev.sent.size(), 7u);
}

TEST(PinHelpers, SecureReadUnderTheBuiltinKeyString) {
  CardFixture card;
  TestDevice& dev = *card.device;
  const std::string text = cvplatform::GetSetting("BuiltinKeyString");
  // The characters of the setting are themselves the key bytes; the text is not parsed as hex.
  const Bytes key(text.begin(), text.end());
  const Bytes r = Hex("0011223344556677"), plain = Hex("0102030405060708");
  const Bytes cipher = Des3(true, key, plain);
  Bytes answer = cipher;
  Bytes mac = Mac4(key, r, cipher);
  answer.insert(answer.end(), mac.begin(), mac.end());
  AppendSW(answer);
  Bytes rAnswer = r;
  AppendSW(rAnswer);
  BYTE buf[8];
  DWORD le = 8;
  dev.Script(rAnswer);
  dev.Script(answer);
  ASSERT_EQ(dev._ReadBinaryBuiltinKey(0, buf, &le), CVR_OK);
  EXPECT_EQ(Bytes(buf, buf + le), plain);
  // Bytes 0 to 7 are cipher text and 8 to 11 the MAC, so this damages the MAC only. This helper
  // reports the mismatch with a different code than _ReadBinary does.
  answer[9] ^= 0x40;
  dev.Script(rAnswer);
  dev.Script(answer);
  le = 8;
  EXPECT_EQ(dev._ReadBinaryBuiltinKey(0, buf, &le), CVR_DATA_LEN_INVALID);
}

TEST(PinHelpers, CryptogramHelpers) {
  const Bytes key = Hex("00112233445566778899AABBCCDDEEFF");
  struct Case {
    DWORD len;
    DWORD padded;
  } cases[] = {{5, 8}, {8, 16}, {0, 8}};
  for (const Case& c : cases) {
    const Bytes data(c.len, 0x3C);
    BYTE out[32];
    DWORD outLen = sizeof(out);
    ASSERT_EQ(CDevice::_PadAndEncrypt(CV_ALGID_3DES_112, key.data(), 16, data.data(), c.len, out, &outLen), CVR_OK);
    Bytes plain = data;
    plain.push_back(0x80);
    plain.resize(c.padded, 0);
    EXPECT_EQ(Bytes(out, out + outLen), Des3(true, key, plain)) << c.len;
  }
  DWORD need = 0;
  // A null output buffer asks for the size only: 9 bytes and the mark round up to 16.
  EXPECT_EQ(CDevice::_PadAndEncrypt(CV_ALGID_3DES_112, key.data(), 16, key.data(), 9, nullptr, &need), CVR_OK);
  EXPECT_EQ(need, 16u);

  const Bytes data = Hex("0A0B0C0D0E");
  BYTE out[32];
  DWORD outLen = sizeof(out);
  ASSERT_EQ(CDevice::_PadAndEncryptForKeyWrite(data.data(), 5, out, &outLen), CVR_OK);
  ASSERT_EQ(outLen, 16u);
  // The plain text is a length byte, the data, 0x80 and zeros. These first 7 bytes would fit in
  // one 8-byte block, yet the result is filled up to 16.
  EXPECT_EQ(Des3(false, LineKey(0x50), Bytes(out, out + 16)), Hex("050A0B0C0D0E80000000000000000000"));

  const Bytes block = Hex("1122334455667788");
  // One full block goes in and one comes out; no padding is added here.
  ASSERT_EQ(CDevice::_EncryptWithPINKey(kUserPIN, block.data(), 8, out), CVR_OK);
  EXPECT_EQ(Bytes(out, out + 8), Des3(true, PinKey(kUserPIN), block));
}
