// The provider parameters of a container on a simulated card and of a verification context
// without a device: the algorithm lists byte for byte, the enumeration cursors, short and missing
// buffers, the container names with their terminating zero, and user PINs handed over as
// parameters while tries are left and once blocked.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TokenTestSupport.h"
#include "ZUZudaRudiri/Container/CContainerNoDevice.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Least significant byte first: 0x2400 becomes 00 24 00 00. Every integer in the expected records
// goes through here, so the comparison does not depend on the byte order of the machine running
// the test.
void PutU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The name is padded with zeros to exactly `field` bytes. It must not be longer than the field:
// `field - n` is unsigned and would wrap to a huge count. The longest one used, "Data Security
// Standard (3DES-112)", takes 33 of its 40 bytes.
void PutName(Bytes& b, const char* s, size_t field) {
  const size_t n = std::strlen(s);
  b.insert(b.end(), s, s + n);
  b.insert(b.end(), field - n, 0);
}

// The records as CryptoAPI lays them out, from the published table values.
Bytes EnumAlgs(uint32_t alg, uint32_t bits, uint32_t nameLen, const char* name) {
  // Three integers and a 20-byte name make 32 bytes. nameLen counts the terminating zero, so
  // "RSA_SIGN" with its 8 characters goes with 9.
  Bytes b;
  PutU32(b, alg);
  PutU32(b, bits);
  PutU32(b, nameLen);
  PutName(b, name, 20);
  return b;
}
Bytes EnumAlgsEx(uint32_t alg, uint32_t def, uint32_t min, uint32_t max, uint32_t nameLen, const char* name,
                 uint32_t longLen, const char* longName) {
  // Six integers, a 20-byte name, one more integer and a 40-byte name make 88 bytes. The fifth
  // integer is the protocol mask, 0 in each record expected here.
  Bytes b;
  for (uint32_t v : {alg, def, min, max, 0u, nameLen}) PutU32(b, v);
  PutName(b, name, 20);
  PutU32(b, longLen);
  PutName(b, longName, 40);
  return b;
}

// Each test gets a fresh token on its own simulated card. Containers obtained through Make and
// Open are collected in `opened`, so a test never closes them itself, and TearDown still can when
// an ASSERT has left the test early.
class ProvParam : public ::testing::Test {
 protected:
  void SetUp() override {
    // The serial is forgotten before the test as well as after it, so a run that broke off earlier
    // cannot pass its state on to this one. The device cache is prepared before the token is made.
    tokentest::ForgetSerial(tokentest::kSerial);
    tokentest::PrepareDevCache(tokentest::kSerial);
    token = tokentest::MakeToken(card);
  }
  void TearDown() override {
    // Containers hold a reference on their token: closed first, the token goes with its release.
    for (IContainer* c : opened) token->CloseContainer(c);
    token->Release();
    tokentest::ForgetSerial(tokentest::kSerial);
  }
  // A failure is recorded without stopping the test, and the result is then whatever
  // CreateContainer left in p, which starts as null.
  IContainer* Make(const char* name) {
    DWORD flags = CV_CRYPT_NEWKEYSET;
    IContainer* p = nullptr;
    EXPECT_EQ(CVR_OK, token->CreateContainer(name, &flags, &p));
    if (p) opened.push_back(p);
    return p;
  }
  // `flags` is a copy, so what OpenContainer may write through the pointer does not reach the
  // caller.
  IContainer* Open(const char* name, DWORD flags = 0) {
    IContainer* p = nullptr;
    EXPECT_EQ(CVR_OK, token->OpenContainer(name, &flags, &p));
    if (p) opened.push_back(p);
    return p;
  }
  // One call with a buffer of `cap` bytes (a negative cap: no buffer); the answer's bytes.
  static Bytes Get(IContainer* c, DWORD param, int cap, DWORD flags, CVRV* pRv, DWORD* pLen) {
    // The fill value 0xEE makes bytes the provider counts in its length but never writes show up
    // in a comparison, where a zero fill could pass for padding.
    Bytes buf(cap > 0 ? cap : 0, 0xEE);
    DWORD len = cap > 0 ? static_cast<DWORD>(cap) : 0;
    *pRv = c->GetProvParam(param, cap >= 0 ? buf.data() : nullptr, &len, flags);
    *pLen = len;
    // A failed call and a size query both give an empty result. What they report is in *pRv and
    // *pLen, which are set before this return.
    if (*pRv != CVR_OK || cap < 0) return {};
    buf.resize(len);
    return buf;
  }
  // Built from the whole range, so the terminating zero stays in the string and the tests can
  // check for it.
  static std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

