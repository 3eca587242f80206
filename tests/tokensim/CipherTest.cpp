// Session-key ciphers (one current context), the OFB one-shot with a register per key, the
// documented stand-in ciphers and the digests, each against OpenSSL.
#include <gtest/gtest.h>

#include "CardHost.h"

using namespace cardhost;
using tokensim::CardEngine;
using tokensim::CardOptions;

namespace {

// The fixture stores this key on the card through CreateApp, and Import wraps session keys under
// it; the two uses must agree.
const Bytes kLine = Hex("00112233445566778899AABBCCDDEEFF");

// Each test gets a new card with application DF01 selected, so no keys or contexts carry over from
// one test to another.
class TokensimCipher : public ::testing::Test {
 protected:
  TokensimCipher() : card(CardOptions()), host(card) {
    host.CreateApp("11111111", 5, "22222222", 3, kLine);
    // A failed assertion inside CreateApp returns only from CreateApp, so this check also shows
    // whether the application is there to be selected.
    EXPECT_EQ(host.Select(0xDF01), 0x9000);
  }
  // Imports a session key under the line key; returns its id.
  uint16_t Import(uint8_t code, const Bytes& key) {
    // The length byte comes first, then padding to whole DES blocks: a 16-byte key gives 17 bytes,
    // padded to 24, and an 8-byte key gives 9, padded to 16.
    Bytes plain = Cat(Bytes{static_cast<uint8_t>(key.size())}, key);
    if (plain.size() % 8) {
      plain.push_back(0x80);
      while (plain.size() % 8) plain.push_back(0);
    }
    Bytes c = Des3(kLine, true, plain);
    // The length counts the code byte as well as the cipher text, so a wrapped 16-byte key sends
    // 25.
    Bytes apdu = Cat(Bytes{0x80, 0xA0, 0x01, 0x00, static_cast<uint8_t>(c.size() + 1), code}, c);
    Bytes a = host.Send(apdu);
    EXPECT_EQ(Sw(a), 0x9000);
    // The id is read high byte first. 0xFFFF marks an answer without exactly two data bytes.
    return Data(a).size() == 2 ? static_cast<uint16_t>(Data(a)[0] << 8 | Data(a)[1]) : 0xFFFF;
  }
  // Direction 0 enciphers and 1 deciphers; mode 1 is CBC and 0 is ECB, as the comparisons with
  // OpenSSL below show. The length adds five to the IV for the id, direction, mode and closing
  // zero, so a 16-byte IV gives 21.
  Bytes Init(uint16_t id, uint8_t dir, uint8_t mode, const Bytes& iv) {
    Bytes apdu = {0x80,
                  0xA2,
                  0x80,
                  0x00,
                  static_cast<uint8_t>(iv.size() + 5),
                  static_cast<uint8_t>(id >> 8),
                  static_cast<uint8_t>(id),
                  dir,
                  mode};
    apdu = Cat(apdu, iv);
    apdu.push_back(0x00);
    return host.Send(apdu);
  }
  // The command names no key: it runs in whatever context the last Init set up. The length is one
  // byte, so data must stay within 255 bytes.
  Bytes Update(const Bytes& data) {
    return host.Send(Cat(Bytes{0x80, 0xA2, 0x01, 0x00, static_cast<uint8_t>(data.size())}, data));
  }
  // Declared before host, which keeps a reference to it and is initialised from it.
  CardEngine card;
  Host host;
};

TEST_F(TokensimCipher, CbcAndEcbMatchOpenSslForEveryCode) {
  struct Case {
    uint8_t code;
    const char* cbc;
    const char* ecb;
    Bytes key;  // the key OpenSSL takes
    // Filled only where the card takes another form of the key. Code 0 imports 8 bytes, and
    // OpenSSL gets them twice, because two-key triple DES with equal halves is single DES.
    Bytes cardKey;
  } cases[] = {
      {0x00, "DES-EDE-CBC", "DES-EDE-ECB", Hex("0123456789ABCDEF0123456789ABCDEF"), Hex("0123456789ABCDEF")},
      {0x01, "DES-EDE-CBC", "DES-EDE-ECB", Hex("0123456789ABCDEFFEDCBA9876543210"), {}},
      {0x02, "DES-EDE3-CBC", "DES-EDE3-ECB", Hex("0123456789ABCDEFFEDCBA987654321089ABCDEF01234567"), {}},
      {0x03, "AES-128-CBC", "AES-128-ECB", Hex("2B7E151628AED2A6ABF7158809CF4F3C"), {}},
      {0x04, "CAMELLIA-128-CBC", "CAMELLIA-128-ECB", Hex("0123456789ABCDEFFEDCBA9876543210"), {}},
      {0x05, "ARIA-128-CBC", "ARIA-128-ECB", Hex("000102030405060708090A0B0C0D0E0F"), {}},
      {0x06, "SM4-CBC", "SM4-ECB", Hex("0123456789ABCDEFFEDCBA9876543210"), {}},
  };
  Bytes data(64);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3 + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cbc);
    // The card has room for three session keys and there are seven cases, so earlier keys are
    // destroyed first. The status is ignored, since an id may not exist yet.
    for (int id = 0; id < 3; ++id) host.Send(Bytes{0x80, 0xA0, 0x80, 0x00, 0x02, 0x00, static_cast<uint8_t>(id)});
    const uint16_t id = Import(c.code, c.cardKey.empty() ? c.key : c.cardKey);
    const size_t bs = c.code <= 2 ? 8 : 16;
    // The card gets 16 IV bytes for every cipher. Those with 8-byte blocks use the first 8, hence
    // the shortened copy for OpenSSL.
    Bytes iv(16, 0x42);
    ASSERT_EQ(Sw(Init(id, 0x00, 0x01, iv)), 0x9000);
    // Two updates continue one chain.
    Bytes out = Data(Update(Bytes(data.begin(), data.begin() + 32)));
    out = Cat(out, Data(Update(Bytes(data.begin() + 32, data.end()))));
    const Bytes ivb(iv.begin(), iv.begin() + static_cast<long>(bs));
    EXPECT_EQ(out, Evp(c.cbc, c.key, ivb, true, data));
    // A new Init restarts the chain from the IV; deciphering in the old context would not give the
    // data back.
    ASSERT_EQ(Sw(Init(id, 0x01, 0x01, iv)), 0x9000);
    EXPECT_EQ(Data(Update(out)), data);
    ASSERT_EQ(Sw(Init(id, 0x00, 0x00, {})), 0x9000);
    EXPECT_EQ(Data(Update(data)), Evp(c.ecb, c.key, {}, true, data));
    // One byte more than a block, 9 or 17, is refused.
    EXPECT_EQ(Sw(Update(Bytes(bs + 1, 0))), 0x6700);
  }
}

