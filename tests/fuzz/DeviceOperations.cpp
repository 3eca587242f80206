// The operations of the device layer that the answer fuzzer drives, each with caller arguments that
// keep to its contract and outputs of exactly the room the contract asks for. The seed maker runs the same operations
// against the simulator to record real answers.
#include "DeviceOperations.h"

#include <cstring>
#include <vector>

#include "CVCrypto/AlgID.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "FuzzInput.h"
#include "ReplaySupport.h"

using devtest::Guarded;

namespace {

// What the caller hands in: fixed, well-formed arguments.
struct CallerData {
  // Operations pass lengths into this block without checking its size. The longest is the 1020
  // bytes of the one-shot digest (p2 * 4 with p2 = 255), so a new case must stay within 1200 or
  // enlarge it.
  std::vector<uint8_t> block = std::vector<uint8_t>(1200, 0x42);
  std::vector<uint8_t> cipherBlob = std::vector<uint8_t>(sizeof(ECCCipherBlob) + 32, 0x24);
  ECCPubKeyBlob pub = {};
  CallerData() {
    // Without this the fill byte would leave a huge CipherLen. The vector has 32 bytes beyond the
    // struct, so the announced cipher text really lies inside the allocation.
    reinterpret_cast<ECCCipherBlob*>(cipherBlob.data())->CipherLen = 32;
    pub.BitLen = 256;
  }
};

// An output of exactly the capacity the caller gives, on the heap, so that the address sanitizer
// sees a write past it; fixed-size outputs sit between guard bytes instead.
struct Exact {
  // The bytes are left uninitialised. A capacity of 0 still gives a valid pointer, but to no bytes
  // at all.
  explicit Exact(size_t n) : data(new uint8_t[n]) {}
  ~Exact() { delete[] data; }
  // A copy would delete the same array a second time.
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;
  uint8_t* data;
};

#define CHECK_GUARDS(g) FUZZ_CHECK((g).Intact())
// The length is checked only after success, since a refused call may leave any value in it. The
// do-while makes the macro one statement. Callers pass a saved capacity, because len itself has
// been overwritten by then.
#define CHECK_FITS(rv, len, cap)                    \
  do {                                              \
    if ((rv) == CVR_OK) FUZZ_CHECK((len) <= (cap)); \
  } while (0)

// The cases index these tables with a literal modulus (7 here, 5 for digests, 3 for key pairs), so
// changing an entry count means changing the modulus as well.
const stdAlgID kSessionAlgs[] = {CV_ALGID_DES,           CV_ALGID_3DES_112,      CV_ALGID_3DES,         CV_ALGID_SM4,
                                 CV_ALGID_TOKEN_CIPHER3, CV_ALGID_TOKEN_CIPHER4, CV_ALGID_TOKEN_CIPHER5};
const stdAlgID kDigestAlgs[] = {CV_ALGID_MD5, CV_ALGID_SHA1, CV_ALGID_SHA256, CV_ALGID_SM3, CV_ALGID_SSL3_SHAMD5};
// Runs parallel to kDigestAlgs: the same index gives the algorithm and its output size. The last
// entry is an MD5 and a SHA-1 digest together, 16 + 20 = 36.
const DWORD kDigestLens[] = {16, 20, 32, 32, 36};
const stdAlgID kKeyPairAlgs[] = {CV_ALGID_RSA1024, CV_ALGID_RSA2048, CV_ALGID_SM2};

}  // namespace

