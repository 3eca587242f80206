// Random card answers for the PIN, secure-messaging, key, cipher, digest and SM2 commands: truncated,
// overlong, empty and odd answers with the status words these commands give meaning to. Every output
// must stay inside the caller's buffer (guard bytes around it; the sanitizer build checks the rest).
#include <gtest/gtest.h>

#include <random>

#include "CVCrypto/AlgID.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "ReplaySupport.h"
#include "TestDevice.h"

using devtest::Bytes;
using devtest::Guarded;
using devtest::TestDevice;

namespace {

Bytes RandomAnswer(std::mt19937& rng) {
  // 0x9000 is listed four times among the eleven entries so that more answers get past the status
  // check and reach the code that parses them.
  static const uint16_t kStatus[] = {0x9000, 0x9000, 0x9000, 0x6110, 0x6C08, 0x6985,
                                     0x6A86, 0x6983, 0x63C2, 0x6D00, 0x9000};
  // Many lengths come in pairs four bytes apart, such as 8 and 12, 128 and 132 or 256 and 260: a
  // block of data with and without a 4-byte MAC.
  static const size_t kAnswerLengths[] = {0,  1,   2,   3,   4,   8,   12,  20,  32,  36,  64,
                                          68, 100, 128, 132, 200, 256, 260, 300, 600, 1100};
  // The callback draws from the same generator by reference, so the whole run remains one
  // reproducible sequence.
  return devtest::RandomAnswer(rng, kAnswerLengths, kStatus, [&rng](Bytes& answer) {
    // A leading tag and length byte the key parsers look at, now and then.
    if (answer.size() >= 2 && rng() % 3 == 0) {
      static const uint8_t kLengths[] = {0x00, 0x20, 0x80, 0x40};
      answer[0] = 'n';
      answer[1] = kLengths[rng() % 4];
    }
  });
}

}  // namespace

