// The software RSA object and its toolkit, checked by OpenSSL with the same keys.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "CVCrypto/CAsymCrypt.h"
#include "CVCrypto/ISoftAsymCrypt.h"
#include "CVCrypto/KeyBlob.h"
#include "CVCrypto/RsaTestKeys.h"

namespace {

// Tests the software RSA object and its toolkit by letting OpenSSL repeat or verify the results
// with the same keys. Keys reach an object as a run of tagged items that is built here and handed
// to ImportKey, or they are made by GenKeyPair; until one of these succeeds the object refuses its
// operations. The raw operations work on big-endian blocks of bits / 8 bytes, and signature blocks
// are padded here before they go in. The parameterised tests run for 1024 and 2048 bits, while the
// others choose their own sizes. Objects from the factory are given back through Release, which
// the smart pointer calls.
struct AsymDeleter {
  void operator()(ISoftAsymCrypt* a) const { a->Release(); }
};
using AsymPtr = std::unique_ptr<ISoftAsymCrypt, AsymDeleter>;

// Any size other than 2048 gives a 1024-bit object. The check is an EXPECT because an ASSERT
// cannot be used in a function that returns a value.
AsymPtr MakeAsym(uint32_t bits) {
  stdAlgID id = bits == 2048 ? CV_ALGID_RSA2048 : CV_ALGID_RSA1024;
  ISoftAsymCrypt* a = nullptr;
  EXPECT_EQ(CVR_OK, CreateAsymCrypt(&id, &a));
  return AsymPtr(a);
}

// Sized first and filled in place: GCC 12 at -O3 misjudges an insert into a three-byte vector.
Bytes Item(uint8_t tag, const Bytes& v) {
  // Three header bytes come first: the tag and a big-endian 16-bit length. A value of 128 bytes
  // has the length bytes 00 80, one of 256 bytes 01 00.
  Bytes out(3 + v.size());
  out[0] = tag;
  out[1] = static_cast<uint8_t>(v.size() >> 8);
  out[2] = static_cast<uint8_t>(v.size());
  std::copy(v.begin(), v.end(), out.begin() + 3);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes PublicItems(const RsaTestKey& k) { return Cat({Item('n', k.n), Item('e', k.e)}); }
// Tags are case sensitive: 'p' and 'q' are the primes, 'P' and 'Q' their exponents and 'I' the
// coefficient. The full private exponent is not passed; private operations get by with the primes
// and their exponents.
Bytes PrivateItems(const RsaTestKey& k) {
  return Cat({Item('p', k.p), Item('q', k.q), Item('P', k.dp), Item('Q', k.dq), Item('I', k.qinv), Item('n', k.n),
              Item('e', k.e)});
}

CVRV Import(ISoftAsymCrypt* a, const Bytes& items) {
  uint32_t len = static_cast<uint32_t>(items.size());
  return a->ImportKey(items.data(), &len);
}

// The PKCS#1 v1.5 type-1 block around a DigestInfo.
Bytes SignatureBlock(uint32_t bits, stdAlgID hashAlg, const Bytes& hash) {
  // Large enough for the hashes used here: a SHA-256 DigestInfo is 19 + 32 = 51 bytes.
  Bytes info(64);
  uint32_t hashLen = static_cast<uint32_t>(hash.size()), infoLen = 0;
  EXPECT_EQ(CVR_OK, AddDigestInfo(&hashAlg, hash.data(), &hashLen, info.data(), &infoLen));
  info.resize(infoLen);
  // Starts as all FF, then the fixed bytes are written over it. For 1024 bits and SHA-256 the 128
  // bytes are 00 01, 74 times FF, 00 and the 51 bytes of DigestInfo.
  Bytes block(bits / 8, 0xFF);
  block[0] = 0;
  block[1] = 1;
  block[block.size() - infoLen - 1] = 0;
  std::copy(info.begin(), info.end(), block.end() - infoLen);
  return block;
}

// A block that is a number below the modulus n.
Bytes BlockBelow(const Bytes& n) {
  Bytes b = RandomBytes(n.size());
  // A first byte one below the modulus's makes the whole number smaller, whatever the random rest
  // is. This needs n[0] to be non-zero, as 0 - 1 would wrap to 255.
  b[0] = static_cast<uint8_t>(n[0] - 1);
  return b;
}

// Both overloads allocate a new BIGNUM that the caller must free.
BIGNUM* Bn(const Bytes& b) { return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr); }
BIGNUM* Bn(const BYTE* p, size_t n) { return BN_bin2bn(p, static_cast<int>(n), nullptr); }

class AsymBits : public ::testing::TestWithParam<uint32_t> {};

}  // namespace

