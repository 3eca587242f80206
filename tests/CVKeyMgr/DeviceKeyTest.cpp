// Key, cipher and digest commands against the simulated card, with OpenSSL as the oracle: key pairs
// generated on the card whose signatures OpenSSL verifies with the public key read back, a private
// key written under secure messaging that the card then uses, session keys imported under the line
// key and the card's ciphers and digests over the same keys and data.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "CVCrypto/AlgID.h"
#include "CVCrypto/KeyBlob.h"
#include "CVCrypto/SymmCipher.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CardOracle.h"
#include "KeyCardTest.h"
#include "support/RsaOracle.h"

using namespace devtest;
using testsupport::OpenSSLVerifies;
using testsupport::Pkey;
using testsupport::RsaPublicKeyFromExportBlob;

namespace {

// Writes the number big-endian with leading zeros up to len, so a value that happens to be short
// keeps its fixed width. The number must fit in len bytes.
Bytes Bn(const BIGNUM* bn, size_t len) {
  Bytes out(len);
  BN_bn2binpad(bn, out.data(), static_cast<int>(len));
  return out;
}

// The PKCS#1 v1.5 type-1 block of a SHA-256 DigestInfo.
Bytes SignatureBlock(const Bytes& digest, size_t k) {
  static const char* kPrefix = "3031300d060960864801650304020105000420";
  Bytes info = Hex(kPrefix);
  info.insert(info.end(), digest.begin(), digest.end());
  // Starts as all FF and then overwrites both ends. For k = 128 the 19-byte prefix and the 32-byte
  // digest make 51 bytes, so the separating zero stands at 128 - 51 - 1 = 76 and FF remains in 2
  // to 75.
  Bytes block(k, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[k - info.size() - 1] = 0x00;
  std::copy(info.begin(), info.end(), block.end() - static_cast<long>(info.size()));
  return block;
}

Bytes OpenSSLEncrypt(EVP_PKEY* pkey, const Bytes& plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  size_t len = 0;
  // Without an output buffer the call only reports the size needed; the second call encrypts and
  // sets the real length. The padding is random, so the cipher text differs from run to run and is
  // checked by decrypting it.
  EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size());
  Bytes out(len);
  EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), plain.size());
  EVP_PKEY_CTX_free(ctx);
  out.resize(len);
  return out;
}