  tokentest::Card card;
  CToken* token = nullptr;
  // Borrowed pointers, given back through CloseContainer in TearDown.
  std::vector<IContainer*> opened;
};

TEST_F(ProvParam, AlgorithmListsByteForByte) {
  IContainer* c = Make("algs");
  // The order matters as well as the bytes, since answer i is compared with entry i. RSA appears
  // once per key size here, four records in all.
  const Bytes algs[] = {
      EnumAlgs(0x2400, 2048, 9, "RSA_SIGN"),    EnumAlgs(0xA400, 2048, 9, "RSA_KEYX"),
      EnumAlgs(0x2400, 1024, 9, "RSA_SIGN"),    EnumAlgs(0xA400, 1024, 9, "RSA_KEYX"),
      EnumAlgs(0x6601, 56, 4, "DES"),           EnumAlgs(0x6609, 112, 9, "3DES-112"),
      EnumAlgs(0x6603, 168, 5, "3DES"),         EnumAlgs(0x8003, 128, 4, "MD5"),
      EnumAlgs(0x8004, 160, 6, "SHA-1"),        EnumAlgs(0x800C, 256, 8, "SHA_256"),
      EnumAlgs(0x8008, 288, 12, "SSL3 SHAMD5"),
  };
  // One record per algorithm, with the key sizes as a range: the four RSA records above become
  // two, so 11 entries shrink to 9. The short name of 0x800C is spelled "SHA-256" here and
  // "SHA_256" in the plain list.
  const Bytes algsEx[] = {
      EnumAlgsEx(0xA400, 1024, 1024, 2048, 9, "RSA_KEYX", 17, "RSA Key Exchange"),
      EnumAlgsEx(0x2400, 1024, 1024, 2048, 9, "RSA_SIGN", 14, "RSA Signature"),
      EnumAlgsEx(0x6601, 56, 56, 56, 4, "DES", 29, "Data Security Standard (DES)"),
      EnumAlgsEx(0x6609, 112, 112, 112, 9, "3DES-112", 34, "Data Security Standard (3DES-112)"),
      EnumAlgsEx(0x6603, 168, 168, 168, 5, "3DES", 30, "Data Security Standard (3DES)"),
      EnumAlgsEx(0x8003, 128, 128, 128, 4, "MD5", 28, "Secure Hash Algorithm (MD5)"),
      EnumAlgsEx(0x8004, 160, 160, 160, 6, "SHA-1", 30, "Secure Hash Algorithm (SHA-1)"),
      EnumAlgsEx(0x800C, 256, 256, 256, 8, "SHA-256", 32, "Secure Hash Algorithm (SHA-256)"),
      EnumAlgsEx(0x8008, 288, 288, 288, 12, "SSL3 SHAMD5", 12, "SSL3 SHAMD5"),
  };
  // The counts given below must equal the lengths of the two arrays, because the pointer carries
  // no length.
  struct List {
    DWORD param;
    const Bytes* entries;
    size_t count;
  };
  for (const List& l : {List{PP_ENUMALGS, algs, 11}, List{PP_ENUMALGS_EX, algsEx, 9}}) {
    SCOPED_TRACE(l.param);
    // All records of a list have the same size, 32 or 88 bytes, so the first one gives the buffer
    // size for every call.
    const int size = static_cast<int>(l.entries[0].size());
    CVRV rv = 0;
    DWORD len = 0;
    // Two rounds: CRYPT_FIRST starts again after the end.
    for (int round = 0; round < 2; ++round) {
      // One step more than there are entries: the call with i == count has to report the end of
      // the list with length 0.
      for (size_t i = 0; i <= l.count; ++i) {
        const Bytes got = Get(c, l.param, size, i == 0 ? CRYPT_FIRST : 0, &rv, &len);
        if (i == l.count) {
          EXPECT_EQ(ERROR_NO_MORE_ITEMS, rv);
          EXPECT_EQ(0u, len);
        } else {
          ASSERT_EQ(CVR_OK, rv) << i;
          EXPECT_EQ(l.entries[i], got) << i;
        }
      }
    }
    // A short buffer and a size query leave the cursor where it is.
    Get(c, l.param, size, CRYPT_FIRST, &rv, &len);
    // CRYPT_FIRST has just delivered entry 0, so the cursor stands on entry 1. 16 bytes are too
    // few for either record size, and the needed size comes back with the error.
    Get(c, l.param, 16, 0, &rv, &len);
    EXPECT_EQ(ERROR_MORE_DATA, rv);
    EXPECT_EQ(static_cast<DWORD>(size), len);
    Get(c, l.param, -1, 0, &rv, &len);
    EXPECT_EQ(CVR_OK, rv);
    EXPECT_EQ(static_cast<DWORD>(size), len);
    // Still entry 1, after a short buffer and a size query. The buffer is 10 bytes too long on
    // purpose: the returned length must be the record's, and Get cuts the result to it.
    EXPECT_EQ(l.entries[1], Get(c, l.param, size + 10, 0, &rv, &len));
    EXPECT_EQ(static_cast<DWORD>(size), len);
  }
}