TEST_P(AsymBits, PublicPartAloneVerifiesOpenSslSignaturesAndEncrypts) {
  const RsaTestKey& k = TestKey(GetParam());
  AsymPtr a = MakeAsym(k.bits);
  ASSERT_EQ(CVR_OK, Import(a.get(), PublicItems(k)));

  Bytes hash = RandomBytes(32);
  Bytes sig = OpenSslSignPkcs1(k.pkey, "SHA256", hash);
  Bytes block = SignatureBlock(k.bits, CV_ALGID_SHA256, hash);
  uint32_t blockLen = static_cast<uint32_t>(block.size()), sigLen = static_cast<uint32_t>(sig.size());
  EXPECT_EQ(CVR_OK, a->VerifyRaw(block.data(), &blockLen, sig.data(), &sigLen));
  // Changes the last byte of the hash in the expected block. The signature itself is still good,
  // so the result must be a mismatch and not an arithmetic error.
  block[block.size() - 1] ^= 1;
  EXPECT_EQ(CVR_SIGNATURE_INVALID, a->VerifyRaw(block.data(), &blockLen, sig.data(), &sigLen));

  Bytes in = BlockBelow(k.n), out(k.bits / 8);
  uint32_t inLen = static_cast<uint32_t>(in.size());
  ASSERT_EQ(CVR_OK, a->PublicEncrypt(in.data(), &inLen, out.data()));
  EXPECT_EQ(Hex(OpenSslRawPublic(k.pkey, in)), Hex(out));
  // A short input is a smaller number; the output is still a whole block.
  Bytes small = {0x02};
  inLen = 1;
  ASSERT_EQ(CVR_OK, a->PublicEncrypt(small.data(), &inLen, out.data()));
  // The raw OpenSSL operation takes a block as long as the modulus, so the one-byte input is
  // padded on the left: for 1024 bits, 127 zero bytes and then 02.
  Bytes padded(k.bits / 8, 0);
  padded.back() = 0x02;
  EXPECT_EQ(Hex(OpenSslRawPublic(k.pkey, padded)), Hex(out));
}

TEST_P(AsymBits, PrivateOperationsMatchOpenSsl) {
  const RsaTestKey& k = TestKey(GetParam());
  AsymPtr a = MakeAsym(k.bits);
  ASSERT_EQ(CVR_OK, Import(a.get(), PrivateItems(k)));

  Bytes hash = RandomBytes(20);
  // The object only does the raw private operation, so the padding is laid out beforehand; OpenSSL
  // then checks the result as an ordinary PKCS#1 signature.
  Bytes block = SignatureBlock(k.bits, CV_ALGID_SHA1, hash), sig(k.bits / 8);
  uint32_t len = static_cast<uint32_t>(block.size());
  ASSERT_EQ(CVR_OK, a->PrivateEncrypt(block.data(), &len, sig.data()));
  EXPECT_TRUE(OpenSslVerifyPkcs1(k.pkey, "SHA1", hash, sig));

  Bytes in = BlockBelow(k.n), out(k.bits / 8);
  ASSERT_EQ(CVR_OK, a->PrivateDecrypt(in.data(), &len, out.data()));
  EXPECT_EQ(Hex(OpenSslRawPrivate(k.pkey, in)), Hex(out));

  // Wrong block lengths are refused before any arithmetic.
  for (uint32_t bad : {len - 1, len + 1, 0u}) {
    EXPECT_EQ(CVR_INVALID_PARAMETER, a->PrivateEncrypt(in.data(), &bad, out.data()));
    EXPECT_EQ(CVR_INVALID_PARAMETER, a->PrivateDecrypt(in.data(), &bad, out.data()));
  }
}