Bytes Sha256(const Bytes& data) {
  Bytes d(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// The step 13 is odd, so values repeat only after 256 bytes and two neighbouring pieces of 128
// differ. A swapped or repeated piece therefore changes the result.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

class KeyTest : public KeyCardTest {
 protected:
  // Generates a key pair on the card and returns OpenSSL's view of its public key.
  Pkey Generate(DWORD alg, WORD pub, WORD pri, DWORD expectedBlob) {
    BYTE* blob = nullptr;
    DWORD len = 0;
    EXPECT_EQ(dev().GenKeyPair(alg, pub, pri, &blob, &len), CVR_OK);
    // The EXPECT above does not stop the function, so a failed generation returns an empty Pkey,
    // which the callers catch with ASSERT_TRUE.
    if (blob == nullptr) return Pkey();
    const Bytes b(blob, blob + len);
    dev().FreeBuffer(blob);
    EXPECT_EQ(len, expectedBlob);
    return RsaPublicKeyFromExportBlob(b);
  }
};

}  // namespace

TEST_F(KeyTest, GeneratedKeysSignAndOpenSSLVerifies) {
  // The modulus item takes 3 + 256 = 259 bytes and leaves 7 for the exponent item, 266 in all, or
  // 138 with a 128-byte modulus. A private operation needs one command to name the key, one for
  // each 128 bytes of input and one for the result: 4 for 2048 bits, 3 for 1024.
  struct Case {
    DWORD alg;
    WORD pub, pri;
    DWORD blob, k;
    size_t commands;
  } cases[] = {{CV_ALGID_RSA2048, 0xEF21, 0xEF11, 266, 256, 4}, {CV_ALGID_RSA1024, 0xEF22, 0xEF12, 138, 128, 3}};
  for (const Case& c : cases) {
    dev().sent.clear();
    Pkey pkey = Generate(c.alg, c.pub, c.pri, c.blob);
    ASSERT_TRUE(pkey);
    // The five data bytes are the size selector, 1 for 2048 bits and 0 for 1024, then the private
    // file id before the public one, the reverse of GenKeyPair's arguments.
    Bytes gen = {0x80,
                 0xCE,
                 0x01,
                 0x00,
                 0x05,
                 static_cast<uint8_t>(c.alg == CV_ALGID_RSA2048 ? 1 : 0),
                 static_cast<uint8_t>(c.pri >> 8),
                 static_cast<uint8_t>(c.pri),
                 static_cast<uint8_t>(c.pub >> 8),
                 static_cast<uint8_t>(c.pub)};
    EXPECT_EQ(dev().sent.front(), gen);

    // The public key as ReadPublicKey returns it: the same blob.
    BYTE blob[266];
    DWORD blobLen = 0;
    ASSERT_EQ(dev().ReadPublicKey(c.pub, blob, &blobLen), CVR_OK);
    EXPECT_EQ(blobLen, c.blob);
    EXPECT_EQ(blob[0], 'n');
    // The length field has two bytes, high byte first: 0100 for 256 and 0080 for 128.
    EXPECT_EQ(blob[1], c.k == 256 ? 0x01 : 0x00);
    EXPECT_EQ(blob[2], c.k == 256 ? 0x00 : 0x80);

    const Bytes digest = Sha256(Pattern(100, static_cast<uint8_t>(c.k)));
    const Bytes block = SignatureBlock(digest, c.k);
    dev().sent.clear();
    BYTE sig[256];
    DWORD sigLen = sizeof(sig);
    ASSERT_EQ(dev().RSAPrivateOp(c.pri, block.data(), c.k, sig, &sigLen), CVR_OK);
    ASSERT_EQ(sigLen, c.k);
    ASSERT_EQ(dev().sent.size(), c.commands);
    // The first command names the key file; the next ones carry the input in blocks of 128, with
    // P2 counting from 0.
    EXPECT_EQ(Bytes(dev().sent[0].begin(), dev().sent[0].begin() + 5), Hex("80CA020002"));
    EXPECT_EQ(Bytes(dev().sent[1].begin(), dev().sent[1].begin() + 5), Hex("80CA000080"));
    if (c.k == 256) {
      EXPECT_EQ(Bytes(dev().sent[2].begin(), dev().sent[2].begin() + 5), Hex("80CA000180"));
    }
    // A length byte of 00 asks for up to 256 bytes, so the same command fetches the result for
    // both key sizes.
    EXPECT_EQ(dev().sent.back(), Hex("80CA000200"));
    // A valid signature also shows that the two files hold halves of one pair, since pkey was
    // built from the public blob.
    EXPECT_TRUE(OpenSSLVerifies(pkey.get(), digest, Bytes(sig, sig + sigLen)));

    // Length query and a short output buffer.
    DWORD need = 0;
    EXPECT_EQ(dev().RSAPrivateOp(c.pri, block.data(), c.k, nullptr, &need), CVR_OK);
    EXPECT_EQ(need, c.k);
    // One byte short is refused, and the needed length replaces the capacity so that the caller
    // can try again.
    need = c.k - 1;
    EXPECT_EQ(dev().RSAPrivateOp(c.pri, block.data(), c.k, sig, &need), CVR_BUFFER_TOO_SMALL);
    EXPECT_EQ(need, c.k);

    // Decryption of what OpenSSL enciphered under the public key.
    const Bytes secret = Pattern(24, 0x30);
    const Bytes cipher = OpenSSLEncrypt(pkey.get(), secret);
    BYTE plain[256];
    DWORD plainLen = 0;
    ASSERT_EQ(dev().PrivateKeyDecrypt(c.pri, cipher.data(), c.k, plain, &plainLen, 1), CVR_OK);
    // The padding is not removed, so the result is a full block: 00 02, the random filler and the
    // secret in the last 24 bytes.
    ASSERT_EQ(plainLen, c.k);
    EXPECT_EQ(plain[0], 0x00);
    EXPECT_EQ(plain[1], 0x02);
    EXPECT_EQ(Bytes(plain + c.k - 24, plain + c.k), secret);
  }
  // An input that is not one modulus block never reads past it.
  BYTE out[256];
  DWORD outLen = sizeof(out);
  dev().sent.clear();
  const Bytes shortInput(100, 1);
  // A wrong length gives CVR_INVALID_PARAMETER, while a null or empty cipher text gives
  // CVR_INVALID_HANDLE. All of them are refused before a command leaves, as the empty log proves.
  EXPECT_EQ(dev().RSAPrivateOp(0xEF11, shortInput.data(), 100, out, &outLen), CVR_INVALID_PARAMETER);
  EXPECT_EQ(dev().PrivateKeyDecrypt(0xEF11, shortInput.data(), 100, out, &outLen, 1), CVR_INVALID_PARAMETER);
  EXPECT_EQ(dev().PrivateKeyDecrypt(0xEF11, nullptr, 128, out, &outLen, 1), CVR_INVALID_HANDLE);
  EXPECT_EQ(dev().PrivateKeyDecrypt(0xEF11, shortInput.data(), 0, out, &outLen, 1), CVR_INVALID_HANDLE);
  EXPECT_TRUE(dev().sent.empty());
}

TEST_F(KeyTest, StatusesOfThePrivateKeyAndTheKeyFile) {
  ASSERT_TRUE(Generate(CV_ALGID_RSA1024, 0xEF21, 0xEF11, 138));
  const Bytes block = SignatureBlock(Sha256(Bytes(3, 3)), 128);
  BYTE out[256];
  DWORD outLen = sizeof(out);
  tokensim::Fault fault;
  fault.match = Hex("80CA0200");
  fault.sw = 0x6985;
  card.engine->AddFault(fault);
  EXPECT_EQ(dev().RSAPrivateOp(0xEF11, block.data(), 128, out, &outLen), CVR_KEY_NOT_USABLE);
  // The status word stays 69 85; only the command it hits changes, and with it the error the
  // caller sees.
  fault.match = Hex("80CA0002");
  card.engine->AddFault(fault);
  EXPECT_EQ(dev().PrivateKeyDecrypt(0xEF11, block.data(), 128, out, &outLen, 1), CVR_DATA_INVALID);
  // Only the last block's 69 85 means a bad cipher text; on the first one it is the card's status.
  fault.match = Hex("80CA0000");
  card.engine->AddFault(fault);
  EXPECT_EQ(dev().PrivateKeyDecrypt(0xEF11, block.data(), 128, out, &outLen, 1), 0xC0006985);
  // Without the user PIN the card refuses the key.
  ASSERT_EQ(dev().ClearSecurityState(), CVR_OK);
  EXPECT_EQ(dev().RSAPrivateOp(0xEF11, block.data(), 128, out, &outLen), CVR_KEY_NOT_USABLE);

  // A public-key file whose first length byte is none of 00, 20 and 80.
  const Bytes odd =
      Hex("6E40"
          "00112233");
  ASSERT_EQ(dev().WriteFile(0xEF22, 0, odd.data(), static_cast<DWORD>(odd.size()), CV_FILE_MODE_PLAIN), CVR_OK);
  BYTE blob[266];
  DWORD blobLen = 0;
  EXPECT_EQ(dev().ReadPublicKey(0xEF22, blob, &blobLen), CVR_KEY_INCOMPLETE);
  BYTE* p = nullptr;
  // An unknown algorithm fails without setting the output pointer, so there is nothing to free.
  EXPECT_EQ(dev().GenKeyPair(0x204, 0xEF22, 0xEF12, &p, &blobLen), CVR_INVALID_PARAMETER);
  EXPECT_EQ(p, nullptr);
}

TEST_F(KeyTest, SM2KeyPairBlob) {
  BYTE* blob = nullptr;
  DWORD len = 0;
  ASSERT_EQ(dev().GenKeyPair(CV_ALGID_SM2, 0xEF21, 0xEF11, &blob, &len), CVR_OK);
  // Two items of 32 bytes, each behind a tag and a two-byte length: 2 * (1 + 2 + 32) = 70, with
  // the second one at 35.
  ASSERT_EQ(len, 70u);
  EXPECT_EQ(Bytes(blob, blob + 3), Hex("780020"));
  EXPECT_EQ(Bytes(blob + 35, blob + 38), Hex("790020"));
  dev().FreeBuffer(blob);
}

TEST_F(KeyTest, PrivateKeyWrittenUnderSecureMessagingIsUsedByTheCard) {
  EVP_PKEY* raw = EVP_RSA_gen(1024);
  ASSERT_NE(raw, nullptr);
  Pkey pkey(raw);
  const char* names[] = {OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,      OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_N,
                         OSSL_PKEY_PARAM_RSA_E};
  const uint8_t tags[] = {'p', 'q', 'P', 'Q', 'I', 'n', 'e'};
  // With a tag and a length byte for each item the blob has 5 * 64 + 128 + 4 + 7 * 2 = 466 bytes.
  // The three arrays run in parallel, so a change of order has to be made in all of them.
  const size_t lens[] = {64, 64, 64, 64, 64, 128, 4};
  Bytes blob;
  for (int i = 0; i < 7; ++i) {
    BIGNUM* bn = nullptr;
    // A null bn makes OpenSSL allocate the number, so each round has to free it; BN_clear_free
    // also wipes the private value.
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey.get(), names[i], &bn), 1);
    blob.push_back(tags[i]);
    blob.push_back(static_cast<uint8_t>(lens[i]));
    const Bytes v = Bn(bn, lens[i]);
    blob.insert(blob.end(), v.begin(), v.end());
    BN_clear_free(bn);
  }
  ASSERT_EQ(blob.size(), StdPrivBLOBSize(1024));
  ASSERT_EQ(dev().WriteFile(0xEF12, 0, blob.data(), static_cast<DWORD>(blob.size()), CV_FILE_MODE_SM), CVR_OK);
  // Every piece went enciphered and MAC'd, none in the clear.
  size_t smWrites = 0;
  for (const Bytes& c : dev().sent) {
    // Class 04 marks a write under secure messaging, 00 a plain one. Four are expected because 3 *
    // 128 = 384 leaves 82 bytes.
    smWrites += c.size() > 2 && c[0] == 0x04 && c[1] == 0xD6;
    EXPECT_FALSE(c.size() > 2 && c[0] == 0x00 && c[1] == 0xD6);
  }
  EXPECT_EQ(smWrites, 4u);  // 466 bytes in pieces of 128

  const Bytes digest = Sha256(Hex("616263"));
  const Bytes block = SignatureBlock(digest, 128);
  BYTE sig[128];
  DWORD sigLen = sizeof(sig);
  // The card knows this key only from the written file, so a signature that verifies shows that
  // the parts were deciphered and stored correctly.
  ASSERT_EQ(dev().RSAPrivateOp(0xEF12, block.data(), 128, sig, &sigLen), CVR_OK);
  EXPECT_TRUE(OpenSSLVerifies(pkey.get(), digest, Bytes(sig, sig + sigLen)));
}

