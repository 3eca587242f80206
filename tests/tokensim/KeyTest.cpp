// On-card RSA key generation into the container files, the raw private operation, host keys, the
// public operation and the exported key pair, checked with OpenSSL big numbers.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <map>

#include "CardHost.h"

using namespace cardhost;
using tokensim::CardEngine;
using tokensim::CardOptions;

namespace {

// x^e mod n with OpenSSL, left-padded to the modulus length.
Bytes ModExp(const Bytes& x, const Bytes& e, const Bytes& n) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* bx = BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  BIGNUM *bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr), *r = BN_new();
  BN_mod_exp(r, bx, be, bn, ctx);
  Bytes out(n.size());
  BN_bn2binpad(r, out.data(), static_cast<int>(out.size()));
  BN_free(bx);
  BN_free(be);
  BN_free(bn);
  BN_free(r);
  BN_CTX_free(ctx);
  return out;
}

struct Item {
  uint8_t tag;
  Bytes value;
};

std::vector<Item> Items(const Bytes& b) {
  std::vector<Item> out;
  size_t pos = 0;
  while (pos + 2 <= b.size() && b[pos] != 0) {
    size_t l = b[pos + 1] ? b[pos + 1] : 256;
    if (pos + 2 + l > b.size()) break;
    out.push_back({b[pos], Bytes(b.begin() + pos + 2, b.begin() + pos + 2 + l)});
    pos += 2 + l;
  }
  return out;
}

// Sends the input of an 80 CA / 80 C6 sequence: full 128-byte blocks with P2 00 (first) and 01,
// then the rest with P2 02 (Lc 00 when nothing is left). Returns the last answer.
Bytes SendBlocks(Host& h, uint8_t cla, uint8_t ins, uint8_t p1, const Bytes& in) {
  size_t off = 0;
  for (; in.size() - off >= 128; off += 128) {
    Bytes apdu = {cla, ins, p1, static_cast<uint8_t>(off == 0 ? 0x00 : 0x01), 0x80};
    apdu.insert(apdu.end(), in.begin() + static_cast<long>(off), in.begin() + static_cast<long>(off) + 128);
    EXPECT_EQ(Sw(h.Send(apdu)), 0x9000);
  }
  Bytes last = {cla, ins, p1, 0x02, static_cast<uint8_t>(in.size() - off)};
  last.insert(last.end(), in.begin() + static_cast<long>(off), in.end());
  return h.Send(last);
}

class TokensimKeys : public ::testing::TestWithParam<int> {
 protected:
  TokensimKeys() : card(CardOptions()), host(card) {
    host.CreateApp("11111111", 5, "22222222", 3, Bytes(16, 0x70));
    EXPECT_EQ(host.Select(0xDF01), 0x9000);
    EXPECT_EQ(host.CreateEF(0x00, 0xEF21, 0x0400), 0x9000);
    EXPECT_EQ(host.CreateEF(0x04, 0xEF11, 0x0400), 0x9000);
  }
  CardEngine card;
  Host host;
};

TEST_P(TokensimKeys, GenerateSignAndCheckWithThePublicFile) {
  const int bits = GetParam();
  const size_t k = static_cast<size_t>(bits) / 8;
  const std::string code = bits == 1024 ? "00" : "01";
  EXPECT_EQ(host.SendSw("80CE010005" + code + "EF11EF21"), 0x6982);  // strict: needs the user PIN
  ASSERT_EQ(host.Verify(0x00, "22222222"), 0x9000);
  ASSERT_EQ(host.SendSw("80CE010005" + code + "EF11EF21"), 0x9000);

  // The public file: 'n' (length byte 80 or 00) then 'e' 00 01 00 01, the rest zero.
  Bytes pub = host.ReadAll(0xEF21);
  ASSERT_EQ(pub.size(), 1024u);
  EXPECT_EQ(pub[0], 'n');
  EXPECT_EQ(pub[1], static_cast<uint8_t>(k & 0xFF));
  const Bytes n(pub.begin() + 2, pub.begin() + 2 + static_cast<long>(k));
  EXPECT_EQ(ToHex(Bytes(pub.begin() + 2 + k, pub.begin() + 8 + k)), "650400010001");
  EXPECT_EQ(Bytes(pub.begin() + 8 + k, pub.end()), Bytes(1024 - 8 - k, 0));
  EXPECT_EQ(host.SendSw("00B0040080"), 0x6B00);

  // Raw private operation: the blocks as the host cuts them, the last one "80 CA 00 02 00".
  Bytes x(k, 0x5A);
  x[0] = 0x00;
  ASSERT_EQ(host.Verify(0x00, "22222222"), 0x9000);
  ASSERT_EQ(host.SendSw("80CA020002EF11"), 0x9000);
  Bytes s = SendBlocks(host, 0x80, 0xCA, 0x00, x);
  ASSERT_EQ(Sw(s), 0x9000);
  ASSERT_EQ(Data(s).size(), k);
  EXPECT_EQ(ModExp(Data(s), Hex("010001"), n), x);
  // Input of the wrong length, input >= n.
  ASSERT_EQ(host.SendSw("80CA020002EF11"), 0x9000);
  EXPECT_EQ(Sw(SendBlocks(host, 0x80, 0xCA, 0x00, Bytes(k - 1, 1))), 0x6700);
  EXPECT_EQ(Sw(SendBlocks(host, 0x80, 0xCA, 0x00, Bytes(k, 0xFF))), 0x6985);

  // The result without input: computed over the blocks already in the card's buffer.
  ASSERT_EQ(host.SendSw("80CA020002EF11"), 0x9000);
  EXPECT_EQ(host.SendSw("80CA030000"), 0x6700);  // a select leaves the buffer empty
  Bytes y(k, 0x21);
  y[0] = 0x01;
  for (size_t off = 0; off < k; off += 128) {
    const Bytes block = Cat(Bytes{0x80, 0xCA, 0x00, static_cast<uint8_t>(off == 0 ? 0x00 : 0x01), 0x80},
                            Bytes(y.begin() + static_cast<long>(off), y.begin() + static_cast<long>(off) + 128));
    ASSERT_EQ(Sw(host.Send(block)), 0x9000);
  }
  Bytes r = host.Send("80CA030000");
  ASSERT_EQ(Sw(r), 0x9000);
  EXPECT_EQ(ModExp(Data(r), Hex("010001"), n), y);
  EXPECT_EQ(host.SendSw("80CA030000"), 0x6700);  // the buffer was used up
  EXPECT_EQ(host.SendSw("80CA030100"), 0x6A86);

  // The public operation with the card's file gives back x.
  ASSERT_EQ(host.SendSw("80C6000002EF21"), 0x9000);
  Bytes back = SendBlocks(host, 0x80, 0xC6, 0x00, Data(s));
  EXPECT_EQ(Data(back), x);
}