// Prepared keys are kept between operations and found again by the whole record: a record that
// differs from a kept one in any part is never served by it. Primes that do not make the modulus
// are refused; prime exponents that do not belong to the primes still give the right block.
TEST_P(AsymBits, PreparedKeysFollowTheWholeRecord) {
  const RsaTestKey& k = TestKey(GetParam());
  const Bytes in = BlockBelow(k.n);
  const std::string expected = Hex(OpenSslRawPrivate(k.pkey, in));
  auto privateBlock = [&](const Bytes& items, CVRV* rv) {
    // A new object serves each call, so a prepared key can be met again only if it is kept outside
    // the object.
    AsymPtr a = MakeAsym(k.bits);
    EXPECT_EQ(CVR_OK, Import(a.get(), items));
    Bytes out(k.bits / 8);
    uint32_t len = static_cast<uint32_t>(in.size());
    *rv = a->PrivateDecrypt(in.data(), &len, out.data());
    return Hex(out);
  };
  Bytes badP = k.p, badDp = k.dp;
  // Flipping bit 1 leaves the lowest bit set, so an evenness check alone could not catch the
  // changed prime. It is refused because p * q no longer gives the modulus.
  badP.back() ^= 2;  // still odd
  badDp.back() ^= 1;
  const struct {
    const char* label;
    Bytes items;
    CVRV rv;
    bool right;
  } cases[] = {
      {"the key", PrivateItems(k), CVR_OK, true},
      {"p changed",
       Cat({Item('p', badP), Item('q', k.q), Item('P', k.dp), Item('Q', k.dq), Item('I', k.qinv), Item('n', k.n),
            Item('e', k.e)}),
       RE_PRIVATE_KEY, false},
      {"dp changed",
       Cat({Item('p', k.p), Item('q', k.q), Item('P', badDp), Item('Q', k.dq), Item('I', k.qinv), Item('n', k.n),
            Item('e', k.e)}),
       CVR_OK, true},
      {"no public exponent",
       Cat({Item('p', k.p), Item('q', k.q), Item('P', k.dp), Item('Q', k.dq), Item('I', k.qinv), Item('n', k.n)}),
       RE_PRIVATE_KEY, false},
  };
  // The second round meets whatever the first one left behind: the good key must still work, and
  // the refused records must be refused again.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      CVRV rv = 0;
      const std::string out = privateBlock(c.items, &rv);
      EXPECT_EQ(c.rv, rv) << c.label << ", round " << round;
      // After a refusal only the return code is checked, not the contents of the output block.
      if (c.right) {
        EXPECT_EQ(expected, out) << c.label << ", round " << round;
      }
    }
  }
}

// More keys than are kept, each used twice in turn: every block is the key's own.
TEST(AsymCrypt, ManyKeysInTurnEachGiveTheirOwnBlocks) {
  std::vector<std::unique_ptr<CAsymCrypt>> keys;
  for (int i = 0; i < 10; ++i) {
    keys.push_back(std::make_unique<CAsymCrypt>(CV_ALGID_RSA1024));
    const uint16_t bits = 1024;
    ASSERT_EQ(CVR_OK, keys.back()->GenKeyPair(&bits));
  }
  // By the second round nine other keys have been used since a key's last turn, so a key that was
  // dropped has to be prepared again with the same result.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < keys.size(); ++i) {
      Bytes in = RandomBytes(128), cipher(128), back(128);
      // A zero first byte keeps the number below any 1024-bit modulus. Without it a random block
      // could reach n, and PublicEncrypt would answer RE_DATA.
      in[0] = 0;
      uint32_t len = 128;
      ASSERT_EQ(CVR_OK, keys[i]->PublicEncrypt(in.data(), &len, cipher.data())) << i;
      ASSERT_EQ(CVR_OK, keys[i]->PrivateDecrypt(cipher.data(), &len, back.data())) << i;
      EXPECT_EQ(Hex(in), Hex(back)) << "key " << i << ", round " << round;
    }
  }
}