TEST_F(TokensimCipher, OneCurrentContextForInterleavedKeys) {
  const Bytes ka = Hex("0123456789ABCDEFFEDCBA9876543210"), kb = Hex("FEDCBA98765432100123456789ABCDEF");
  const uint16_t a = Import(0x06, ka), b = Import(0x06, kb);
  // Equal ids would make the interleaving below meaningless, so the test stops here.
  ASSERT_NE(a, b);
  Bytes iv(16, 0), x1(16, 0x11), x2(16, 0x22), y1(16, 0x33);
  EXPECT_EQ(Sw(Update(x1)), 0x6985);  // no context yet
  ASSERT_EQ(Sw(Init(a, 0x00, 0x01, iv)), 0x9000);
  EXPECT_EQ(Data(Update(x1)), Evp("SM4-CBC", ka, iv, true, x1));
  ASSERT_EQ(Sw(Init(b, 0x00, 0x01, iv)), 0x9000);
  EXPECT_EQ(Data(Update(y1)), Evp("SM4-CBC", kb, iv, true, y1));
  // The next update belongs to the context of b, not to a's chain.
  Bytes chained = Evp("SM4-CBC", kb, iv, true, Cat(y1, x2));
  // Two blocks are enciphered in one chain and the second is compared: it is x2 chained after y1
  // under kb.
  EXPECT_EQ(Data(Update(x2)), Bytes(chained.begin() + 16, chained.end()));
  // Destroying the key ends the context.
  ASSERT_EQ(Sw(host.Send(Bytes{0x80, 0xA0, 0x80, 0x00, 0x02, 0x00, static_cast<uint8_t>(b)})), 0x9000);
  EXPECT_EQ(Sw(Update(x1)), 0x6985);
  // The destroyed key can no longer be selected by its id.
  EXPECT_EQ(Sw(Init(b, 0x00, 0x01, iv)), 0x6A88);
  // Key a still exists, so this refusal comes from the direction 2, not from a missing key.
  EXPECT_EQ(Sw(Init(a, 0x02, 0x01, iv)), 0x6A80);
}