// Most status codes are dropped on purpose: the card's answers may make any call fail, and only
// the memory and length rules must hold whatever the outcome.
void RunDeviceOperation(CDevice& dev, uint8_t op, uint8_t p1, uint8_t p2) {
  // Built on the first call and shared by later ones. It is const, so no operation can alter the
  // arguments that the next one sees.
  static const CallerData kCaller;
  const CallerData& in = kCaller;
  const BYTE* data = in.block.data();
  switch (op % kDeviceOperations) {
    case 0: {
      Guarded<CV_LABEL_BUFFER> label;
      dev.GetLabel(reinterpret_cast<char*>(label.data));
      CHECK_GUARDS(label);
      // The terminator is required whatever GetLabel returned, whereas the serial number below is
      // held to it only on success.
      FUZZ_CHECK(memchr(label.data, 0, sizeof(label.data)) != nullptr);
      break;
    }
    case 1: {
      Guarded<CV_SN_BUFFER> serial;
      if (dev.GetSN(reinterpret_cast<char*>(serial.data)) == CVR_OK)
        FUZZ_CHECK(memchr(serial.data, 0, sizeof(serial.data)) != nullptr);
      CHECK_GUARDS(serial);
      break;
    }
    case 2: {
      Guarded<CV_ATR_TEXT_BUFFER> atr;
      dev.GetATR(reinterpret_cast<char*>(atr.data));
      CHECK_GUARDS(atr);
      break;
    }
    case 3: {
      Guarded<sizeof(CV_DEVINFO)> info;
      dev.GetDevInfo(reinterpret_cast<CV_DEVINFO*>(info.data));
      CHECK_GUARDS(info);
      break;
    }
    case 4: {
      Guarded<sizeof(CV_FILEINFO)> info;
      dev.GetFileInfo(reinterpret_cast<CV_FILEINFO*>(info.data), p1 % 4);
      CHECK_GUARDS(info);
      WORD df = 0;
      dev.GetCurrentDF(&df);
      break;
    }
    case 5: {
      // The shift binds before the OR, so p1 and p2 form one 16-bit number and the capacity runs
      // from 1 to 600. For example p1 = 0x02 and p2 = 0x58 give 600, which wraps to a capacity of
      // 1.
      const DWORD cap = 1 + (p1 << 8 | p2) % 600;
      Exact buffer(cap);
      DWORD len = cap;
      const CVRV rv = dev.ReadFile(0xEF05, static_cast<WORD>(p2 * 3), buffer.data, &len,
                                   p1 & 0x80 ? CV_FILE_MODE_SM : CV_FILE_MODE_PLAIN);
      CHECK_FITS(rv, len, cap);
      break;
    }
    case 6: {
      Guarded<CV_TOKEN_INFO_LEN> info;
      dev.GetTokenInfo(info.data, 1);
      CHECK_GUARDS(info);
      break;
    }
    case 7: {
      // A p1 of 0 becomes 8, so a challenge of no bytes is never requested.
      const BYTE bLen = p1 ? p1 : 8;
      Exact challenge(bLen);
      dev.GetChallenge(challenge.data, bLen);
      break;
    }
    case 8: {
      Guarded<sizeof(CV_PININFO)> info;
      dev.GetPINInfo(reinterpret_cast<CV_PININFO*>(info.data), p1 % 2 ? CV_PIN_TYPE_USER : CV_PIN_TYPE_SO);
      CHECK_GUARDS(info);
      DWORD retry = 0;
      dev.GetUserPINRetry(&retry);
      break;
    }
    case 9: {
      DWORD c1 = 0, c2 = 0, c3 = 0, type = 0;
      dev.GetDevCaps(&c1, &c2, &c3);
      dev.GetDevType(&type);
      BYTE hi = 0, lo = 0, b6 = 0;
      dev._GetVersionNibbles(&hi, &lo);
      dev._GetByte06(&b6);
      break;
    }
    case 10: {
      // The top bit of p1 picks the mode and with it the kind of capacity: multiples of 8 from 8
      // to 128 for CV_FILE_MODE_SM, any size from 1 to 256 for plain reads. The other seven bits
      // are the offset.
      const DWORD cap = p1 & 0x80 ? 8 * (1 + p2 % 16) : 1 + p2;
      Exact buffer(cap);
      DWORD len = cap;
      const CVRV rv = dev._ReadBinary(p1 & 0x80 ? CV_FILE_MODE_SM : CV_FILE_MODE_PLAIN, p1 & 0x7F, buffer.data, &len);
      CHECK_FITS(rv, len, cap);
      break;
    }
    case 11: {
      BYTE* blob = nullptr;
      DWORD len = 0;
      // On success the device hands over a buffer that must go back through FreeBuffer. On failure
      // nothing is freed here.
      if (dev.GenKeyPair(kKeyPairAlgs[p1 % 3], 0xEF21, 0xEF11, &blob, &len) == CVR_OK) {
        FUZZ_CHECK(blob != nullptr && len <= 266u);
        dev.FreeBuffer(blob);
      }
      break;
    }
    case 12: {
      Guarded<266> blob;
      DWORD len = 0;
      const CVRV rv = dev.ReadPublicKey(0xEF21, blob.data, &len);
      CHECK_GUARDS(blob);
      CHECK_FITS(rv, len, 266u);
      break;
    }
    case 13: {
      Guarded<256> out;
      const DWORD inLen = p1 % 2 ? 256 : 128;
      DWORD len = 256;
      const CVRV rv = dev.RSAPrivateOp(0xEF11, data, inLen, out.data, &len);
      CHECK_GUARDS(out);
      CHECK_FITS(rv, len, 256u);
      break;
    }
    case 14: {
      // The output holds the input's length; the length is written back, not read.
      const DWORD inLen = p2 % 3 == 0 ? 128 : p2 % 3 == 1 ? 256 : 97 + p2 % 250;
      // A remainder of 2 gives lengths other than 128 and 256: p2 = 5 makes 97 + 5 = 102.
      Exact plain(inLen);
      DWORD len = 0;
      const CVRV rv = dev.PrivateKeyDecrypt(0xEF11, data, inLen, plain.data, &len, p1 & 2);
      CHECK_FITS(rv, len, inLen);
      break;
    }
    case 15: {
      WORD id = 0;
      dev.ImportSessionKey(p2 % 2 ? 0xEF31 : 0, kSessionAlgs[p1 % 7], data, 8 * (1 + p2 % 4), &id);
      // Runs even when the import failed. The id may then still be 0, so destroying a key that was
      // never made is exercised too.
      dev.DestroySessionKey(id);
      break;
    }
    case 16: {
      const DWORD inLen = 8 * (1 + p2 % 64);
      // Either exactly the input's length or 512, the longest input possible here, so the output
      // is never shorter than the input.
      DWORD len = p1 % 2 ? inLen : 512;
      const DWORD cap = len;
      Exact out(cap);
      dev.EncryptInit(1, p1 % 3, data, 16);
      const CVRV rv =
          p1 & 4 ? dev.DecryptUpdate(data, inLen, out.data, &len) : dev.EncryptUpdate(data, inLen, out.data, &len);
      CHECK_FITS(rv, len, cap);
      break;
    }
    case 17: {
      const DWORD inLen = p2 % 256;
      // From 1 to 511 and independent of the input's length, so the final step also meets outputs
      // too small for its result.
      DWORD len = 1 + p1 * 2;
      const DWORD cap = len;
      Exact out(cap);
      dev.DecryptInit(1, p1 % 3, data, 8);
      const CVRV rv =
          p1 & 1 ? dev.DecryptFinal(data, inLen, out.data, &len) : dev.EncryptFinal(data, inLen, out.data, &len);
      CHECK_FITS(rv, len, cap);
      break;
    }
    case 18: {
      DWORD len = 1 + p1 * 2;
      const DWORD cap = len;
      Exact out(cap);
      // Bit 1 of p2 switches pointer and length together: data with 16, or null with 0.
      const CVRV rv = dev.SymCryptOneShot(1, p2 % 2, p2 & 2 ? data : nullptr, p2 & 2 ? 16 : 0, data, 8 * (1 + p2 % 32),
                                          out.data, &len);
      CHECK_FITS(rv, len, cap);
      break;
    }
    case 19: {
      DWORD len = 1 + p1;
      const DWORD cap = len;
      Exact out(cap);
      const CVRV rv = dev.SymUpdatePiece(data, 8 * (p2 % 32), out.data, &len);
      CHECK_FITS(rv, len, cap);
      break;
    }
    case 20: {
      // The output holds the digest length.
      Exact digest(kDigestLens[p1 % 5]);
      dev.DigestInit(kDigestAlgs[p1 % 5]);
      dev.DigestUpdate(data, 1 + p2);
      // DigestFinal is not told the capacity, as len starts at 0, so the buffer must match the
      // algorithm. The one-shot Digest in the next case passes the capacity in len.
      DWORD len = 0;
      const CVRV rv = dev.DigestFinal(data, p2 % 128, digest.data, &len);
      CHECK_FITS(rv, len, kDigestLens[p1 % 5]);
      break;
    }
    case 21: {
      Exact digest(kDigestLens[p1 % 5]);
      DWORD len = kDigestLens[p1 % 5];
      const CVRV rv = dev.Digest(kDigestAlgs[p1 % 5], data, p2 * 4, digest.data, &len);
      CHECK_FITS(rv, len, kDigestLens[p1 % 5]);
      break;
    }
    case 22: {
      const DWORD need = p1 % 2 ? 1172 : 596;
      // An even p2 offers one byte less than needed, 595 instead of 596 for a 1024-bit key, to try
      // the edge of the size check.
      DWORD len = p2 % 2 ? need : need - 1;
      const DWORD given = len;
      Exact pair(given);
      const CVRV rv = dev.GenRSAKeyPairExport(p1 % 2 ? 2048 : 1024, pair.data, &len);
      CHECK_FITS(rv, len, given);
      DWORD value = 0;
      dev.GetCardValue(&value);
      break;
    }
    case 23: {
      Guarded<64> sig;
      dev.SM2SignDigest(0xEF11, data, 32, sig.data);
      // Checked after each of the two calls, so a broken guard points to the one that caused it.
      CHECK_GUARDS(sig);
      dev.SM2SignExtKey(data, 32, data, 32, sig.data);
      CHECK_GUARDS(sig);
      break;
    }
    case 24: {
      // From 1 to 160, which falls on both sides of the 32 cipher bytes that the blob announces.
      DWORD len = 1 + p1 % 160;
      const DWORD cap = len;
      Exact plain(cap);
      const CVRV rv =
          dev.SM2Decrypt(0xEF11, reinterpret_cast<const ECCCipherBlob*>(in.cipherBlob.data()), plain.data, &len);
      CHECK_FITS(rv, len, cap);
      break;
    }
    case 25: {
      DWORD len = 1 + p1 % 160;
      const DWORD cap = len;
      Exact plain(cap);
      const CVRV rv = dev.SM2DecryptExtKey(data, 32, data, 64, data, 1 + p2 % 128, data, 32, plain.data, &len);
      CHECK_FITS(rv, len, cap);
      break;
    }
    case 26: {
      // From 1 to 300. p1 alone reaches 256, and the p2 term extends the range past that.
      DWORD len = 1 + p1 + p2 % 45;
      const DWORD cap = len;
      Exact cipher(cap);
      const CVRV rv = dev.SM2EncryptExtKey(&in.pub, data, 1 + p2 % 128, cipher.data, &len);
      CHECK_FITS(rv, len, cap);
      break;
    }
    case 27: {
      Guarded<256> wrapped;
      DWORD keyLen = 0;
      WORD id = 0;
      std::vector<uint8_t> tlv(260, 0x11);
      static const uint8_t kLengths[] = {0x00, 0x80, 0x20, 0x40};
      // Only the second byte varies, the rest stays 0x11. The vector is rebuilt on each run
      // because this line changes it.
      tlv[1] = kLengths[p2 % 4];
      dev.ImportRSAPubKey(kSessionAlgs[p1 % 7], tlv.data(), wrapped.data, &keyLen, &id);
      CHECK_GUARDS(wrapped);
      break;
    }
    case 28: {
      // The output holds the input's length, and the two SM2 points and hash besides.
      const DWORD inLen = p2 % 2 ? 256 : 128 + p2 % 3;
      // For example p2 = 2 gives an input of 130 bytes and an output of 226.
      Exact out(inLen + 96);
      DWORD len = 0;
      const CVRV rv = dev.PublicKeyEncrypt(0xEF21, data, inLen, out.data, &len, p1 & 1);
      CHECK_FITS(rv, len, inLen + 96);
      break;
    }
    case 29: {
      DWORD len = 1 + p1;
      const DWORD cap = len;
      Exact out(cap);
      const DWORD keyLen = p2 % 2 ? 264 : 136;
      const DWORD dataLen = p2 % 2 ? 256 : 128;
      const CVRV rv = dev.RSAPublicOpExtKey(data, keyLen, data, dataLen, out.data, &len);
      CHECK_FITS(rv, len, cap);
      // Takes its capacity by value and reuses the same output, so 1 + p1 is spelled out again:
      // len may have been changed by the first call.
      dev.RSAPublicOpExtKey2(data, keyLen, data, dataLen, out.data, 1 + p1);
      break;
    }
    case 30: {
      Exact out(1 + p1);
      // Key and data lengths both follow the parity of p2, so they change as a pair: 914 with 256,
      // or 466 with 128.
      dev.RSAPrivateOpExtKey(data, p2 % 2 ? 914 : 466, data, p2 % 2 ? 256 : 128, out.data, 1 + p1);
      break;
    }
    case 31: {
      dev.VerifyWithExtPubKey(data, p2 % 2 ? 264 : 136, data, p1 % 64, data, p2 % 2 ? 256 : 128);
      // A p2 divisible by 3 gives a 64-byte signature here. With p2 = 6 the call above uses 128
      // bytes and this one 64.
      dev.VerifyWithStoredPubKey(0xEF21, data, p1 % 64, data, p2 % 3 == 0 ? 64 : (p2 % 2 ? 256 : 128));
      dev.AsymOpOneShot(p1 & 1, kKeyPairAlgs[p2 % 3], 0xEF11, data, 1 + p1 % 128);
      break;
    }
    case 32: {
      dev.VerifyPIN("12345678", p1 % 2);
      dev.ChangePIN("12345678", "87654321", p1 % 2);
      dev.UnblockPIN("12345678", "87654321");
      dev.GetCachedLogin();
      break;
    }
    case 33: {
      // The two parameters together reach every 16-bit file id, including ones the card does not
      // have.
      dev.SelectFile(static_cast<WORD>(p1 << 8 | p2));
      dev.DeleteFile(0xEF05);
      dev.CreateContainerFiles(p1 % 7, p2 % 2);
      dev.DeleteContainerFiles(p1 % 6);
      break;
    }
    case 34: {
      dev.CreateApp(FID_SAFEAPP, 0x4000, 0, 0, "12345678", p1 % 16, "87654321", p2 % 16);
      dev.CreateAppFiles("12345678", p1 % 16, "87654321", p2 % 16);
      dev.CreateDefaultApp(p1 % 3, 0xEF05, 64);
      break;
    }
    case 35: {
      dev.WriteFile(0xEF05, p2, data, 1 + p1 * 3, p1 & 0x80 ? CV_FILE_MODE_SM : CV_FILE_MODE_PLAIN);
      dev.SetLabel("fuzzed label");
      std::vector<uint8_t> info(CV_TOKEN_INFO_LEN, 0x33);
      dev.SetTokenInfo(info.data(), p2 % 2);
      break;
    }
    case 36: {
      dev.WriteKeyEncrypted(p1 % 2 ? CV_ALGID_DES : CV_ALGID_3DES, data, 16);
      dev.WriteKeyPlain(data, 1 + p2 % 64);
      dev.ExternalAuthRaw(data, 1 + p2 % 64);
      dev.ClearSecurityState();
      break;
    }
    case 37: {
      dev.CreateBinaryFile(0xEF05, 1 + p1 * 4);
      dev.CreateBinaryFile2(0xEF06, 1 + p2 * 4);
      dev.DeleteEF(0xEF05);
      dev.DeleteDF(FID_SAFEAPP);
      dev.DeleteCurrentDF();
      break;
    }
    case 38: {
      // READ BINARY from offset 0 with p2 as the expected length, where a short-form 0 asks for
      // 256 bytes.
      const BYTE apdu[] = {0x00, 0xB0, 0x00, 0x00, p2};
      // The added 1 lets the capacity reach the maximum itself as well as 0. The high half of p2
      // feeds both the capacity and the expected length: p1 = 0x01 and p2 = 0x20 ask for 32 bytes
      // with 18 before the modulo.
      const DWORD cap = (p1 << 4 | p2 >> 4) % (CV_APDU_ANSWER_MAX + 1);
      Exact answer(cap);
      DWORD len = cap;
      // With no capacity the call gets a null pointer, the form of a caller who wants no answer
      // data.
      const CVRV rv = dev.SendAPDU(apdu, sizeof(apdu), cap ? answer.data : nullptr, &len);
      CHECK_FITS(rv, len, cap);
      break;
    }
    // Reached only by remainder 39, as the cases above cover 0 to 38. A new operation needs its
    // own case and a larger kDeviceOperations.
    default: {
      Guarded<CV_MAX_DEV_NAME> name;
      dev.GetName(reinterpret_cast<char*>(name.data));
      CHECK_GUARDS(name);
      DWORD slot = 0;
      dev.GetSlotID(&slot);
      break;
    }
  }
}