TEST_P(AsymBits, VerifyRawChecksTheBlockLengthFirstAndRefusesSignaturesNotBelowN) {
  const RsaTestKey& k = TestKey(GetParam());
  AsymPtr a = MakeAsym(k.bits);
  ASSERT_EQ(CVR_OK, Import(a.get(), PublicItems(k)));
  // A block of all FF is larger than any modulus of this length, so as a signature it is out of
  // range for either key size.
  Bytes block(k.bits / 8, 0), allFF(k.bits / 8, 0xFF);
  uint32_t blockLen = static_cast<uint32_t>(block.size()), sigLen = blockLen;
  // The signature would give 0x401; the short block is refused before the arithmetic runs.
  uint32_t shortLen = blockLen - 1;
  // Both arguments are bad here, and the code returned tells which check comes first: the block
  // length gives CVR_INVALID_PARAMETER, while the signature's value would give RE_DATA, as the
  // next line shows.
  EXPECT_EQ(CVR_INVALID_PARAMETER, a->VerifyRaw(block.data(), &shortLen, allFF.data(), &sigLen));
  EXPECT_EQ(RE_DATA, a->VerifyRaw(block.data(), &blockLen, allFF.data(), &sigLen));
  // The modulus itself is the smallest value that is out of range, so this tests the exact bound.
  EXPECT_EQ(RE_DATA, a->VerifyRaw(block.data(), &blockLen, k.n.data(), &sigLen));
  EXPECT_EQ(RE_DATA, a->PublicEncrypt(k.n.data(), &sigLen, block.data()));
  Bytes longer(blockLen + 1, 0);
  uint32_t longLen = blockLen + 1;
  // The value is zero and so below n; the extra byte alone causes the refusal.
  EXPECT_EQ(RE_LEN, a->VerifyRaw(block.data(), &blockLen, longer.data(), &longLen));
}

INSTANTIATE_TEST_SUITE_P(Bits, AsymBits, ::testing::Values(1024u, 2048u));

TEST(AsymCrypt, ImportCountsUnknownTagsAndRefusesItemsBeyondFieldsOrInput) {
  AsymPtr a = MakeAsym(1024);
  // Unknown tags are stepped over by their length, including one whose value is empty, and an
  // input made up of nothing else still succeeds.
  EXPECT_EQ(CVR_OK, Import(a.get(), Cat({Item('x', {1, 2}), Item('Z', {})})));

  const Bytes pub = PublicItems(TestKey(1024));
  // The long items are one byte over their fields: 128 bytes for 'p' and 'I', 256 for 'n' and 'e'.
  // In the last two cases a whole 'n' comes before the damage: one drops the final byte of 'e',
  // the other leaves two of the three header bytes of a further item.
  struct Case {
    const char* what;
    Bytes items;
  } cases[] = {
      {"'p' longer than its field", Item('p', Bytes(129, 1))},
      {"'I' longer than its field", Item('I', Bytes(129, 1))},
      {"'n' longer than its field", Item('n', Bytes(257, 1))},
      {"'e' longer than its field", Item('e', Bytes(257, 1))},
      {"'n' of 127 bytes", Item('n', Bytes(127, 1))},
      {"item past the end", Bytes(pub.begin(), pub.end() - 1)},
      {"header cut short", Cat({pub, {'x', 0}})},
  };
  for (const Case& c : cases) {
    AsymPtr fresh = MakeAsym(1024);
    EXPECT_EQ(CVR_DATA_INVALID, Import(fresh.get(), c.items)) << c.what;
    // Nothing was loaded: the object still has no key.
    Bytes in(128, 0), out(128);
    uint32_t len = 128;
    // The same code as for an object that had no import at all. Since some inputs hold a good 'n'
    // ahead of the bad item, the items must be checked before any of them is kept.
    EXPECT_EQ(CVR_INVALID_PARAMETER, fresh->PublicEncrypt(in.data(), &len, out.data())) << c.what;
  }
  uint32_t zero = 0;
  uint8_t byte = 0;
  EXPECT_EQ(CVR_INVALID_PARAMETER, a->ImportKey(&byte, &zero));
  EXPECT_EQ(CVR_INVALID_PARAMETER, a->ImportKey(nullptr, &zero));
}

TEST(AsymCrypt, ObjectWithoutKeyOrPrivatePartsRefusesOperations) {
  stdAlgID sm2 = CV_ALGID_SM2;
  // A non-null start value, so that the null found afterwards shows that the factory clears the
  // output when it fails. The pointer is not dereferenced.
  ISoftAsymCrypt* raw = reinterpret_cast<ISoftAsymCrypt*>(0x1);
  EXPECT_EQ(CVR_INVALID_PARAMETER, CreateAsymCrypt(&sm2, &raw));
  EXPECT_EQ(nullptr, raw);

  AsymPtr a = MakeAsym(1024);
  Bytes in(128, 1), out(128);
  uint32_t len = 128;
  EXPECT_EQ(CVR_INVALID_PARAMETER, a->PublicEncrypt(in.data(), &len, out.data()));
  EXPECT_EQ(CVR_INVALID_PARAMETER, a->PrivateEncrypt(in.data(), &len, out.data()));
  EXPECT_EQ(CVR_INVALID_PARAMETER, a->VerifyRaw(in.data(), &len, in.data(), &len));
  // With the public part only, the private operation finds no primes.
  ASSERT_EQ(CVR_OK, Import(a.get(), PublicItems(TestKey(1024))));
  // RE_PRIVATE_KEY tells a missing private part from a missing key, which gives
  // CVR_INVALID_PARAMETER above.
  EXPECT_EQ(RE_PRIVATE_KEY, a->PrivateEncrypt(in.data(), &len, out.data()));
}