TEST_P(TokensimKeys, HostPrivateKeyAndPublicKeyBlocks) {
  const int bits = GetParam();
  const size_t k = static_cast<size_t>(bits) / 8;
  // Take a key pair from the exported-pair commands, then hand it back as host keys.
  std::vector<Item> parts;
  Bytes first = host.Send(bits == 1024 ? "80CE00000100" : "80CE00000101");
  ASSERT_EQ(Sw(first), 0x9000);
  parts.push_back(Items(Data(first))[0]);
  for (int i = 1; i < 8; ++i) {
    char apdu[16];
    snprintf(apdu, sizeof(apdu), "80CE00%02X0100", i);
    Bytes a = host.Send(apdu);
    ASSERT_EQ(Sw(a), 0x9000) << i;
    parts.push_back(Items(Data(a))[0]);
  }
  EXPECT_EQ(host.SendSw("80CE00070100"), 0x6985);  // the sequence is over
  EXPECT_EQ(host.SendSw("80CE00030100"), 0x6985);
  const char tags[] = "ndpqPQIe";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(parts[i].tag, tags[i]);
  const Bytes& n = parts[0].value;
  const Bytes& d = parts[1].value;
  ASSERT_EQ(n.size(), k);
  ASSERT_EQ(parts[2].value.size(), k / 2);

  // StdPrivBLOB p q P Q I n e: 466 or 914 bytes.
  Bytes priv;
  for (int i : {2, 3, 4, 5, 6, 0, 7}) {
    priv.push_back(parts[i].tag);
    priv.push_back(static_cast<uint8_t>(parts[i].value.size() & 0xFF));
    priv = Cat(priv, parts[i].value);
  }
  ASSERT_EQ(priv.size(), bits == 1024 ? 466u : 914u);
  ASSERT_EQ(Sw(SendBlocks(host, 0x80, 0xCA, 0x80, priv)), 0x9000);
  Bytes x(k, 0x33);
  Bytes s = SendBlocks(host, 0x80, 0xCA, 0x00, x);
  ASSERT_EQ(Sw(s), 0x9000);
  EXPECT_EQ(Data(s), ModExp(x, d, n));

  // Host public key: 'n' then 'e'.
  Bytes pub = {'n', static_cast<uint8_t>(k & 0xFF)};
  pub = Cat(Cat(pub, n), Hex("650400010001"));
  ASSERT_EQ(Sw(SendBlocks(host, 0x80, 0xC6, 0x80, pub)), 0x9000);
  Bytes back = SendBlocks(host, 0x80, 0xC6, 0x01, Data(s));
  EXPECT_EQ(Data(back), x);
  // The stored-key verification form (class 8C) answers its status only.
  Bytes status = SendBlocks(host, 0x8C, 0xC6, 0x01, Data(s));
  EXPECT_EQ(ToHex(status), "9000");

  // A session key exported under the host key: id, then PKCS#1 type 2 under n.
  Bytes ex = host.Send("80C6810101 06");
  ASSERT_EQ(Sw(ex), 0x9000);
  ASSERT_EQ(Data(ex).size(), 2 + k);
  const Bytes exData = Data(ex);
  Bytes wrapped(exData.begin() + 2, exData.end());
  Bytes block = ModExp(wrapped, d, n);
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x02);
  EXPECT_EQ(block[k - 17], 0x00);
  EXPECT_EQ(host.SendSw("80C6000002EF21"), 0x6A88);  // the public file holds no key yet
}