TEST_F(TokensimCipher, OfbOneShotKeepsARegisterPerKey) {
  const Bytes ka = Hex("0123456789ABCDEFFEDCBA9876543210"), kb = Hex("000102030405060708090A0B0C0D0E0F");
  const uint16_t a = Import(0x06, ka), b = Import(0x06, kb);
  Bytes iv = Hex("F0E0D0C0B0A090807060504030201000");
  Bytes data(96);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  const Bytes expect = Evp("SM4-OFB", ka, iv, true, data);
  // With p2 0 an IV precedes the data and starts the register; with p2 1 the data follows the id
  // directly and the stored register goes on. The length counts id, IV and data: 2 + 16 + 32 is
  // 50.
  auto oneShot = [&](uint16_t id, uint8_t p2, const Bytes& ivPart, const Bytes& part) {
    Bytes apdu = {0x80,
                  0xBC,
                  0x20,
                  p2,
                  static_cast<uint8_t>(2 + ivPart.size() + part.size()),
                  static_cast<uint8_t>(id >> 8),
                  static_cast<uint8_t>(id)};
    return host.Send(Cat(Cat(apdu, ivPart), part));
  };
  // This must come before the first call with an IV, which would give the key a register.
  EXPECT_EQ(Sw(oneShot(a, 0x01, {}, Bytes(16, 0))), 0x6985);  // no register yet
  Bytes first = oneShot(a, 0x00, iv, Bytes(data.begin(), data.begin() + 32));
  ASSERT_EQ(Sw(first), 0x9000);
  // Another key's stream in between does not disturb a's register.
  ASSERT_EQ(Sw(oneShot(b, 0x00, iv, Bytes(32, 0))), 0x9000);
  Bytes rest = oneShot(a, 0x01, {}, Bytes(data.begin() + 32, data.end()));
  // 32 and 64 bytes joined must equal one 96-byte OFB run, which fails if the register was reset
  // or taken from b.
  EXPECT_EQ(Cat(Data(first), Data(rest)), expect);
  EXPECT_EQ(Sw(oneShot(a, 0x00, iv, Bytes(8, 0))), 0x6700);
  // With id and IV the length is 226, which still fits its byte, so the card itself refuses this
  // much data.
  EXPECT_EQ(Sw(oneShot(a, 0x00, iv, Bytes(208, 0))), 0x6700);
}

TEST_F(TokensimCipher, DigestsMatchOpenSsl) {
  struct Case {
    const char* p1;
    const char* name;
  } cases[] = {{"40", "SM3"}, {"00", "SHA1"}, {"10", "SHA256"}};
  // The lengths cover empty input, a short final part, exactly one full part, a full part with a
  // remainder, and two full parts.
  for (size_t len : {0u, 5u, 128u, 200u, 256u}) {
    Bytes data(len);
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i ^ 0x5C);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(len));
      const uint8_t p1 = Hex(c.p1)[0];
      ASSERT_EQ(Sw(host.Send(Bytes{0x80, 0xC0, p1, 0x00, 0x00})), 0x9000);
      size_t off = 0;
      // Full parts go out as updates and the rest with the final command. 200 bytes make one
      // update and a final of 72; 128 bytes go entirely in the final. The extra condition sends
      // both halves of 256 as updates, so that a final without data is tried after real input.
      for (; len - off > 128 || (len - off == 128 && len == 256); off += 128) {
        Bytes apdu = Cat(Bytes{0x80, 0xC0, p1, 0x01, 0x80},
                         Bytes(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off) + 128));
        ASSERT_EQ(Sw(host.Send(apdu)), 0x9000);
      }
      Bytes last = Cat(Bytes{0x80, 0xC0, p1, 0x02, static_cast<uint8_t>(len - off)},
                       Bytes(data.begin() + static_cast<long>(off), data.end()));
      Bytes a = host.Send(last);
      ASSERT_EQ(Sw(a), 0x9000);
      EXPECT_EQ(Data(a), Digest(c.name, data));
    }
  }
  EXPECT_EQ(host.SendSw("80C0200000"), 0x6A86);
  EXPECT_EQ(host.SendSw("80C0000200"), 0x6985);  // final without init
  // Starts SM3, so the SHA1 final that follows meets a running digest of another kind.
  ASSERT_EQ(host.SendSw("80C0400000"), 0x9000);
  EXPECT_EQ(host.SendSw("80C0000200"), 0x6985);  // another algorithm than the init's
}

}  // namespace