TEST(AsymCrypt, GeneratedKeyPairsAreValidAndDiffer) {
  Bytes moduli[2];
  for (int i = 0; i < 2; ++i) {
    CAsymCrypt a(CV_ALGID_RSA1024);
    uint16_t bits = 1024;
    ASSERT_EQ(CVR_OK, a.GenKeyPair(&bits));
    const R_RSA_PRIVATE_KEY& priv = a.PrivateKey();
    EXPECT_EQ(1024u, priv.bits);
    EXPECT_EQ(0, memcmp(priv.modulus, a.PublicKey().modulus, 256));
    moduli[i].assign(priv.modulus, priv.modulus + 256);

    // OpenSSL checks the whole key pair.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The key fields have a fixed size and hold big-endian numbers aligned to the right, so a
    // whole field can be converted at once: for 1024 bits the first half of the 256-byte modulus
    // is zero and adds nothing.
    BIGNUM* parts[8] = {Bn(priv.modulus, 256),          Bn(priv.publicExponent, 256), Bn(priv.exponent, 256),
                        Bn(priv.prime[0], 128),         Bn(priv.prime[1], 128),       Bn(priv.primeExponent[0], 128),
                        Bn(priv.primeExponent[1], 128), Bn(priv.coefficient, 128)};
    // Paired with `parts` by index, so the two arrays must keep the same order.
    const char* names[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                            OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                            OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                            OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // The builder stores only references to the numbers, so they have to live until
    // OSSL_PARAM_BLD_to_param has run; they are freed at the end of the round.
    for (int j = 0; j < 8; ++j) OSSL_PARAM_BLD_push_BN(bld, names[j], parts[j]);
    EXPECT_EQ(65537u, BN_get_word(parts[1]));
    EXPECT_GT(BN_cmp(parts[3], parts[4]), 0) << "p > q";
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    ASSERT_EQ(1, EVP_PKEY_fromdata_init(ctx));
    ASSERT_EQ(1, EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params));
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    // The pairwise check confirms that the public and private halves belong together, and the
    // private check that the private exponent is in range.
    EXPECT_EQ(1, EVP_PKEY_pairwise_check(check));
    EXPECT_EQ(1, EVP_PKEY_private_check(check));

    // And our private operation gives what OpenSSL verifies.
    Bytes hash = RandomBytes(16), block = SignatureBlock(1024, CV_ALGID_MD5, hash), sig(128);
    uint32_t len = 128;
    ASSERT_EQ(CVR_OK, a.PrivateEncrypt(block.data(), &len, sig.data()));
    EXPECT_TRUE(OpenSslVerifyPkcs1(pkey, "MD5", hash, sig));

    EVP_PKEY_CTX_free(check);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM* b : parts) BN_free(b);
  }
  EXPECT_NE(Hex(moduli[0]), Hex(moduli[1]));
}