TEST_F(KeyTest, KeyPairExportAndTheComputedPrivateExponent) {
  DWORD len = 0;
  EXPECT_EQ(dev().GenRSAKeyPairExport(1024, nullptr, &len), CVR_OK);
  // Eight items with two bytes of head each: 16 + 128 + 128 + 5 * 64 + 4 = 596. For 2048 bits the
  // heads and e keep their size and the rest doubles: 16 + 256 + 256 + 5 * 128 + 4 = 1172.
  EXPECT_EQ(len, 596u);
  EXPECT_EQ(dev().GenRSAKeyPairExport(2048, nullptr, &len), CVR_OK);
  EXPECT_EQ(len, 1172u);
  EXPECT_EQ(dev().GenRSAKeyPairExport(1536, nullptr, &len), CVR_INVALID_PARAMETER);
  EXPECT_EQ(dev().GenRSAKeyPairExport(1024, nullptr, nullptr), CVR_INVALID_PARAMETER);

  // The first pass takes d from the simulated card. In the second the request for d is refused, so
  // the device layer has to compute it from the other parts.
  for (bool cardHidesD : {false, true}) {
    for (DWORD bits : {1024u, 2048u}) {
      const DWORD k = bits / 8;
      if (cardHidesD) {
        // A card that keeps d: the parts of an OpenSSL key, 6A 86 in place of part 1.
        Pkey pkey(EVP_RSA_gen(bits));
        ASSERT_TRUE(pkey);
        // The index is the part number, and the scripted answers are used up in this order, so
        // names and tags must keep it.
        const char* names[] = {OSSL_PKEY_PARAM_RSA_N,
                               OSSL_PKEY_PARAM_RSA_D,
                               OSSL_PKEY_PARAM_RSA_FACTOR1,
                               OSSL_PKEY_PARAM_RSA_FACTOR2,
                               OSSL_PKEY_PARAM_RSA_EXPONENT1,
                               OSSL_PKEY_PARAM_RSA_EXPONENT2,
                               OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                               OSSL_PKEY_PARAM_RSA_E};
        const char tags[] = "ndpqPQIe";
        for (int part = 0; part < 8; ++part) {
          if (part == 1) {
            dev().Script(Hex("6A86"));
            continue;
          }
          BIGNUM* bn = nullptr;
          ASSERT_EQ(EVP_PKEY_get_bn_param(pkey.get(), names[part], &bn), 1);
          // The modulus has k bytes, e has 4 and the others half of k. A length of 256 does not
          // fit one byte; the mask turns it into 00, which stands for 256.
          const size_t l = part == 0 ? k : (part == 7 ? 4 : k / 2);
          Bytes answer = {static_cast<uint8_t>(tags[part]), static_cast<uint8_t>(l & 0xFF)};
          const Bytes v = Bn(bn, l);
          answer.insert(answer.end(), v.begin(), v.end());
          AppendSW(answer);
          dev().Script(answer);
          BN_clear_free(bn);
        }
      }
      // Both key sizes get room for the larger blob, so with 1024 bits the returned 596 cannot be
      // the capacity handed back.
      Bytes out(1172, 0xEE);
      len = static_cast<DWORD>(out.size());
      ASSERT_EQ(dev().GenRSAKeyPairExport(bits, out.data(), &len), CVR_OK);
      ASSERT_EQ(len, bits == 1024 ? 596u : 1172u);
      // n, d, p, q, P, Q, I, e with one-byte lengths.
      std::map<uint8_t, Bytes> items;
      for (size_t pos = 0; pos < len;) {
        // Undoes the length rule: 00 is 256, the size of n and d in a 2048-bit key.
        const size_t l = out[pos + 1] == 0 ? 256 : out[pos + 1];
        items[out[pos]] = Bytes(out.begin() + pos + 2, out.begin() + pos + 2 + l);
        pos += 2 + l;
      }
      // A computed d must have the full width like one from the card, with leading zeros where the
      // number is shorter.
      ASSERT_EQ(items['d'].size(), k);
      BN_CTX* bctx = BN_CTX_new();
      BIGNUM* p = BN_bin2bn(items['p'].data(), static_cast<int>(items['p'].size()), nullptr);
      BIGNUM* q = BN_bin2bn(items['q'].data(), static_cast<int>(items['q'].size()), nullptr);
      BIGNUM* n = BN_bin2bn(items['n'].data(), static_cast<int>(items['n'].size()), nullptr);
      BIGNUM* d = BN_bin2bn(items['d'].data(), static_cast<int>(items['d'].size()), nullptr);
      BIGNUM* e = BN_bin2bn(items['e'].data(), static_cast<int>(items['e'].size()), nullptr);
      BIGNUM* t = BN_new();
      // The product ties the factors to the modulus before d is tested against them.
      BN_mul(t, p, q, bctx);
      EXPECT_EQ(BN_cmp(t, n), 0);
      // e * d = 1 modulo p - 1 and modulo q - 1: d is a private exponent of the pair.
      BIGNUM* pm1 = BN_dup(p);
      BIGNUM* qm1 = BN_dup(q);
      BN_sub_word(pm1, 1);
      BN_sub_word(qm1, 1);
      // Testing modulo p - 1 and q - 1 accepts d whether it was reduced by (p - 1)(q - 1) or by
      // their least common multiple, two different but equally valid values.
      BN_mod_mul(t, e, d, pm1, bctx);
      EXPECT_TRUE(BN_is_one(t)) << bits << (cardHidesD ? " computed" : " from the card");
      BN_mod_mul(t, e, d, qm1, bctx);
      EXPECT_TRUE(BN_is_one(t));
      for (BIGNUM* b : {p, q, n, d, e, t, pm1, qm1}) BN_clear_free(b);
      BN_CTX_free(bctx);
    }
  }
  // A short capacity gets the length and no bytes.
  Bytes small(100, 0xEE);
  len = 100;
  EXPECT_EQ(dev().GenRSAKeyPairExport(1024, small.data(), &len), CVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 596u);
  EXPECT_EQ(small, Bytes(100, 0xEE));
  // 6A 86 on another part is an error.
  tokensim::Fault fault;
  // Part 3 is q in the order above. It has no fallback like the one for d, so the card's status
  // reaches the caller.
  fault.match = Hex("80CE0003");
  fault.sw = 0x6A86;
  card.engine->AddFault(fault);
  Bytes out(596);
  len = 596;
  EXPECT_EQ(dev().GenRSAKeyPairExport(1024, out.data(), &len), 0xC0006A86);
}

