// External-key and SM2 commands against the simulated card: RSA with keys the caller hands in,
// verification on the card, public-key encryption with a key file, and SM2 encryption, decryption,
// signatures and the session-key export, each checked against OpenSSL or a round trip through the
// card's other commands.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

#include "CVCrypto/AlgID.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CardOracle.h"
#include "KeyCardTest.h"
#include "support/RsaOracle.h"

using namespace devtest;
using testsupport::Pkey;

namespace {

Bytes BnParam(EVP_PKEY* pkey, const char* name, size_t len) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(pkey, name, &bn);
  Bytes out(len);
  BN_bn2binpad(bn, out.data(), static_cast<int>(len));
  BN_clear_free(bn);
  return out;
}

void PutItem(Bytes& out, uint8_t tag, const Bytes& v) {
  out.push_back(tag);
  out.push_back(static_cast<uint8_t>(v.size() & 0xFF));
  out.insert(out.end(), v.begin(), v.end());
}

// An RSA-1024 key of OpenSSL in the card's item formats.
struct HostRsa {
  HostRsa() : pkey(EVP_RSA_gen(1024)) {
    n = BnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_N, 128);
    PutItem(pub, 'n', n);
    PutItem(pub, 'e', BnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_E, 4));
    const char* names[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    const char tags[] = "pqPQI";
    for (int i = 0; i < 5; ++i) PutItem(priv, static_cast<uint8_t>(tags[i]), BnParam(pkey.get(), names[i], 64));
    priv.insert(priv.end(), pub.begin(), pub.end());
  }
  // x^e mod n (no padding) by OpenSSL.
  Bytes Public(const Bytes& x) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    Bytes out(128);
    size_t len = out.size();
    EVP_PKEY_encrypt(ctx, out.data(), &len, x.data(), x.size());
    EVP_PKEY_CTX_free(ctx);
    return out;
  }
  Pkey pkey;
  Bytes n, pub, priv;
};

// An SM2 key of OpenSSL: d, the public TLV 78 20 X 79 20 Y and the ECCPubKeyBlob.
struct HostSm2 {
  HostSm2() : pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")) {
    d = BnParam(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
    uint8_t point[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &len);
    x.assign(point + 1, point + 33);
    y.assign(point + 33, point + 65);
    PutItem(tlv, 0x78, x);
    PutItem(tlv, 0x79, y);
    std::memset(&blob, 0, sizeof(blob));
    blob.BitLen = 256;
    std::memcpy(blob.X + 32, x.data(), 32);
    std::memcpy(blob.Y + 32, y.data(), 32);
  }
  Pkey pkey;
  Bytes d, x, y, tlv;
  ECCPubKeyBlob blob;
};

Bytes Head(const Bytes& c, size_t n = 5) {
  return Bytes(c.begin(), c.begin() + static_cast<long>(std::min(n, c.size())));
}

Bytes Block(uint8_t seed) {
  Bytes b(128);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + 3 * i);
  b[0] = 0x00;  // below the modulus
  return b;
}

class ExtKeyTest : public KeyCardTest {
 protected:
  // Generates an SM2 key pair on the card (public key file EF21, private EF11) and returns its public
  // key as the card's TLV (78 20 X 79 20 Y) and as an ECCPubKeyBlob.
  void GenerateSM2(Bytes* pTLV, ECCPubKeyBlob* pPub) {
    BYTE* blob = nullptr;
    DWORD blobLen = 0;
    ASSERT_EQ(dev().GenKeyPair(CV_ALGID_SM2, 0xEF21, 0xEF11, &blob, &blobLen), CVR_OK);
    ASSERT_GE(blobLen, 70u);
    *pPub = {};
    pPub->BitLen = 256;
    std::memcpy(pPub->X + 32, blob + 3, 32);
    std::memcpy(pPub->Y + 32, blob + 38, 32);
    *pTLV = {0x78, 0x20};
    pTLV->insert(pTLV->end(), blob + 3, blob + 35);
    pTLV->push_back(0x79);
    pTLV->push_back(0x20);
    pTLV->insert(pTLV->end(), blob + 38, blob + 70);
    dev().FreeBuffer(blob);
  }
};

}  // namespace

