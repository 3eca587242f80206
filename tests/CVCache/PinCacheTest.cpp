/*
 * Checks the PIN kind of the record cache, whose records carry their key in the clear and their
 * 512 data bytes enciphered. Values go in through Set and are then compared three ways: read back
 * with Get, deciphered from the raw mapping by an independent OpenSSL routine, and read by a
 * freshly started process. Each test begins with an emptied cache, because the mapping is shared
 * and may hold records of earlier tests.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "CVCache/CacheData.h"
#include "CVCache/ICache.h"
#include "CVCrypto/KeyDerive.h"
#include "CacheTestSupport.h"

using cachetest::RawView;

namespace {

const char kSerial[] = "0123456789ABCDEF";

// Lets unique_ptr give a cache back through Release instead of delete.
struct CacheDeleter {
  void operator()(ICache* p) const {
    if (p) p->Release();
  }
};

// The plain data of a record as a reader with the published rule would decipher it: the record key
// from the derivation (selector 0x40), then OpenSSL's two-key triple DES in CBC mode, zero vector.
std::vector<uint8_t> OracleDecipher(const uint8_t* record) {
  uint8_t key[16];
  // The secret is the record's own clear key: its bytes start the record and byte 32 holds their
  // length.
  EXPECT_EQ(DeriveKeyFromSecret(record, record[32], 0, 0, 0x40, key, 16, 1), 0u);
  uint8_t iv[8] = {0};
  // OpenSSL may need room for one block more than the input, hence the 8 spare bytes; the vector
  // is cut to the real length at the end.
  std::vector<uint8_t> plain(512 + 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_des_ede_cbc(), nullptr, key, iv), 1);
  // The 512 bytes are exactly 64 blocks without padding. With padding on, the final call would
  // examine the last block for padding bytes and fail.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &n, record + 33, 512), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + n, &m), 1);
  EVP_CIPHER_CTX_free(ctx);
  plain.resize(n + m);
  return plain;
}

class PinCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    uint32_t kind = CV_CACHE_KIND_PIN;
    m_cache.reset(ICache::CreateCache(CV_CACHE_NAME_PIN, &kind));
    ASSERT_NE(m_cache, nullptr);
    ASSERT_EQ(m_cache->Clear(), 0u);
  }
  std::unique_ptr<ICache, CacheDeleter> m_cache;
};

TEST_F(PinCacheTest, DataIsStoredEncipheredUnderTheRecordKeyWithTheKeyInTheClear) {
  uint32_t len = 16, field = CV_CACHEPIN_LOGIN;
  uint8_t flag = 1;
  ASSERT_EQ(m_cache->Set(kSerial, &len, &flag, &field), 0u);
  RawView raw(cachetest::kPinMapping, CV_CACHE_MAPPING_SIZE);
  const uint8_t* record = raw.data() + 8;
  EXPECT_EQ(std::memcmp(record, kSerial, 16), 0);
  EXPECT_EQ(record[32], 16);
  std::vector<uint8_t> expected(512, 0);
  // The login flag is byte 17 of the data; everything else in a new record is zero.
  expected[17] = 1;
  EXPECT_NE(std::memcmp(record + 33, expected.data(), 512), 0);
  EXPECT_EQ(OracleDecipher(record), expected);

  flag = 0xEE;
  ASSERT_EQ(m_cache->Get(kSerial, &len, &flag, &field), 0u);
  EXPECT_EQ(flag, 1);
  uint8_t reserved[17];
  // Filled with a value other than zero, so that the zeros found below must have been written by
  // Get.
  std::memset(reserved, 0xEE, sizeof reserved);
  field = CV_CACHEPIN_RESERVED;
  ASSERT_EQ(m_cache->Get(kSerial, &len, reserved, &field), 0u);
  EXPECT_EQ(std::vector<uint8_t>(reserved, reserved + 17), std::vector<uint8_t>(17, 0));
  field = 9;
  EXPECT_EQ(m_cache->Get(kSerial, &len, &flag, &field), CVR_INVALID_PARAMETER);
  EXPECT_EQ(m_cache->Set(kSerial, &len, &flag, &field), CVR_INVALID_PARAMETER);
  // The PIN kind keeps no offsets.
  field = CV_CACHEPIN_LOGIN;
  EXPECT_EQ(m_cache->GetAt(8, kSerial, 16, &flag, &field), CVR_NOT_SUPPORTED);
}

TEST_F(PinCacheTest, ANewRecordStartsFromZerosWhateverTheFreePositionHeld) {
  {
    RawView raw(cachetest::kPinMapping, CV_CACHE_MAPPING_SIZE);
    // A count of 1 makes position 0 one that Set can reuse. Had Set deciphered the leftovers and
    // changed only the flag, the other 511 bytes would come out as noise instead of zeros.
    CACHEHEADER header = {1, CV_CACHE_RECORD_SIZE};
    std::memcpy(raw.data(), &header, sizeof header);
    std::memset(raw.data() + 8 + 33, 0x5A, 512);  // a free position (key length 0) with leftovers
  }
  uint32_t len = 16, field = CV_CACHEPIN_LOGIN;
  uint8_t flag = 1;
  ASSERT_EQ(m_cache->Set(kSerial, &len, &flag, &field), 0u);
  RawView raw(cachetest::kPinMapping, CV_CACHE_MAPPING_SIZE);
  std::vector<uint8_t> expected(512, 0);
  expected[17] = 1;
  EXPECT_EQ(OracleDecipher(raw.data() + 8), expected);
}

TEST_F(PinCacheTest, ASecondProcessReadsTheSamePlainFlag) {
  uint32_t len = 32, field = CV_CACHEPIN_LOGIN;
  const char serial32[] = "0123456789ABCDEF0123456789ABCDEF";
  uint8_t flag = 1;
  ASSERT_EQ(m_cache->Set(serial32, &len, &flag, &field), 0u);
  // The child returns 0 only when the flag it reads equals the second argument; 20 to 22 tell a
  // failed open, a failed read and another value apart.
  EXPECT_EQ(cachetest::ExecChild("pin-read", {serial32, "1"}), 0);
  flag = 0;
  ASSERT_EQ(m_cache->Set(serial32, &len, &flag, &field), 0u);
  EXPECT_EQ(cachetest::ExecChild("pin-read", {serial32, "0"}), 0);
}

TEST_F(PinCacheTest, AKeyOutsideTheDerivationRangeCannotBeStored) {
  uint32_t len = 7, field = CV_CACHEPIN_LOGIN;
  uint8_t flag = 1;
  EXPECT_EQ(m_cache->Set("SHORT07", &len, &flag, &field), CVR_WRONG_STATE);
  // The refused Set left no record to find. Eight characters, tried next, is the shortest length
  // shown to be accepted.
  EXPECT_EQ(m_cache->Get("SHORT07", &len, &flag, &field), CVR_INVALID_PARAMETER);
  len = 8;
  EXPECT_EQ(m_cache->Set("EIGHT008", &len, &flag, &field), 0u);
}

}  // namespace