// ---- Session keys and the card's ciphers ----------------------------------------------------

TEST_F(KeyTest, SessionKeyImportUnderTheLineKey) {
  const Bytes key16 = Pattern(16, 0x11);
  // FFFF would fail the check id < 3 below, so a call that leaves the id unset is noticed.
  WORD id = 0xFFFF;
  ASSERT_EQ(dev().ImportSessionKey(0, CV_ALGID_3DES_112, key16.data(), 16, &id), CVR_OK);
  const Bytes& sent = dev().sent.back();
  // The 25 data bytes are one code byte in clear and 24 enciphered bytes.
  ASSERT_EQ(sent.size(), 5u + 0x19);
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 6), Hex("80A0010019"
                                                       "01"));
  Bytes expected(24, 0x00);  // length, key, 80 and zero padding
  expected[0] = 0x10;
  std::copy(key16.begin(), key16.end(), expected.begin() + 1);
  // The length byte, 16 key bytes and the 80 make 18, filled up with zeros to 24, the next
  // multiple of the 8-byte block.
  expected[17] = 0x80;
  EXPECT_EQ(Des3(false, LineKey(0x70), Bytes(sent.begin() + 6, sent.end())), expected);
  EXPECT_LT(id, 3);

  // The same rule gives the other length bytes: 1 + 8 + 1 = 10 is padded to 16, and the code byte
  // makes it 17 = 0x11; 1 + 24 + 1 = 26 is padded to 32, and 33 = 0x21.
  struct Case {
    DWORD alg;
    DWORD len;
    BYTE lc;
  } sizes[] = {{CV_ALGID_DES, 8, 0x11}, {CV_ALGID_3DES, 24, 0x21}};
  for (const Case& c : sizes) {
    const Bytes k = Pattern(c.len, 0x40);
    WORD other = 0;
    ASSERT_EQ(dev().ImportSessionKey(0, c.alg, k.data(), c.len, &other), CVR_OK);
    EXPECT_EQ(dev().sent.back()[4], c.lc);
    EXPECT_EQ(dev().DestroySessionKey(other), CVR_OK);
    EXPECT_EQ(dev().sent.back(),
              (Bytes{0x80, 0xA0, 0x80, 0x00, 0x02, static_cast<uint8_t>(other >> 8), static_cast<uint8_t>(other)}));
  }

  dev().sent.clear();
  const Bytes seven(7, 1);
  // A key length that does not match the algorithm, an unknown algorithm and a null key are all
  // caught before anything is sent.
  EXPECT_EQ(dev().ImportSessionKey(0, CV_ALGID_DES, seven.data(), 7, &id), CVR_KEY_LEN_INVALID);
  EXPECT_EQ(dev().ImportSessionKey(0, 260, key16.data(), 16, &id), CVR_INVALID_PARAMETER);
  EXPECT_EQ(dev().ImportSessionKey(0, CV_ALGID_SM4, nullptr, 16, &id), CVR_INVALID_PARAMETER);
  EXPECT_TRUE(dev().sent.empty());

  // Under a card key: the key file, the key bytes and the code in clear; the card chooses the id.
  dev().Script(
      Hex("0002"
          "9000"));
  ASSERT_EQ(dev().ImportSessionKey(0xEF21, CV_ALGID_SM4, key16.data(), 16, &id), CVR_OK);
  // The length 13 is 19 in decimal: two bytes of file id, 16 of key and one code byte.
  Bytes wrapped = Hex("80E8000013EF21");
  wrapped.insert(wrapped.end(), key16.begin(), key16.end());
  wrapped.push_back(0x06);
  EXPECT_EQ(dev().sent.back(), wrapped);
  EXPECT_EQ(id, 2);
  dev().Script(
      Hex("02"
          "9000"));
  // The id needs two bytes; a single one is refused instead of being read as a small id.
  EXPECT_EQ(dev().ImportSessionKey(0xEF21, CV_ALGID_SM4, key16.data(), 16, &id), CVR_DATA_INVALID);
}

