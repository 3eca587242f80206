// SM2 on the card: a generated key pair in the container files, signatures of a digest (00 CB and
// the 80 CA fallback form), verification with a host key, encryption and decryption both ways.
#include <gtest/gtest.h>

#include "CardHost.h"

using namespace cardhost;
using tokensim::CardEngine;
using tokensim::CardOptions;

namespace {

class TokensimSm2 : public ::testing::Test {
 protected:
  TokensimSm2() : card(CardOptions()), host(card) {
    host.CreateApp("11111111", 5, "22222222", 3, Bytes(16, 0x70));
    EXPECT_EQ(host.Select(0xDF01), 0x9000);
    EXPECT_EQ(host.CreateEF(0x00, 0xEF21, 0x0400), 0x9000);
    EXPECT_EQ(host.CreateEF(0x04, 0xEF11, 0x0400), 0x9000);
    EXPECT_EQ(host.Verify(0x00, "22222222"), 0x9000);
    EXPECT_EQ(host.SendSw("80CE01000580EF11EF21"), 0x9000);
    pub = host.ReadAll(0xEF21);
    pub.resize(68);
    EXPECT_EQ(host.Verify(0x00, "22222222"), 0x9000);
  }
  uint16_t VerifySig(const Bytes& digest, const Bytes& sig) {
    return Sw(host.Send(Cat(Cat(Cat(Hex("80E68000A4"), pub), digest), sig)));
  }
  CardEngine card;
  Host host;
  Bytes pub;
};

TEST_F(TokensimSm2, PublicFileHoldsThePoint) {
  EXPECT_EQ(pub[0], 0x78);
  EXPECT_EQ(pub[1], 0x20);
  EXPECT_EQ(pub[34], 0x79);
  EXPECT_EQ(pub[35], 0x20);
}

TEST_F(TokensimSm2, SignWithKeyFileAndVerifyWithHostKey) {
  const Bytes digest = Digest("SM3", Hex("616263"));
  Bytes sig = host.Send(Cat(Hex("00CB010022EF11"), digest));
  ASSERT_EQ(Sw(sig), 0x9000);
  ASSERT_EQ(Data(sig).size(), 64u);
  EXPECT_EQ(VerifySig(digest, Data(sig)), 0x9000);
  Bytes bad = Data(sig);
  bad[10] ^= 1;
  EXPECT_EQ(VerifySig(digest, bad), 0x6300);
  // The fallback form: select, empty first block, digest as the last block.
  ASSERT_EQ(host.SendSw("80CA020002EF11"), 0x9000);
  ASSERT_EQ(host.SendSw("80CA000000"), 0x9000);
  Bytes sig2 = host.Send(Cat(Hex("80CA000220"), digest));
  ASSERT_EQ(Sw(sig2), 0x9000);
  EXPECT_EQ(VerifySig(digest, Data(sig2)), 0x9000);
  // Without the user PIN.
  host.Select(0xDF01);
  EXPECT_EQ(Sw(host.Send(Cat(Hex("00CB010022EF11"), digest))), 0x6985);
}

TEST_F(TokensimSm2, EncryptThenDecryptBothForms) {
  const Bytes plain = Hex("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");
  // Encryption with the host's public key in two commands.
  ASSERT_EQ(Sw(host.Send(Cat(Hex("80EA000044"), pub))), 0x9000);
  Bytes c = host.Send(Cat(Hex("80EA000220"), plain));
  ASSERT_EQ(Sw(c), 0x9000);
  ASSERT_EQ(Data(c).size(), 96u + 32u);
  const Bytes cipher = Data(c);
  // Decryption with the key file: fid C1 C3, then C2.
  Bytes head = Cat(Hex("80E8000062EF11"), Bytes(cipher.begin(), cipher.begin() + 96));
  ASSERT_EQ(Sw(host.Send(head)), 0x9000);
  Bytes p = host.Send(Cat(Hex("80E8000220"), Bytes(cipher.begin() + 96, cipher.end())));
  ASSERT_EQ(Sw(p), 0x9000);
  EXPECT_EQ(Data(p), plain);
  // The one-command form (fid and the whole cipher text, Lc 0x82).
  Bytes one = host.Send(Cat(Hex("80E8000082EF11"), cipher));
  EXPECT_EQ(Data(one), plain);
  // Encryption with the key file (fid and plain text).
  Bytes c2 = host.Send(Cat(Hex("80EA000022EF21"), plain));
  ASSERT_EQ(Sw(c2), 0x9000);
  EXPECT_EQ(Data(host.Send(Cat(Hex("80E8000082EF11"), Data(c2)))), plain);
  // A damaged C3 is refused.
  Bytes damaged = cipher;
  damaged[70] ^= 1;
  EXPECT_EQ(Sw(host.Send(Cat(Hex("80E8000082EF11"), damaged))), 0x6985);
  // Lc 0B is the session-key import under a card key, which a private-key file cannot serve.
  EXPECT_EQ(host.SendSw("80E800000BEF11001122334455667700"), 0x6A82);
}

TEST_F(TokensimSm2, HostScalarSignsAndDecrypts) {
  const Bytes d = Hex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
  const Bytes digest = Digest("SM3", Hex("6D657373616765"));
  ASSERT_EQ(host.SendSw("80CA820000"), 0x9000);
  ASSERT_EQ(Sw(host.Send(Cat(Hex("80CA8202226420"), d))), 0x9000);
  ASSERT_EQ(Sw(host.Send(Cat(Hex("80CA000020"), digest))), 0x9000);
  Bytes sig = host.Send("80CA000200");
  ASSERT_EQ(Sw(sig), 0x9000);
  ASSERT_EQ(Data(sig).size(), 64u);
  // The matching public point of this scalar (published SM2 example key).
  const Bytes pubOfD =
      Hex("7820 09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"
          "7920 CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13");
  EXPECT_EQ(Sw(host.Send(Cat(Cat(Cat(Hex("80E68000A4"), pubOfD), digest), Data(sig)))), 0x9000);
  // Decryption with the host scalar: 64 20 d C1 C3, then C2.
  const Bytes plain = Hex("0102030405060708090A0B0C0D0E0F10");
  ASSERT_EQ(Sw(host.Send(Cat(Hex("80EA000044"), pubOfD))), 0x9000);
  Bytes c = Data(host.Send(Cat(Hex("80EA000210"), plain)));
  ASSERT_EQ(c.size(), 96u + 16u);
  ASSERT_EQ(Sw(host.Send(Cat(Cat(Hex("80E88100826420"), d), Bytes(c.begin(), c.begin() + 96)))), 0x9000);
  EXPECT_EQ(Data(host.Send(Cat(Hex("80E8000210"), Bytes(c.begin() + 96, c.end())))), plain);
}

}  // namespace