TEST_F(ProvParam, ConstantsSizesAndRefusals) {
  IContainer* c = Make("consts");
  const Bytes name(std::begin("Calvorin Base CSP V1.0"), std::end("Calvorin Base CSP V1.0"));
  auto u32 = [](uint32_t v) {
    Bytes b;
    PutU32(b, v);
    return b;
  };
  // One call and its expected outcome. An empty `answer` means that only the return code and the
  // length are checked.
  struct Case {
    DWORD param;
    int cap;  // -1: no buffer
    DWORD flags;
    CVRV rv;
    DWORD len;
    Bytes answer;
  };
  // The name has 22 characters and a zero, hence 23 whether it is delivered, only measured or
  // refused for space. PP_KEYSPEC answers 3, AT_KEYEXCHANGE | AT_SIGNATURE. PP_USE_HARDWARE_RNG is
  // a question without data: it succeeds only with no buffer and flags 0. For a parameter that
  // cannot be read the length goes in as 4 and must come back as 0.
  const Case cases[] = {
      {PP_NAME, 64, 0, CVR_OK, 23, name},
      {PP_NAME, -1, 0, CVR_OK, 23, {}},
      {PP_NAME, 10, 0, ERROR_MORE_DATA, 23, {}},
      {PP_IMPTYPE, 4, 0, CVR_OK, 4, u32(9)},
      {PP_VERSION, 4, 0, CVR_OK, 4, u32(0x200)},
      {PP_PROVTYPE, 4, 0, CVR_OK, 4, u32(1)},
      {PP_KEYSTORAGE, 4, 0, CVR_OK, 4, u32(0)},
      {PP_SIG_KEYSIZE_INC, 4, 0, CVR_OK, 4, u32(1024)},
      {PP_KEYX_KEYSIZE_INC, 4, 0, CVR_OK, 4, u32(1024)},
      {PP_KEYSPEC, 4, 0, CVR_OK, 4, u32(3)},
      {PP_KEYSPEC, 3, 0, ERROR_MORE_DATA, 4, {}},
      {PP_USE_HARDWARE_RNG, -1, 0, CVR_OK, 0, {}},
      {PP_USE_HARDWARE_RNG, 4, 0, ERROR_INVALID_PARAMETER, 0, {}},
      {PP_USE_HARDWARE_RNG, -1, 1, ERROR_INVALID_PARAMETER, 0, {}},
      {0, 4, 0, NTE_BAD_TYPE, 0, {}},
      {40, 4, 0, NTE_BAD_TYPE, 0, {}},
      {7, 4, 0, NTE_BAD_TYPE, 0, {}},
      {PP_KEYEXCHANGE_PIN, 4, 0, NTE_BAD_TYPE, 0, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.param) + " cap " + std::to_string(k.cap));
    CVRV rv = 0;
    DWORD len = 0;
    const Bytes got = Get(c, k.param, k.cap, k.flags, &rv, &len);
    EXPECT_EQ(k.rv, rv);
    EXPECT_EQ(k.len, len);
    if (!k.answer.empty()) {
      EXPECT_EQ(k.answer, got);
    }
  }
  // Called directly because Get always supplies a length variable.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, c->GetProvParam(PP_NAME, nullptr, nullptr, 0));
}