TEST_F(KeyTest, CardCiphersAgreeWithOpenSSL) {
  struct Case {
    DWORD alg;
    const EVP_CIPHER* ecb;
    const EVP_CIPHER* cbc;
    DWORD keyLen, block;
  } cases[] = {{CV_ALGID_3DES_112, EVP_des_ede_ecb(), EVP_des_ede_cbc(), 16, 8},
               {CV_ALGID_3DES, EVP_des_ede3_ecb(), EVP_des_ede3_cbc(), 24, 8},
               {CV_ALGID_SM4, EVP_sm4_ecb(), EVP_sm4_cbc(), 16, 16}};
  for (const Case& c : cases) {
    const Bytes key = Pattern(c.keyLen, static_cast<uint8_t>(c.alg));
    WORD id = 0;
    ASSERT_EQ(dev().ImportSessionKey(0, c.alg, key.data(), c.keyLen, &id), CVR_OK);
    // 304 is a multiple of both block sizes, 8 and 16, so no padding is involved.
    const Bytes data = Pattern(304, 0x21);  // pieces of 128, 128 and 48
    const Bytes iv = Pattern(c.block, 0x99);

    // CBC in one update; OpenSSL over the same key, vector and data.
    ASSERT_EQ(dev().EncryptInit(id, 1, iv.data(), c.block), CVR_OK);
    // The 16 spare bytes make the test notice if outLen is not cut to the 304 bytes really
    // produced.
    Bytes out(320);
    DWORD outLen = static_cast<DWORD>(out.size());
    ASSERT_EQ(dev().EncryptUpdate(data.data(), 304, out.data(), &outLen), CVR_OK);
    out.resize(outLen);
    const Bytes expected = Cipher(c.cbc, true, key, data, &iv);
    EXPECT_EQ(out, expected) << c.alg;
    // The same chain in an update and a final, then decryption back.
    ASSERT_EQ(dev().EncryptInit(id, 1, iv.data(), c.block), CVR_OK);
    Bytes part(320);
    DWORD partLen = 320;
    ASSERT_EQ(dev().EncryptUpdate(data.data(), 256, part.data(), &partLen), CVR_OK);
    Bytes last(64);
    DWORD lastLen = 64;
    // The final has to continue the chain where the update stopped; only then do the joined parts
    // equal the result of the single update.
    ASSERT_EQ(dev().EncryptFinal(data.data() + 256, 48, last.data(), &lastLen), CVR_OK);
    part.resize(partLen);
    part.insert(part.end(), last.begin(), last.begin() + lastLen);
    EXPECT_EQ(part, expected);
    ASSERT_EQ(dev().DecryptInit(id, 1, iv.data(), c.block), CVR_OK);
    Bytes back(320);
    DWORD backLen = 320;
    ASSERT_EQ(dev().DecryptUpdate(expected.data(), 304, back.data(), &backLen), CVR_OK);
    back.resize(backLen);
    EXPECT_EQ(back, data);

    // ECB (mode 2) carries no vector.
    ASSERT_EQ(dev().EncryptInit(id, 2, nullptr, 0), CVR_OK);
    // The data is the two-byte id and three zero bytes, five in all.
    EXPECT_EQ(dev().sent.back(), (Bytes{0x80, 0xA2, 0x80, 0x00, 0x05, static_cast<uint8_t>(id >> 8),
                                        static_cast<uint8_t>(id), 0x00, 0x00, 0x00}));
    outLen = 64;
    out.assign(64, 0);
    // A final without an update before it handles a short message in one call.
    ASSERT_EQ(dev().EncryptFinal(data.data(), 32, out.data(), &outLen), CVR_OK);
    out.resize(outLen);
    EXPECT_EQ(out, Cipher(c.ecb, true, key, Bytes(data.begin(), data.begin() + 32)));
    if (c.alg == CV_ALGID_SM4) {
      // The card's SM4 equals the system's own software SM4.
      Bytes soft(data.begin(), data.begin() + 32);
      // SymmEncrypt takes the vector through a writable pointer, so it gets a copy and iv stays as
      // it was.
      Bytes v = iv;
      const stdAlgID alg = CV_ALGID_SM4;
      const uint32_t kl = 16, dl = 32;
      ASSERT_EQ(SymmEncrypt(&alg, key.data(), &kl, soft.data(), &dl, soft.data(), v.data()), CVR_OK);
      // In CBC a block depends only on those before it, so a run over 32 bytes must equal the
      // first 32 bytes of the 304-byte result.
      EXPECT_EQ(soft, Bytes(expected.begin(), expected.begin() + 32));
    }
    ASSERT_EQ(dev().DestroySessionKey(id), CVR_OK);
    // After the destroy the id names no key, and the card's status 6A 88 comes through unchanged.
    EXPECT_EQ(dev().EncryptInit(id, 2, nullptr, 0), 0xC0006A88);
  }
}