namespace {

TEST_F(TokensimCipher, ImportUnderACardKeyFile) {
  // The card key: the first 16 bytes of an EF; the key bytes travel enciphered under it.
  const Bytes cardKey = Hex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
  ASSERT_EQ(host.CreateEF(0x00, 0xEF50, 0x0020), 0x9000);
  // The write below names no file and goes to the selected one.
  ASSERT_EQ(host.Select(0xEF50), 0x9000);
  ASSERT_EQ(Sw(host.Send(Cat(Hex("00D6000010"), cardKey))), 0x9000);
  struct Case {
    uint8_t code;
    const char* ecb;
    Bytes key;
  } cases[] = {
      {0x00, "DES-EDE-ECB", Hex("0123456789ABCDEF")},
      {0x06, "SM4-ECB", Hex("00112233445566778899AABBCCDDEEFF")},
      {0x02, "DES-EDE3-ECB", Hex("0123456789ABCDEFFEDCBA987654321089ABCDEF01234567")},
  };
  const Bytes plain = Hex("000102030405060708090A0B0C0D0E0F");
  for (const Case& c : cases) {
    const Bytes wrapped = Des3(cardKey, true, c.key);
    // The length counts two bytes of file id, the wrapped key and the code: 11, 19 or 27 for keys
    // of 8, 16 or 24 bytes. Wrapping keeps the key's length, because ECB without padding adds
    // nothing.
    Bytes apdu = Cat(Bytes{0x80, 0xE8, 0x00, 0x00, static_cast<uint8_t>(c.key.size() + 3), 0xEF, 0x50}, wrapped);
    apdu.push_back(c.code);
    Bytes a = host.Send(apdu);
    ASSERT_EQ(Sw(a), 0x9000) << int(c.code);
    ASSERT_EQ(Data(a).size(), 2u);
    const uint16_t id = static_cast<uint16_t>(Data(a)[0] << 8 | Data(a)[1]);
    // The stored key is the unwrapped one: the card's ECB agrees with OpenSSL under it.
    ASSERT_EQ(Sw(Init(id, 0x00, 0x00, {})), 0x9000);
    // OpenSSL's two-key cipher needs 16 bytes, so the 8-byte key is doubled.
    const Bytes evpKey = c.code == 0x00 ? Cat(c.key, c.key) : c.key;
    EXPECT_EQ(Data(Update(plain)), Evp(c.ecb, evpKey, {}, true, plain)) << int(c.code);
    Bytes destroy = {0x80, 0xA0, 0x80, 0x00, 0x02, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    // Freeing the slot each time leaves all three empty for the count at the end.
    EXPECT_EQ(Sw(host.Send(destroy)), 0x9000);
  }
  // A code whose key length differs, a missing file, a private-key file as the card key.
  EXPECT_EQ(host.SendSw("80E800000BEF50"
                        "0011223344556677"
                        "01"),
            0x6A80);
  EXPECT_EQ(host.SendSw("80E800000BEF51"
                        "0011223344556677"
                        "00"),
            0x6A82);
  ASSERT_EQ(host.CreateEF(0x04, 0xEF11, 0x0400), 0x9000);
  EXPECT_EQ(host.SendSw("80E800000BEF11"
                        "0011223344556677"
                        "00"),
            0x6A82);
  // Three slots, then 6A 84.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(host.SendSw("80E800000BEF50"
                          "0011223344556677"
                          "00"),
              0x9000);
  // The fourth import finds no free slot. That three succeeded before it shows that the refused
  // imports above used none.
  EXPECT_EQ(host.SendSw("80E800000BEF50"
                        "0011223344556677"
                        "00"),
            0x6A84);
  // Other lengths under the same header stay the SM2 decryption's.
  EXPECT_EQ(host.SendSw("80E800000CEF50"
                        "00112233445566778899"),
            0x6700);
}

}  // namespace