TEST_F(ProvParam, ContainerNamesWithTheirTerminatingZero) {
  // 64 characters fill the name field of the record completely and leave no room in it for a zero.
  const std::string longName(64, 'N');
  Make("ABC");
  Make(longName.c_str());
  // Opening finds "ABC" by its first two letters. The answers below must be the stored name, not
  // the text it was opened with.
  IContainer* byPrefix = Open("AB");
  CVRV rv = 0;
  DWORD len = 0;
  for (DWORD param : {PP_CONTAINER, PP_UNIQUE_CONTAINER}) {
    EXPECT_EQ(Bytes({'A', 'B', 'C', 0}), Get(byPrefix, param, 65, 0, &rv, &len));
    EXPECT_EQ(4u, len);
  }
  // A name that fills its field is answered with a zero of its own, not with the record's next
  // bytes.
  IContainer* full = Open(longName.c_str());
  // 64 characters and the added zero make 65. The next call offers 64 and must be refused,
  // although the characters alone would fit.
  Bytes got = Get(full, PP_CONTAINER, 100, 0, &rv, &len);
  ASSERT_EQ(65u, len);
  EXPECT_EQ(longName + '\0', Text(got));
  Get(full, PP_CONTAINER, 64, 0, &rv, &len);
  EXPECT_EQ(ERROR_MORE_DATA, rv);
  EXPECT_EQ(65u, len);
  // A verification context on the token has no record: the empty name.
  IContainer* verify = Open(nullptr, CV_CRYPT_VERIFYCONTEXT);
  EXPECT_EQ(Bytes{0}, Get(verify, PP_CONTAINER, 65, 0, &rv, &len));

  // The enumeration is empty until CRYPT_FIRST takes its snapshot.
  Get(verify, PP_ENUMCONTAINERS, 65, 0, &rv, &len);
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, rv);
  EXPECT_EQ(0u, len);
  // A size query with CRYPT_FIRST takes the snapshot but consumes no name: the next call, with
  // flags 0, still stands on "ABC" and asks for 4 bytes.
  Get(verify, PP_ENUMCONTAINERS, -1, CRYPT_FIRST, &rv, &len);
  EXPECT_EQ(CVR_OK, rv);
  EXPECT_EQ(65u, len) << "the size asked for is the longest name's";
  // CRYPT_FIRST is the flags value 1 exactly: with other bits it continues.
  Get(verify, PP_ENUMCONTAINERS, 3, 0, &rv, &len);
  EXPECT_EQ(ERROR_MORE_DATA, rv);
  EXPECT_EQ(4u, len);
  EXPECT_EQ("ABC" + std::string(1, '\0'), Text(Get(verify, PP_ENUMCONTAINERS, 65, CRYPT_FIRST | 4, &rv, &len)));
  // A container made after the snapshot is not listed until the next CRYPT_FIRST.
  Make("later");
  // The cursor moves on to the second name of the old snapshot, and the call after it meets the
  // end without having seen "later".
  EXPECT_EQ(longName + '\0', Text(Get(verify, PP_ENUMCONTAINERS, 65, 0, &rv, &len)));
  Get(verify, PP_ENUMCONTAINERS, 65, 0, &rv, &len);
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, rv);
  EXPECT_EQ(0u, len);
  std::vector<std::string> names;
  // Only the first pass carries CRYPT_FIRST; repeating it would start over each time and the loop
  // would never end. Any error leaves the loop, so the check after it makes sure that it was the
  // end of the list.
  for (DWORD flags = CRYPT_FIRST;; flags = 0) {
    got = Get(verify, PP_ENUMCONTAINERS, 65, flags, &rv, &len);
    if (rv != CVR_OK) break;
    names.push_back(Text(got));
  }
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, rv);
  EXPECT_EQ((std::vector<std::string>{"ABC" + std::string(1, '\0'), longName + '\0', "later" + std::string(1, '\0')}),
            names);
}