TEST_F(KeyTest, CipherArgumentsAndCapacities) {
  const Bytes key = Pattern(16, 7);
  WORD id = 0;
  ASSERT_EQ(dev().ImportSessionKey(0, CV_ALGID_SM4, key.data(), 16, &id), CVR_OK);
  dev().sent.clear();
  const Bytes iv(16, 0);
  EXPECT_EQ(dev().EncryptInit(id, 1, nullptr, 16), CVR_INVALID_PARAMETER);
  EXPECT_EQ(dev().EncryptInit(id, 3, iv.data(), 16), CVR_INVALID_PARAMETER);
  const Bytes data = Pattern(64, 3);
  DWORD len = 64;
  BYTE out[64];
  // 12 bytes are no whole number of blocks, and the final below needs at least some data.
  EXPECT_EQ(dev().EncryptUpdate(data.data(), 12, out, &len), CVR_INVALID_PARAMETER);
  EXPECT_EQ(dev().EncryptUpdate(nullptr, 16, out, &len), CVR_INVALID_PARAMETER);
  EXPECT_EQ(dev().EncryptFinal(data.data(), 0, out, &len), CVR_INVALID_PARAMETER);
  // A null output is a length query: it is answered without a command, so the card's chain does
  // not move.
  EXPECT_EQ(dev().EncryptUpdate(data.data(), 64, nullptr, &len), CVR_OK);
  EXPECT_EQ(len, 64u);
  EXPECT_TRUE(dev().sent.empty());

  ASSERT_EQ(dev().EncryptInit(id, 1, iv.data(), 16), CVR_OK);
  EXPECT_EQ(dev().sent.back().size(), 5u + 21);
  // The 21 bytes are the five of the form without a vector plus the 16-byte vector.
  EXPECT_EQ(dev().sent.back()[4], 21);
  len = 32;
  std::memset(out, 0xEE, sizeof(out));
  // The capacity of 32 is checked against the whole 64 bytes, so not even the part that would fit
  // is written, and len reports what is needed.
  EXPECT_EQ(dev().EncryptUpdate(data.data(), 64, out, &len), CVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(out[0], 0xEE);
  // An answer longer than the piece's capacity never overruns the work buffer.
  Bytes longAnswer(1100, 0x55);
  AppendSW(longAnswer);
  dev().Script(longAnswer);
  len = 64;
  EXPECT_NE(dev().EncryptUpdate(data.data(), 16, out, &len), CVR_OK);
}

TEST_F(KeyTest, OneShotCipherIsTheCardsStream) {
  const Bytes key = Pattern(16, 9);
  WORD id = 0;
  ASSERT_EQ(dev().ImportSessionKey(0, CV_ALGID_SM4, key.data(), 16, &id), CVR_OK);
  const Bytes iv = Pattern(16, 0x77), data = Pattern(64, 5);
  Bytes out(64);
  DWORD len = 64;
  // The second argument 1 starts a stream with a vector; 0 goes on from the state the card kept,
  // so the next call passes no vector.
  ASSERT_EQ(dev().SymCryptOneShot(id, 1, iv.data(), 16, data.data(), 32, out.data(), &len), CVR_OK);
  // The length 32 is 50 in decimal: 32 bytes of data, 16 of vector and two more. The continuation
  // has no vector, which leaves 34, or 22.
  EXPECT_EQ(Bytes(dev().sent.back().begin(), dev().sent.back().begin() + 5), Hex("80BC200032"));
  len = 64;
  ASSERT_EQ(dev().SymCryptOneShot(id, 0, nullptr, 0, data.data() + 32, 32, out.data() + 32, &len), CVR_OK);
  EXPECT_EQ(Bytes(dev().sent.back().begin(), dev().sent.back().begin() + 5), Hex("80BC210122"));
  // One OFB pass over all 64 bytes matches only if the second call went on with the key stream
  // instead of starting it again.
  EXPECT_EQ(out, Cipher(EVP_sm4_ofb(), true, key, data, &iv));
  DWORD need = 0;
  EXPECT_EQ(dev().SymCryptOneShot(id, 0, nullptr, 0, data.data(), 16, nullptr, &need), CVR_OK);
  EXPECT_EQ(need, 16u);

  dev().sent.clear();
  const Bytes big(200, 1);
  len = 256;
  Bytes bigOut(256);
  EXPECT_EQ(dev().SymCryptOneShot(id, 1, iv.data(), 16, big.data(), 200, bigOut.data(), &len), CVR_INVALID_PARAMETER);
  // A vector of 8 bytes and a data length of 24 do not fit the 16-byte block of SM4.
  EXPECT_EQ(dev().SymCryptOneShot(id, 1, iv.data(), 8, big.data(), 32, bigOut.data(), &len), CVR_INVALID_PARAMETER);
  EXPECT_EQ(dev().SymCryptOneShot(id, 1, iv.data(), 16, big.data(), 24, bigOut.data(), &len), CVR_INVALID_PARAMETER);
  EXPECT_TRUE(dev().sent.empty());
}

// ---- Digests and the card value -------------------------------------------------------------

TEST_F(KeyTest, CardDigestsAgreeWithOpenSSL) {
  struct Case {
    DWORD alg;
    const EVP_MD* md;
    DWORD len;
  } cases[] = {{CV_ALGID_SHA1, EVP_sha1(), 20}, {CV_ALGID_SHA256, EVP_sha256(), 32}, {CV_ALGID_SM3, EVP_sm3(), 32}};
  for (const Case& c : cases) {
    // The lengths cover empty input, less than a piece, exactly one piece of 128 and 300 = 128 +
    // 128 + 44.
    for (DWORD n : {0u, 5u, 128u, 300u}) {
      const Bytes data = Pattern(n, static_cast<uint8_t>(n));
      Bytes expected(32);
      unsigned int el = 0;
      EVP_Digest(data.data(), data.size(), expected.data(), &el, c.md, nullptr);
      expected.resize(el);
      BYTE out[32];
      DWORD len = 0;
      ASSERT_EQ(dev().Digest(c.alg, n ? data.data() : nullptr, n, out, &len), CVR_OK) << c.alg << " " << n;
      EXPECT_EQ(Bytes(out, out + len), expected) << c.alg << " " << n;
    }
    dev().sent.clear();
    DWORD len = 0;
    ASSERT_EQ(dev().DigestInit(c.alg), CVR_OK);
    EXPECT_EQ(dev().DigestFinal(nullptr, 0, nullptr, &len), CVR_OK);
    EXPECT_EQ(len, c.len);
    // The one command is the init: asking for the length sends nothing and does not finish the
    // digest on the card.
    EXPECT_EQ(dev().sent.size(), 1u);
  }
  const Bytes block = Pattern(128, 1);
  // The last digest of the loop is still open here. The refused init ends it, so the update and
  // the final that follow fail as well.
  EXPECT_EQ(dev().DigestInit(CV_ALGID_MD5), CVR_INVALID_PARAMETER);
  EXPECT_EQ(dev().DigestUpdate(block.data(), 128), CVR_INVALID_PARAMETER);
  DWORD len = 0;
  EXPECT_EQ(dev().DigestFinal(nullptr, 0, nullptr, &len), CVR_INVALID_PARAMETER);
  ASSERT_EQ(dev().DigestInit(CV_ALGID_SHA1), CVR_OK);
  EXPECT_EQ(dev().DigestUpdate(nullptr, 128), CVR_INVALID_PARAMETER);
  ASSERT_EQ(dev().DigestUpdate(block.data(), 128), CVR_OK);
  EXPECT_EQ(dev().sent.back().size(), 133u);
  EXPECT_EQ(Bytes(dev().sent.back().begin(), dev().sent.back().begin() + 5), Hex("80C0000180"));
  // A digest answer longer than the digest length does not reach past the caller's 20 bytes.
  BYTE out[20];
  len = 0;
  Bytes longAnswer(32, 0x33);
  AppendSW(longAnswer);
  dev().Script(longAnswer);
  EXPECT_NE(dev().DigestFinal(nullptr, 0, out, &len), CVR_OK);
}

TEST_F(KeyTest, CardValue) {
  DWORD value = 0;
  ASSERT_EQ(dev().GetCardValue(&value), CVR_OK);
  EXPECT_GT(value, 0u);
  EXPECT_EQ(dev().sent.back(), Hex("8026000002"));
  dev().Script(
      Hex("010203"
          "9000"));
  EXPECT_EQ(dev().GetCardValue(&value), CVR_DATA_INVALID);
  dev().Script(
      Hex("00010203"
          "9000"));
  // The command asks for two bytes, yet an answer of four is taken as one big-endian number, while
  // three are refused.
  ASSERT_EQ(dev().GetCardValue(&value), CVR_OK);
  EXPECT_EQ(value, 0x00010203u);
}

TEST_F(KeyTest, TheCardHasOneCipherContext) {
  // Updates carry no key id: an init on key B replaces the context of key A, and A's chain goes on
  // only when A is initialised again with its last cipher block as the vector.
  const Bytes keyA = Pattern(16, 0xA0), keyB = Pattern(16, 0xB0);
  WORD idA = 0, idB = 0;
  ASSERT_EQ(dev().ImportSessionKey(0, CV_ALGID_SM4, keyA.data(), 16, &idA), CVR_OK);
  ASSERT_EQ(dev().ImportSessionKey(0, CV_ALGID_SM4, keyB.data(), 16, &idB), CVR_OK);
  const Bytes iv = Pattern(16, 0x01), data = Pattern(64, 0x02);
  // The reference for all 64 bytes under key A; the two halves of out are compared with it
  // separately.
  const Bytes chainA = Cipher(EVP_sm4_cbc(), true, keyA, data, &iv);
  Bytes out(64);
  DWORD len = 32;
  ASSERT_EQ(dev().EncryptInit(idA, 1, iv.data(), 16), CVR_OK);
  ASSERT_EQ(dev().EncryptUpdate(data.data(), 32, out.data(), &len), CVR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), Bytes(chainA.begin(), chainA.begin() + 32));

  // With key B in the context the next update still succeeds but gives other bytes: mixing up the
  // contexts raises no error, it only spoils the output.
  ASSERT_EQ(dev().EncryptInit(idB, 1, iv.data(), 16), CVR_OK);
  len = 32;
  ASSERT_EQ(dev().EncryptUpdate(data.data() + 32, 32, out.data() + 32, &len), CVR_OK);
  EXPECT_NE(Bytes(out.begin() + 32, out.end()), Bytes(chainA.begin() + 32, chainA.end()));

  // Bytes 16 to 31 are the second cipher block, which CBC combines with the third plain block.
  // That block and the key are all it takes to resume the chain.
  const Bytes last(chainA.begin() + 16, chainA.begin() + 32);
  ASSERT_EQ(dev().EncryptInit(idA, 1, last.data(), 16), CVR_OK);
  len = 32;
  ASSERT_EQ(dev().EncryptUpdate(data.data() + 32, 32, out.data() + 32, &len), CVR_OK);
  // The last update wrote over the second half, so out now holds the whole chain of key A.
  EXPECT_EQ(out, chainA);
}