TEST_F(ExtKeyTest, RSAWithTheCallersKeys) {
  HostRsa rsa;
  ASSERT_EQ(rsa.pub.size(), 136u);
  const Bytes x = Block(0x41);
  BYTE out[256];
  DWORD len = sizeof(out);
  ASSERT_EQ(dev().RSAPublicOpExtKey(rsa.pub.data(), 136, x.data(), 128, out, &len), CVR_OK);
  ASSERT_EQ(dev().sent.size(), 4u);
  EXPECT_EQ(Head(dev().sent[0]), Hex("80C6800080"));
  EXPECT_EQ(dev().sent[1].size(), 13u);
  EXPECT_EQ(Head(dev().sent[1]), Hex("80C6800208"));
  EXPECT_EQ(Head(dev().sent[2]), Hex("80C6010080"));
  EXPECT_EQ(dev().sent[3], Hex("80C6010200"));
  EXPECT_EQ(Bytes(out, out + len), rsa.Public(x));
  DWORD need = 0;
  EXPECT_EQ(dev().RSAPublicOpExtKey(rsa.pub.data(), 136, x.data(), 128, nullptr, &need), CVR_OK);
  EXPECT_EQ(need, 128u);
  BYTE out2[128];
  ASSERT_EQ(dev().RSAPublicOpExtKey2(rsa.pub.data(), 136, x.data(), 128, out2, 128), CVR_OK);
  EXPECT_EQ(Bytes(out2, out2 + 128), rsa.Public(x));

  // The private key in blocks of 128 (466 bytes: 00, 01, 01, then 82 bytes with 02); x^d comes back.
  dev().sent.clear();
  BYTE sig[128];
  ASSERT_EQ(dev().RSAPrivateOpExtKey(rsa.priv.data(), 466, x.data(), 128, sig, sizeof(sig)), CVR_OK);
  ASSERT_EQ(dev().sent.size(), 6u);
  EXPECT_EQ(Head(dev().sent[0]), Hex("80CA800080"));
  EXPECT_EQ(Head(dev().sent[1]), Hex("80CA800180"));
  EXPECT_EQ(Head(dev().sent[2]), Hex("80CA800180"));
  EXPECT_EQ(Head(dev().sent[3]), Hex("80CA800252"));
  EXPECT_EQ(rsa.Public(Bytes(sig, sig + 128)), x);
  EXPECT_EQ(dev().RSAPrivateOpExtKey(rsa.priv.data(), 466, x.data(), 128, sig, 100), CVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(dev().RSAPrivateOpExtKey(rsa.priv.data(), 466, x.data(), 100, sig, 128), CVR_INVALID_PARAMETER);

  // Verification with the caller's public key: the recovered block from byte 11 on is the digest.
  const Bytes digest(x.begin() + 11, x.end());
  EXPECT_EQ(dev().VerifyWithExtPubKey(rsa.pub.data(), 136, digest.data(), 117, sig, 128), CVR_OK);
  Bytes wrong = digest;
  wrong[50] ^= 1;
  EXPECT_EQ(dev().VerifyWithExtPubKey(rsa.pub.data(), 136, wrong.data(), 117, sig, 128), CVR_CARD_RESULT_MISMATCH);
  EXPECT_EQ(dev().VerifyWithExtPubKey(rsa.pub.data(), 136, digest.data(), 20, sig, 128), CVR_CARD_RESULT_MISMATCH);
}

TEST_F(ExtKeyTest, KeyFileEncryptionAndStoredKeyVerification) {
  BYTE* blob = nullptr;
  DWORD blobLen = 0;
  ASSERT_EQ(dev().GenKeyPair(CV_ALGID_RSA1024, 0xEF22, 0xEF12, &blob, &blobLen), CVR_OK);
  dev().FreeBuffer(blob);
  const Bytes x = Block(0x17);
  BYTE c[256];
  DWORD cLen = 0;
  dev().sent.clear();
  ASSERT_EQ(dev().PublicKeyEncrypt(0xEF22, x.data(), 128, c, &cLen, 1), CVR_OK);
  ASSERT_EQ(cLen, 128u);
  EXPECT_EQ(dev().sent[0], Hex("80C6000002EF22"));
  EXPECT_EQ(Head(dev().sent[1]), Hex("80C6000080"));
  EXPECT_EQ(dev().sent[2], Hex("80C6000200"));
  BYTE back[256];
  DWORD backLen = 0;
  ASSERT_EQ(dev().PrivateKeyDecrypt(0xEF12, c, 128, back, &backLen, 1), CVR_OK);
  EXPECT_EQ(Bytes(back, back + backLen), x);
  EXPECT_EQ(dev().PublicKeyEncrypt(0xEF22, nullptr, 128, c, &cLen, 1), CVR_INVALID_HANDLE);

  // The card's signature verified with the stored public key; the digest is not sent.
  BYTE sig[128];
  DWORD sigLen = sizeof(sig);
  ASSERT_EQ(dev().RSAPrivateOp(0xEF12, x.data(), 128, sig, &sigLen), CVR_OK);
  dev().sent.clear();
  EXPECT_EQ(dev().VerifyWithStoredPubKey(0xEF22, x.data(), 20, sig, 128), CVR_OK);
  ASSERT_EQ(dev().sent.size(), 3u);
  EXPECT_EQ(Head(dev().sent[1]), Hex("8CC6010080"));
  EXPECT_EQ(dev().sent[2], Hex("8CC6010200"));
  EXPECT_EQ(dev().VerifyWithStoredPubKey(0xEF22, x.data(), 20, sig, 200), CVR_NOT_SUPPORTED);
  tokensim::Fault fault;
  fault.match = Hex("80C60000");
  fault.sw = 0x6985;
  card.engine->AddFault(fault);
  EXPECT_EQ(dev().VerifyWithStoredPubKey(0xEF22, x.data(), 20, sig, 128), CVR_KEY_NOT_USABLE);

  // The one-command operation answers the card's status only.
  EXPECT_EQ(dev().AsymOpOneShot(0, CV_ALGID_RSA1024, 0xEF12, x.data(), 16), CVR_OK);
  EXPECT_EQ(Head(dev().sent.back(), 7), Hex("80CA810012EF12"));
  EXPECT_EQ(dev().AsymOpOneShot(0, 0x204, 0xEF12, x.data(), 16), CVR_INVALID_PARAMETER);
  EXPECT_EQ(dev().AsymOpOneShot(1, CV_ALGID_SM2, 0xEF12, nullptr, 16), CVR_INVALID_PARAMETER);
}

TEST_F(ExtKeyTest, SM2WithTheCallersKey) {
  HostSm2 sm2;
  const Bytes plain = Block(0x60);
  const Bytes msg(plain.begin(), plain.begin() + 32);
  BYTE cipher[400];
  DWORD cipherLen = sizeof(cipher);
  ASSERT_EQ(dev().SM2EncryptExtKey(&sm2.blob, msg.data(), 32, cipher, &cipherLen), CVR_OK);
  ASSERT_EQ(cipherLen, 128u);  // C1 (64), C3 (32), C2 (32)
  Bytes firstCmd = Hex("80EA000044");
  firstCmd.insert(firstCmd.end(), sm2.tlv.begin(), sm2.tlv.end());
  EXPECT_EQ(dev().sent[0], firstCmd);
  DWORD need = 0;
  EXPECT_EQ(dev().SM2EncryptExtKey(&sm2.blob, msg.data(), 32, nullptr, &need), CVR_OK);
  EXPECT_EQ(need, 128u);
  ECCPubKeyBlob bad = sm2.blob;
  bad.BitLen = 255;
  EXPECT_EQ(dev().SM2EncryptExtKey(&bad, msg.data(), 32, cipher, &need), CVR_INVALID_PARAMETER);

  BYTE out[64];
  DWORD outLen = sizeof(out);
  ASSERT_EQ(dev().SM2DecryptExtKey(sm2.d.data(), 32, cipher, 64, cipher + 96, 32, cipher + 64, 32, out, &outLen),
            CVR_OK);
  EXPECT_EQ(Bytes(out, out + outLen), msg);
  EXPECT_EQ(Head(dev().sent[dev().sent.size() - 2]), Hex("80E8810082"));
  outLen = 16;
  EXPECT_EQ(dev().SM2DecryptExtKey(sm2.d.data(), 32, cipher, 64, cipher + 96, 32, cipher + 64, 32, out, &outLen),
            CVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(outLen, 32u);

  // Signature with the caller's d, verified on the card with the caller's public key.
  const Bytes digest(plain.begin() + 32, plain.begin() + 64);
  BYTE sig[64];
  dev().sent.clear();
  ASSERT_EQ(dev().SM2SignExtKey(sm2.d.data(), 32, digest.data(), 32, sig), CVR_OK);
  ASSERT_EQ(dev().sent.size(), 4u);
  EXPECT_EQ(dev().sent[0], Hex("80CA820000"));
  EXPECT_EQ(Head(dev().sent[1], 7), Hex("80CA8202226420"));
  EXPECT_EQ(Head(dev().sent[2]), Hex("80CA000020"));
  EXPECT_EQ(dev().sent[3], Hex("80CA000200"));
  EXPECT_EQ(dev().VerifyWithExtPubKey(sm2.tlv.data(), 68, digest.data(), 32, sig, 64), CVR_OK);
  EXPECT_EQ(Head(dev().sent.back()), Hex("80E68000A4"));
  sig[10] ^= 1;
  EXPECT_NE(dev().VerifyWithExtPubKey(sm2.tlv.data(), 68, digest.data(), 32, sig, 64), CVR_OK);
  dev().sent.clear();
  EXPECT_EQ(dev().VerifyWithExtPubKey(sm2.tlv.data(), 67, digest.data(), 32, sig, 64), CVR_INVALID_PARAMETER);
  EXPECT_EQ(dev().SM2SignExtKey(sm2.d.data(), 31, digest.data(), 32, sig), CVR_INVALID_PARAMETER);
  EXPECT_TRUE(dev().sent.empty());
}

TEST_F(ExtKeyTest, SM2WithAKeyFileAndTheSignatureFallback) {
  Bytes tlv;
  ECCPubKeyBlob pub;
  ASSERT_NO_FATAL_FAILURE(GenerateSM2(&tlv, &pub));

  // Encrypted for the card's key, decrypted by the card in both forms.
  const Bytes msg = Block(0x33);
  BYTE cipher[400];
  DWORD cipherLen = sizeof(cipher);
  ASSERT_EQ(dev().SM2EncryptExtKey(&pub, msg.data(), 32, cipher, &cipherLen), CVR_OK);
  ASSERT_EQ(cipherLen, 128u);
  BYTE out[256];
  DWORD outLen = 0;
  ASSERT_EQ(dev().PrivateKeyDecrypt(0xEF11, cipher, 128, out, &outLen, 0), CVR_OK);
  EXPECT_EQ(Bytes(out, out + outLen), Bytes(msg.begin(), msg.begin() + 32));
  EXPECT_EQ(Head(dev().sent.back(), 7), Hex("80E8000082EF11"));

  std::vector<uint8_t> raw(sizeof(ECCCipherBlob) + 32);
  ECCCipherBlob* pc = reinterpret_cast<ECCCipherBlob*>(raw.data());
  std::memcpy(pc->X + 32, cipher, 32);
  std::memcpy(pc->Y + 32, cipher + 32, 32);
  std::memcpy(pc->HASH, cipher + 64, 32);
  pc->CipherLen = 32;
  std::memcpy(pc->Cipher, cipher + 96, 32);
  outLen = sizeof(out);
  ASSERT_EQ(dev().SM2Decrypt(0xEF11, pc, out, &outLen), CVR_OK);
  EXPECT_EQ(Bytes(out, out + outLen), Bytes(msg.begin(), msg.begin() + 32));
  pc->CipherLen = 33;
  EXPECT_EQ(dev().SM2Decrypt(0xEF11, pc, out, &outLen), CVR_INVALID_PARAMETER);

  // SM2 encryption with the key file in one command.
  BYTE c2[400];
  DWORD c2Len = 0;
  ASSERT_EQ(dev().PublicKeyEncrypt(0xEF21, msg.data(), 128, c2, &c2Len, 0), CVR_OK);
  EXPECT_EQ(c2Len, 224u);
  EXPECT_EQ(dev().PublicKeyEncrypt(0xEF21, msg.data(), 32, c2, &c2Len, 0), CVR_NOT_SUPPORTED);

  // A card without 00 CB: the first signature falls back to the private-key channel, the next ones
  // go there directly.
  tokensim::Fault fault;
  fault.match = Hex("00CB");
  fault.sw = 0x6D00;
  card.engine->AddFault(fault);
  const Bytes digest(msg.begin() + 64, msg.begin() + 96);
  for (int round = 0; round < 2; ++round) {
    dev().sent.clear();
    BYTE sig[64];
    ASSERT_EQ(dev().SM2SignDigest(0xEF11, digest.data(), 32, sig), CVR_OK) << round;
    EXPECT_EQ(dev().sent.size(), round == 0 ? 4u : 3u);
    EXPECT_EQ(Head(dev().sent.back()), Hex("80CA000220"));
    EXPECT_EQ(dev().VerifyWithExtPubKey(tlv.data(), 68, digest.data(), 32, sig, 64), CVR_OK);
  }
  // On a card with the command it is used (a fresh device probes again).
  TestDevice other(card.engine.get());
  ASSERT_EQ(other.Open("Calvorin SmartCard Reader 00 00", 1), CVR_OK);
  BYTE sig[64];
  ASSERT_EQ(other.SM2SignDigest(0xEF11, digest.data(), 32, sig), CVR_OK);
  ASSERT_EQ(other.sent.size(), 1u);
  EXPECT_EQ(Head(other.sent[0], 7), Hex("00CB010022EF11"));
  EXPECT_EQ(dev().VerifyWithExtPubKey(tlv.data(), 68, digest.data(), 32, sig, 64), CVR_OK);
}

TEST_F(ExtKeyTest, SessionKeyExportUnderTheCallersKey) {
  HostSm2 sm2;
  BYTE wrapped[256];
  DWORD keyLen = 0;
  WORD id = 0xFFFF;
  ASSERT_EQ(dev().ImportRSAPubKey(CV_ALGID_SM4, sm2.tlv.data(), wrapped, &keyLen, &id), CVR_OK);
  EXPECT_EQ(keyLen, 16u);
  EXPECT_LT(id, 3);
  EXPECT_EQ(Head(dev().sent[0]), Hex("80C6800044"));
  EXPECT_EQ(dev().sent[1], Hex("80C6800200"));
  EXPECT_EQ(dev().sent[2], Hex("80C681010106"));
  // The wrapped key (C1, C3, C2) opens with the caller's d; the card's cipher under that id agrees
  // with OpenSSL under the key.
  BYTE key[32];
  DWORD len = sizeof(key);
  ASSERT_EQ(dev().SM2DecryptExtKey(sm2.d.data(), 32, wrapped, 64, wrapped + 96, 16, wrapped + 64, 32, key, &len),
            CVR_OK);
  ASSERT_EQ(len, 16u);
  const Bytes data = Block(0x5A);
  ASSERT_EQ(dev().EncryptInit(id, 2, nullptr, 0), CVR_OK);
  BYTE out[128];
  DWORD outLen = sizeof(out);
  ASSERT_EQ(dev().EncryptFinal(data.data(), 64, out, &outLen), CVR_OK);
  EXPECT_EQ(Bytes(out, out + outLen),
            Cipher(EVP_sm4_ecb(), true, Bytes(key, key + 16), Bytes(data.begin(), data.begin() + 64)));

  // An RSA-1024 key goes as 132 bytes in two blocks; an unknown first length byte is refused.
  dev().sent.clear();
  Bytes rsaTLV(132, 0x11);
  rsaTLV[0] = 'n';
  rsaTLV[1] = 0x80;
  dev().Script(Hex("9000"));
  dev().Script(Hex("9000"));
  dev().Script(
      Hex("0001"
          "AABBCC"
          "9000"));
  ASSERT_EQ(dev().ImportRSAPubKey(CV_ALGID_3DES, rsaTLV.data(), wrapped, &keyLen, &id), CVR_OK);
  EXPECT_EQ(keyLen, 24u);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(Head(dev().sent[1]), Hex("80C6800204"));
  EXPECT_EQ(Bytes(wrapped, wrapped + 3), Hex("AABBCC"));
  dev().sent.clear();
  rsaTLV[1] = 0x40;
  EXPECT_EQ(dev().ImportRSAPubKey(CV_ALGID_3DES, rsaTLV.data(), wrapped, &keyLen, &id), CVR_KEY_LEN_INVALID);
  EXPECT_EQ(dev().ImportRSAPubKey(260, rsaTLV.data(), wrapped, &keyLen, &id), CVR_INVALID_PARAMETER);
  EXPECT_TRUE(dev().sent.empty());
}

TEST_F(ExtKeyTest, SM2StoredKeyVerificationSendsTheKeyOfTheFile) {
  // The 1024-byte public-key file holds a 68-byte key: the command carries the key, the digest and
  // the signature (A4 bytes), and the card verifies its own signature.
  Bytes tlv;
  ECCPubKeyBlob pub;
  ASSERT_NO_FATAL_FAILURE(GenerateSM2(&tlv, &pub));
  const Bytes digest = Block(0x21);
  BYTE sig[64];
  ASSERT_EQ(dev().SM2SignDigest(0xEF11, digest.data(), 32, sig), CVR_OK);
  dev().sent.clear();
  ASSERT_EQ(dev().VerifyWithStoredPubKey(0xEF21, digest.data(), 32, sig, 64), CVR_OK);
  Bytes expected = Hex("80E68000A4");
  expected.insert(expected.end(), tlv.begin(), tlv.end());
  expected.insert(expected.end(), digest.begin(), digest.begin() + 32);
  expected.insert(expected.end(), sig, sig + 64);
  EXPECT_EQ(dev().sent.back(), expected);
  sig[5] ^= 1;
  EXPECT_NE(dev().VerifyWithStoredPubKey(0xEF21, digest.data(), 32, sig, 64), CVR_OK);
}

TEST_F(ExtKeyTest, SM2KeyFileDecryptionOfLongerCipherTextsGoesInBlocks) {
  Bytes tlv;
  ECCPubKeyBlob pub;
  ASSERT_NO_FATAL_FAILURE(GenerateSM2(&tlv, &pub));

  // 64 bytes of plain text: C1 || C3 || C2 is 160 bytes, 32 past a block multiple. The file and
  // C1 || C3 open the sequence and C2 is its last block.
  const Bytes msg = Block(0x45);
  const Bytes plain(msg.begin(), msg.begin() + 64);
  BYTE cipher[400];
  DWORD cipherLen = sizeof(cipher);
  ASSERT_EQ(dev().SM2EncryptExtKey(&pub, plain.data(), 64, cipher, &cipherLen), CVR_OK);
  ASSERT_EQ(cipherLen, 160u);
  dev().sent.clear();
  BYTE out[256];
  DWORD outLen = 0;
  ASSERT_EQ(dev().PrivateKeyDecrypt(0xEF11, cipher, 160, out, &outLen, 0), CVR_OK);
  EXPECT_EQ(Bytes(out, out + outLen), plain);
  ASSERT_EQ(dev().sent.size(), 2u);
  Bytes first = Hex("80E8000062EF11");
  first.insert(first.end(), cipher, cipher + 96);
  EXPECT_EQ(dev().sent[0], first);
  Bytes last = Hex("80E8000240");
  last.insert(last.end(), cipher + 96, cipher + 160);
  EXPECT_EQ(dev().sent[1], last);

  // A C2 of 200 bytes: one further block of 128, then the last 72; the answer is bounded by C2.
  Bytes longCipher(296, 0x5C);
  dev().sent.clear();
  dev().Script(Hex("9000"));
  dev().Script(Hex("9000"));
  Bytes answer(200, 0x6B);
  AppendSW(answer);
  dev().Script(answer);
  outLen = 0;
  ASSERT_EQ(dev().PrivateKeyDecrypt(0xEF11, longCipher.data(), 296, out, &outLen, 0), CVR_OK);
  EXPECT_EQ(outLen, 200u);
  ASSERT_EQ(dev().sent.size(), 3u);
  EXPECT_EQ(Head(dev().sent[0]), Hex("80E8000062"));
  EXPECT_EQ(Head(dev().sent[1]), Hex("80E8000180"));
  EXPECT_EQ(Head(dev().sent[2]), Hex("80E8000248"));
  EXPECT_EQ(dev().sent[2].size(), 5u + 72);
  // Refusal of the key, and 69 85 on the last block.
  dev().Script(Hex("6985"));
  EXPECT_EQ(dev().PrivateKeyDecrypt(0xEF11, cipher, 160, out, &outLen, 0), CVR_KEY_NOT_USABLE);
  dev().Script(Hex("9000"));
  dev().Script(Hex("6985"));
  EXPECT_EQ(dev().PrivateKeyDecrypt(0xEF11, cipher, 160, out, &outLen, 0), CVR_DATA_INVALID);
  // Too short to hold C1 and C3.
  dev().sent.clear();
  EXPECT_EQ(dev().PrivateKeyDecrypt(0xEF11, cipher, 50, out, &outLen, 0), CVR_INVALID_PARAMETER);
  EXPECT_TRUE(dev().sent.empty());
}

TEST_F(ExtKeyTest, SM2SignaturesShorterThan64BytesAreRefused) {
  Bytes digest(32, 0x5A);
  uint8_t sig[64];
  std::memset(sig, 0xA5, sizeof(sig));
  Bytes shortSig(32, 0x11);
  AppendSW(shortSig);
  // The card's signature command.
  dev().Script(shortSig);
  EXPECT_EQ(dev().SM2SignDigest(0xEF11, digest.data(), 32, sig), CVR_DATA_INVALID);
  // The caller's private key: reset, key, digest, then the signature.
  Bytes d(32, 0x22);
  for (int i = 0; i < 3; ++i) dev().Script(Hex("9000"));
  dev().Script(shortSig);
  EXPECT_EQ(dev().SM2SignExtKey(d.data(), 32, digest.data(), 32, sig), CVR_DATA_INVALID);
  for (uint8_t b : sig) ASSERT_EQ(b, 0xA5);
}