TEST_F(ProvParam, VerificationContextWithoutADevice) {
  // The container is given up through Release, not delete, so the smart pointer needs a deleter of
  // its own.
  std::unique_ptr<IContainer, void (*)(IContainer*)> c(new CContainerNoDevice(CV_CRYPT_VERIFYCONTEXT),
                                                       [](IContainer* p) { p->Release(); });
  CVRV rv = 0;
  DWORD len = 7;
  // Without a device the enumeration is simply empty, while the name of the current container is
  // an error. The provider name and the algorithm lists need no card and are answered as usual.
  Get(c.get(), PP_ENUMCONTAINERS, 65, CRYPT_FIRST, &rv, &len);
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, rv);
  EXPECT_EQ(0u, len);
  Get(c.get(), PP_CONTAINER, 65, 0, &rv, &len);
  EXPECT_EQ(CVR_NO_DEVICE, rv);
  EXPECT_EQ("Calvorin Base CSP V1.0" + std::string(1, '\0'), Text(Get(c.get(), PP_NAME, 64, 0, &rv, &len)));
  Get(c.get(), PP_ENUMALGS, 32, CRYPT_FIRST, &rv, &len);
  EXPECT_EQ(CVR_OK, rv);
  const BYTE pin[] = "87654321";
  EXPECT_EQ(CVR_NO_DEVICE, c->SetProvParam(PP_SIGNATURE_PIN, pin, 0));
  // The missing PIN is reported rather than the missing device, so the argument is checked first.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, c->SetProvParam(PP_SIGNATURE_PIN, nullptr, 0));
}

TEST_F(ProvParam, PinParametersWhileTriesAreLeftAndOnceBlocked) {
  IContainer* c = Make("pins");
  // SetProvParam takes no length, so the PINs are passed as zero-terminated text.
  const BYTE right[] = "87654321", wrong[] = "11111111";
  EXPECT_EQ(CVR_OK, c->SetProvParam(PP_KEYEXCHANGE_PIN, right, 0));
  // What may be read and what may be set differ: PP_NAME is readable but refused here, and
  // PP_USE_HARDWARE_RNG is known but takes no data.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, c->SetProvParam(PP_USE_HARDWARE_RNG, right, 0));
  EXPECT_EQ(NTE_BAD_TYPE, c->SetProvParam(PP_NAME, right, 0));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, c->SetProvParam(PP_SIGNATURE_PIN, nullptr, 0));
  // Wrong PINs count down to the block; a right PIN resets the count while tries are left.
  EXPECT_EQ(CVR_PIN_INCORRECT, c->SetProvParam(PP_SIGNATURE_PIN, wrong, 0));
  EXPECT_EQ(CVR_OK, c->SetProvParam(PP_SIGNATURE_PIN, right, 0));
  int wrongs = 0;
  CVRV rv = CVR_PIN_INCORRECT;
  // The bound of 20 ends the loop should the card never block. `wrongs` also counts the call that
  // reported the block.
  while (rv == CVR_PIN_INCORRECT && wrongs < 20) {
    rv = c->SetProvParam(PP_SIGNATURE_PIN, wrong, 0);
    ++wrongs;
  }
  EXPECT_EQ(CVR_PIN_LOCKED, rv) << "after " << wrongs;
  // At least one wrong PIN must have been answered with CVR_PIN_INCORRECT before the block; a card
  // blocked at the first try would fail here.
  EXPECT_GT(wrongs, 1);
  // The block was reached through PP_SIGNATURE_PIN and holds for PP_KEYEXCHANGE_PIN too: both
  // parameters stand for the same PIN. Once blocked, the right PIN no longer helps.
  EXPECT_EQ(CVR_PIN_LOCKED, c->SetProvParam(PP_KEYEXCHANGE_PIN, right, 0));
  EXPECT_EQ(CVR_PIN_LOCKED, c->SetProvParam(PP_KEYEXCHANGE_PIN, wrong, 0));
}

}  // namespace