TEST(DeviceReplayKeys, RandomAnswersStayInsideTheCallersBuffers) {
  // The fixed seed makes a failing round repeat exactly. Any added or removed draw shifts the
  // answers of all the rounds after it.
  std::mt19937 rng(20261227);
  TestDevice dev;
  ASSERT_EQ(dev.Open("replay reader", 1), CVR_OK);
  const Bytes block(256, 0x42);
  ECCPubKeyBlob pub = {};
  pub.BitLen = 256;
  // The blob is a header with 32 bytes of cipher text behind it. CipherLen has to match that extra
  // space, because the device code is handed only a pointer.
  std::vector<uint8_t> cipherBlob(sizeof(ECCCipherBlob) + 32, 0x24);
  reinterpret_cast<ECCCipherBlob*>(cipherBlob.data())->CipherLen = 32;
  // Each of the 16 operations gets 75 rounds. A failed assertion prints the round, and its
  // remainder modulo 16 names the case.
  for (int round = 0; round < 1200; ++round) {
    // The answers are queued before the operation runs; one that needs several commands takes them
    // in order.
    for (int i = 0; i < 12; ++i) dev.Script(RandomAnswer(rng));
    const int op = round % 16;
    switch (op) {
      case 0: {
        Guarded<8> challenge;
        dev.GetChallenge(challenge.data, 8);
        ASSERT_TRUE(challenge.Intact()) << round;
        Guarded<sizeof(CV_PININFO)> info;
        dev.GetPINInfo(reinterpret_cast<CV_PININFO*>(info.data), CV_PIN_TYPE_USER);
        ASSERT_TRUE(info.Intact()) << round;
        break;
      }
      case 1: {
        Guarded<128> buffer;
        // The requested length is a multiple of 8 from 8 to 128, so it never exceeds the guarded
        // buffer.
        DWORD len = 8 * (1 + rng() % 16);
        const CVRV rv = dev._ReadBinary(CV_FILE_MODE_SM, 0, buffer.data, &len);
        ASSERT_TRUE(buffer.Intact()) << round;
        if (rv == CVR_OK) {
          ASSERT_LE(len, 128u);
        }
        break;
      }
      case 2: {
        BYTE* blob = nullptr;
        DWORD len = 0;
        // On success the device hands over a buffer that the caller must release with FreeBuffer;
        // on failure there is nothing to check here.
        if (dev.GenKeyPair(CV_ALGID_RSA2048, 0xEF21, 0xEF11, &blob, &len) == CVR_OK) {
          ASSERT_LE(len, 266u);
          dev.FreeBuffer(blob);
        }
        break;
      }
      case 3: {
        Guarded<266> blob;
        DWORD len = 0;
        dev.ReadPublicKey(0xEF21, blob.data, &len);
        ASSERT_TRUE(blob.Intact()) << round;
        break;
      }
      case 4: {
        Guarded<256> out;
        DWORD len = 256;
        dev.RSAPrivateOp(0xEF11, block.data(), 256, out.data, &len);
        ASSERT_TRUE(out.Intact()) << round;
        Guarded<128> plain;
        dev.PrivateKeyDecrypt(0xEF11, block.data(), 128, plain.data, &len, rng() % 2);
        ASSERT_TRUE(plain.Intact()) << round;
        break;
      }
      case 5: {
        WORD id = 0;
        // The result is ignored on purpose of the loop: the update has to stay within bounds
        // whether or not the import succeeded.
        dev.ImportSessionKey(0, CV_ALGID_SM4, block.data(), 16, &id);
        Guarded<64> out;
        DWORD len = 64;
        dev.EncryptUpdate(block.data(), 64, out.data, &len);
        ASSERT_TRUE(out.Intact()) << round;
        break;
      }
      case 6: {
        Guarded<32> out;
        DWORD len = 32;
        dev.EncryptFinal(block.data(), 32, out.data, &len);
        ASSERT_TRUE(out.Intact()) << round;
        // The length is both input and output, so it is set again before the buffer is reused.
        len = 32;
        dev.SymCryptOneShot(1, 1, nullptr, 0, block.data(), 32, out.data, &len);
        ASSERT_TRUE(out.Intact()) << round;
        break;
      }
      case 7: {
        // The guarded sizes are the exact digest lengths, 20 bytes for SHA-1 and 32 for SM3, so
        // one byte too many hits a guard.
        Guarded<20> digest;
        dev.DigestInit(CV_ALGID_SHA1);
        DWORD len = 0;
        dev.DigestFinal(block.data(), 10, digest.data, &len);
        ASSERT_TRUE(digest.Intact()) << round;
        Guarded<32> sm3;
        dev.Digest(CV_ALGID_SM3, block.data(), 200, sm3.data, &len);
        ASSERT_TRUE(sm3.Intact()) << round;
        break;
      }
      case 8: {
        Guarded<596> pair;
        DWORD len = 596;
        dev.GenRSAKeyPairExport(1024, pair.data, &len);
        ASSERT_TRUE(pair.Intact()) << round;
        DWORD value = 0;
        dev.GetCardValue(&value);
        break;
      }
      case 9: {
        // An SM2 signature is two 32-byte numbers, which fill the buffer exactly.
        Guarded<64> sig;
        dev.SM2SignDigest(0xEF11, block.data(), 32, sig.data);
        ASSERT_TRUE(sig.Intact()) << round;
        dev.SM2SignExtKey(block.data(), 32, block.data(), 32, sig.data);
        ASSERT_TRUE(sig.Intact()) << round;
        break;
      }
      case 10: {
        Guarded<32> plain;
        DWORD len = 32;
        dev.SM2Decrypt(0xEF11, reinterpret_cast<ECCCipherBlob*>(cipherBlob.data()), plain.data, &len);
        ASSERT_TRUE(plain.Intact()) << round;
        // The first call may have changed the length, so the full capacity is stated again.
        len = 32;
        dev.SM2DecryptExtKey(block.data(), 32, block.data(), 64, block.data(), 32, block.data(), 32, plain.data, &len);
        ASSERT_TRUE(plain.Intact()) << round;
        break;
      }
      case 11: {
        Guarded<200> cipher;
        DWORD len = 200;
        dev.SM2EncryptExtKey(&pub, block.data(), 32, cipher.data, &len);
        ASSERT_TRUE(cipher.Intact()) << round;
        break;
      }
      case 12: {
        Guarded<256> wrapped;
        DWORD keyLen = 0;
        WORD id = 0;
        Bytes tlv(260, 0x11);
        // The second byte switches between two of the length values that RandomAnswer also plants,
        // so both forms of the key header are parsed.
        tlv[1] = static_cast<uint8_t>(rng() % 2 ? 0x00 : 0x80);
        dev.ImportRSAPubKey(CV_ALGID_SM4, tlv.data(), wrapped.data, &keyLen, &id);
        ASSERT_TRUE(wrapped.Intact()) << round;
        break;
      }
      case 13: {
        Guarded<128> out;
        DWORD len = 0;
        dev.PublicKeyEncrypt(0xEF21, block.data(), 128, out.data, &len, 1);
        ASSERT_TRUE(out.Intact()) << round;
        Guarded<256> sm2;
        dev.PublicKeyEncrypt(0xEF21, block.data(), 128, sm2.data, &len, 0);
        ASSERT_TRUE(sm2.Intact()) << round;
        break;
      }
      case 14: {
        Guarded<128> out;
        DWORD len = 128;
        dev.RSAPublicOpExtKey(block.data(), 136, block.data(), 128, out.data, &len);
        ASSERT_TRUE(out.Intact()) << round;
        // This call takes the output length by value, so it cannot report a shorter result.
        dev.RSAPrivateOpExtKey(block.data(), 200, block.data(), 128, out.data, 128);
        ASSERT_TRUE(out.Intact()) << round;
        // There is no output buffer to guard here; the call is made for the sanitizer build.
        dev.VerifyWithExtPubKey(block.data(), 136, block.data(), 117, block.data(), 128);
        break;
      }
      // Only remainder 15 arrives here. The PIN commands return no data to the caller, and the
      // random type exercises both roles.
      default: {
        dev.VerifyPIN("12345678", rng() % 2);
        dev.ChangePIN("12345678", "87654321", rng() % 2);
        dev.UnblockPIN("12345678", "87654321");
        break;
      }
    }
    // Operations use different numbers of answers. Without this the leftovers would be read by the
    // next round ahead of its own.
    dev.ClearScript();
  }
}