TEST(AsymCrypt, GenKeyPairRefusesOtherSizesAndToolkitBoundsBits) {
  CAsymCrypt a(CV_ALGID_RSA2048);
  for (uint16_t bits : {0, 512, 1023, 4096}) EXPECT_EQ(CVR_INVALID_PARAMETER, a.GenKeyPair(&bits)) << bits;
  uint16_t bits = 2048;
  ASSERT_EQ(CVR_OK, a.GenKeyPair(&bits));
  EXPECT_EQ(2048u, a.PublicKey().bits);

  R_RSA_PUBLIC_KEY pub;
  R_RSA_PRIVATE_KEY priv;
  R_RANDOM_STRUCT random;
  R_RandomInit(&random);
  R_RSA_PROTO_KEY proto = {508, 1};
  // The size is valid here, so the refusal can come only from the random structure, which is
  // initialised but not yet seeded.
  EXPECT_EQ(RE_NEED_RANDOM, RSAGenerateKeyPair(&pub, &priv, &proto, &random));
  Bytes seed = RandomBytes(RANDOM_BYTES_NEEDED);
  R_RandomUpdate(&random, seed.data(), static_cast<uint32_t>(seed.size()));
  // 507 and 2049 lie just outside the accepted range. The generator is seeded by now, so the size
  // is the only thing left to refuse.
  for (uint32_t b : {0u, 507u, 2049u, 4096u}) {
    proto.bits = b;
    EXPECT_EQ(RE_MODULUS_LEN, RSAGenerateKeyPair(&pub, &priv, &proto, &random)) << b;
  }
  proto.bits = 508;  // the smallest size the toolkit makes
  ASSERT_EQ(CVR_OK, RSAGenerateKeyPair(&pub, &priv, &proto, &random));
  BIGNUM* n = Bn(pub.modulus, 256);
  // The modulus has exactly the requested length: 508 bits are 63 and a half bytes, so the top
  // half of its 64th byte from the end is zero.
  EXPECT_EQ(508, BN_num_bits(n));
  BN_free(n);
  R_RandomFinal(&random);
}

TEST(AsymCrypt, DeriveDInvertsEModuloPhiAndKeepsLeadingZeros) {
  // Primes of 512 bits, paired until one pair gives a d whose first byte is zero.
  BN_CTX* ctx = BN_CTX_new();
  std::vector<BIGNUM*> primes;
  bool sawLeadingZero = false;
  const Bytes e = {0, 1, 0, 1};
  int checked = 0;
  // Each new prime is paired with all the earlier ones, so a few primes give many tries: 23 primes
  // make 253 pairs. A zero first byte turns up about once in a couple of hundred pairs, and the
  // limit of 200 primes ends the search if none appears.
  while (!sawLeadingZero && primes.size() < 200) {
    BIGNUM* prime = BN_new();
    ASSERT_EQ(1, BN_generate_prime_ex(prime, 512, 0, nullptr, nullptr, nullptr));
    for (BIGNUM* other : primes) {
      // d is filled with CC beforehand, so a zero first byte must have been written by RSADeriveD
      // and cannot be left over from the buffer.
      Bytes p(64), q(64), d(128, 0xCC);
      // Padded on the left to a fixed 64 bytes, half the length of the 1024-bit modulus.
      BN_bn2binpad(prime, p.data(), 64);
      BN_bn2binpad(other, q.data(), 64);
      if (RSADeriveD(d.data(), p.data(), q.data(), e.data(), 1024) != CVR_OK) continue;  // gcd(e, phi) > 1
      // d * e mod (p-1)(q-1) == 1
      BIGNUM *p1 = BN_dup(prime), *q1 = BN_dup(other), *phi = BN_new(), *de = BN_new(), *bd = Bn(d), *be = Bn(e);
      BN_sub_word(p1, 1);
      BN_sub_word(q1, 1);
      BN_mul(phi, p1, q1, ctx);
      BN_mod_mul(de, bd, be, phi, ctx);
      EXPECT_TRUE(BN_is_one(de));
      // The product check fixes d only up to multiples of phi; this one makes sure that the
      // smallest such d is returned.
      EXPECT_LT(BN_cmp(bd, phi), 0);
      ++checked;
      if (d[0] == 0) sawLeadingZero = true;
      for (BIGNUM* b : {p1, q1, phi, de, bd, be}) BN_free(b);
    }
    primes.push_back(prime);
  }
  EXPECT_TRUE(sawLeadingZero) << "no d with a leading zero byte among " << checked << " pairs";
  for (BIGNUM* b : primes) BN_free(b);
  BN_CTX_free(ctx);

  Bytes p(128, 0), q(128, 0), d(256);
  // The buffers are big enough for 2048 bits, so the three refusals come from the arguments: a
  // size of 1536, a null output, and primes of zero, which alone give CVR_DATA_INVALID.
  EXPECT_EQ(CVR_INVALID_PARAMETER, RSADeriveD(d.data(), p.data(), q.data(), e.data(), 1536));
  EXPECT_EQ(CVR_INVALID_PARAMETER, RSADeriveD(nullptr, p.data(), q.data(), e.data(), 2048));
  EXPECT_EQ(CVR_DATA_INVALID, RSADeriveD(d.data(), p.data(), q.data(), e.data(), 2048));
}