INSTANTIATE_TEST_SUITE_P(Bits, TokensimKeys, ::testing::Values(1024, 2048));

TEST(TokensimKeyFiles, GenerateChecksFilesAndRoom) {
  CardEngine card{CardOptions()};
  Host host(card);
  host.CreateApp("11111111", 5, "22222222", 3, Bytes(16, 0x70));
  ASSERT_EQ(host.Select(0xDF01), 0x9000);
  ASSERT_EQ(host.CreateEF(0x04, 0xEF11, 0x0100), 0x9000);
  ASSERT_EQ(host.CreateEF(0x00, 0xEF21, 0x0400), 0x9000);
  ASSERT_EQ(host.Verify(0x00, "22222222"), 0x9000);
  EXPECT_EQ(host.SendSw("80CE01000500EF12EF21"), 0x6A82);
  EXPECT_EQ(host.SendSw("80CE01000500EF21EF11"), 0x6A82);  // the private fid must be a private-key file
  EXPECT_EQ(host.SendSw("80CE01000500EF11EF21"), 0x6A84);  // 256 bytes cannot hold 466
  EXPECT_EQ(host.SendSw("80CE01000502EF11EF21"), 0x6A80);
}

}  // namespace

namespace {

TEST(TokensimKeyExport, PartsComeOnceAndInOrder) {
  CardEngine card{CardOptions()};
  Host host(card);
  EXPECT_EQ(host.SendSw("80CE00010100"), 0x6985);  // no part 0 yet
  ASSERT_EQ(host.SendSw("80CE00000100"), 0x9000);
  // A card that refuses part 1 (the private exponent) still hands out the rest.
  card.AddFault({tokensim::FaultKind::StatusWord, Hex("80CE0001"), 1, 0x6A86, 0});
  EXPECT_EQ(host.SendSw("80CE00010100"), 0x6A86);
  Bytes p = host.Send("80CE00020100");
  ASSERT_EQ(Sw(p), 0x9000);
  EXPECT_EQ(Data(p)[0], 'p');
  EXPECT_EQ(host.SendSw("80CE00020100"), 0x6985);  // no part twice
  EXPECT_EQ(host.SendSw("80CE00010100"), 0x6985);  // nor backwards
  Bytes e = host.Send("80CE00070100");
  EXPECT_EQ(ToHex(e), "6504000100019000");
  EXPECT_EQ(host.SendSw("80CE00070100"), 0x6985);
  EXPECT_EQ(host.SendSw("80CE00000102"), 0x6A80);
}

TEST(TokensimKeyExport, ACardThatKeepsThePrivateExponent) {
  CardOptions o;
  o.exportKeepsD = true;
  CardEngine card(o);
  Host host(card);
  EXPECT_EQ(host.SendSw("80CA030000"), 0x6985);  // no key selected
  std::map<uint8_t, Bytes> items;
  for (int i = 0; i < 8; ++i) {
    char apdu[16];
    snprintf(apdu, sizeof(apdu), "80CE00%02X0100", i);
    Bytes a = host.Send(apdu);
    if (i == 1) {
      EXPECT_EQ(ToHex(a), "6A86");
      continue;
    }
    ASSERT_EQ(Sw(a), 0x9000) << i;
    const auto parsed = Items(Data(a));
    ASSERT_EQ(parsed.size(), 1u);
    items[parsed[0].tag] = parsed[0].value;
  }
  EXPECT_EQ(items.count('d'), 0u);
  // The parts still make a key pair: n = p q, and d computed here from p, q and e inverts e.
  BN_CTX* ctx = BN_CTX_new();
  auto bn = [&](uint8_t tag) { return BN_bin2bn(items[tag].data(), static_cast<int>(items[tag].size()), nullptr); };
  BIGNUM *p = bn('p'), *q = bn('q'), *n = bn('n'), *e = bn('e'), *t = BN_new(), *phi = BN_new();
  BN_mul(t, p, q, ctx);
  EXPECT_EQ(BN_cmp(t, n), 0);
  BIGNUM *p1 = BN_dup(p), *q1 = BN_dup(q);
  BN_sub_word(p1, 1);
  BN_sub_word(q1, 1);
  BN_mul(phi, p1, q1, ctx);
  BIGNUM* d = BN_mod_inverse(nullptr, e, phi, ctx);
  ASSERT_NE(d, nullptr);
  Bytes d2(128);
  BN_bn2binpad(d, d2.data(), 128);
  const Bytes x(128, 0x42);
  EXPECT_EQ(ModExp(ModExp(x, d2, items['n']), items['e'], items['n']), x);
  for (BIGNUM* b : {p, q, n, e, t, phi, p1, q1, d}) BN_clear_free(b);
  BN_CTX_free(ctx);
}

}  // namespace