TEST_F(KeyTest, PrivateKeyResultWithoutInput) {
  // The simulator does not offer 80 CA 03 00; a scripted card answers it.
  dev().Script(Hex("9000"));
  // The second answer in the queue: the bare 90 00 before it goes to the command that names the
  // key, these five bytes to the one that fetches the result.
  dev().Script(
      Hex("0102030405"
          "9000"));
  BYTE out[8];
  DWORD len = sizeof(out);
  // Null input with length 0 is not an error here, unlike a block of the wrong size: no input is
  // sent, and the result is requested with P1 = 03 instead of 00.
  ASSERT_EQ(dev().RSAPrivateOp(0xEF11, nullptr, 0, out, &len), CVR_OK);
  ASSERT_EQ(dev().sent.size(), 2u);
  EXPECT_EQ(dev().sent[0], Hex("80CA020002EF11"));
  EXPECT_EQ(dev().sent[1], Hex("80CA030000"));
  EXPECT_EQ(Bytes(out, out + len), Hex("0102030405"));
}

TEST_F(KeyTest, PublicKeyFilesThatDoNotHoldTheirItems) {
  // In the file a length takes one byte, and 00 means 256. After 6E 80 the first item ends at 2 +
  // 128 = 130, so the second one is read from the zeros.
  struct Case {
    const char* head;  // the first bytes of the file; the rest stays zero
    CVRV expected;
    DWORD blobLen;
  } cases[] = {
      {"6E80", CVR_DATA_INVALID, 0},    // 'n' of 128, then a zero tag of length 0 (256)
      {"6E20", CVR_DATA_INVALID, 0},    // SM2-sized first item, second runs past 68
      {"6E00", CVR_DATA_INVALID, 0},    // 'n' of 256, then an item of 256
      {"6E40", CVR_KEY_INCOMPLETE, 0},  // unknown first length
      {"7820", CVR_OK, 70},             // valid only with the second item's length set below
  };
  for (const Case& c : cases) {
    Bytes file(1024, 0);
    const Bytes head = Hex(c.head);
    std::copy(head.begin(), head.end(), file.begin());
    // The first item ends at 2 + 32 = 34, where the second tag belongs. The blob writes lengths in
    // two bytes, so 68 bytes of file become 70.
    if (c.expected == CVR_OK) {
      file[34] = 0x79;
      file[35] = 0x20;
    }
    ASSERT_EQ(dev().WriteFile(0xEF22, 0, file.data(), 1024, CV_FILE_MODE_PLAIN), CVR_OK);
    BYTE blob[266];
    DWORD len = 0;
    EXPECT_EQ(dev().ReadPublicKey(0xEF22, blob, &len), c.expected) << c.head;
    if (c.expected == CVR_OK) {
      EXPECT_EQ(len, c.blobLen);
    }
  }
  // A file shorter than its first item says.
  ASSERT_EQ(card.CreateEF(0xEF3F, 100), CVR_OK);
  // The first item claims 2 + 128 = 130 bytes, more than the 100 the file has. The filler 11 keeps
  // the contents from being zeros as in the cases above.
  Bytes small(100, 0x11);
  small[0] = 'n';
  small[1] = 0x80;
  ASSERT_EQ(dev().WriteFile(0xEF3F, 0, small.data(), 100, CV_FILE_MODE_PLAIN), CVR_OK);
  BYTE blob[266];
  DWORD len = 0;
  EXPECT_EQ(dev().ReadPublicKey(0xEF3F, blob, &len), CVR_DATA_INVALID);
}
