// Key blobs and item lists against OpenSSL's MSBLOB encoder and decoder.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "CVCrypto/KeyBlob.h"
#include "CVCrypto/RsaTestKeys.h"

namespace {

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Item with a one-byte length. A 256-byte value wraps to length 0 (256 & 0xFF), which is how the
// modulus of a 2048-bit key appears.
Bytes StdItem(uint8_t tag, const Bytes& v) { return Concat({{tag, static_cast<uint8_t>(v.size() & 0xFF)}, v}); }
// Item with a two-byte length, high byte first: 128 bytes give 00 80 and 256 bytes give 01 00, so
// no length in these tests is ambiguous.
Bytes ExportItem(uint8_t tag, const Bytes& v) {
  return Concat({{tag, static_cast<uint8_t>(v.size() >> 8), static_cast<uint8_t>(v.size())}, v});
}

// Converts into a buffer prefilled with 0xCC and trims it to the reported length on success. After
// a failure out keeps its full capacity, so its size means nothing then.
CVRV ToTLV(const Bytes& blob, Bytes* out, uint32_t capacity = 2048) {
  out->assign(capacity, 0xCC);
  uint32_t blobLen = static_cast<uint32_t>(blob.size()), outLen = capacity;
  CVRV rv = CapiKeyBlobToTLV(blob.data(), &blobLen, out->data(), &outLen);
  if (rv == CVR_OK) out->resize(outLen);
  return rv;
}

// Counterpart of ToTLV for the other direction. The type, length and algorithm are passed by
// address, so they are local copies here and the caller's values cannot change.
CVRV ToCapi(uint32_t type, const Bytes& data, ALG_ID alg, Bytes* out, uint32_t capacity = 2048) {
  out->assign(capacity, 0xCC);
  uint32_t dataLen = static_cast<uint32_t>(data.size()), outLen = capacity;
  CVRV rv = TLVToCapiBlob(&type, data.data(), &dataLen, &alg, out->data(), &outLen);
  if (rv == CVR_OK) out->resize(outLen);
  return rv;
}

class KeyBlobBits : public ::testing::TestWithParam<uint32_t> {};

}  // namespace

// Goes from blob to items and back. The items carry only n and e, so the blob header, magic and
// bit length have to be rebuilt from the arguments and the length of n. Decoding the result with
// OpenSSL then shows that it still holds the same key.
TEST_P(KeyBlobBits, PublicBlobRoundTripsThroughTheItemForm) {
  const RsaTestKey& k = TestKey(GetParam());
  Bytes tlv;
  ASSERT_EQ(CVR_OK, ToTLV(k.msblobPublic, &tlv));
  EXPECT_EQ(Hex(Concat({ExportItem('n', k.n), ExportItem('e', k.e)})), Hex(tlv));

  Bytes capi;
  ASSERT_EQ(CVR_OK, ToCapi(PUBLICKEYBLOB, tlv, CALG_RSA_KEYX, &capi));
  EXPECT_EQ(Hex(k.msblobPublic), Hex(capi));  // byte for byte what OpenSSL writes
  EVP_PKEY* decoded = DecodeMsBlob(capi, false);
  ASSERT_NE(nullptr, decoded);
  EXPECT_EQ(1, EVP_PKEY_eq(decoded, k.pkey));
  EVP_PKEY_free(decoded);
}

TEST_P(KeyBlobBits, PrivateBlobGivesCardFileItems) {
  const RsaTestKey& k = TestKey(GetParam());
  Bytes tlv;
  ASSERT_EQ(CVR_OK, ToTLV(k.msblobPrivate, &tlv));
  // An ASSERT, because the fixed offsets read from tlv below are valid only if the size is right.
  ASSERT_EQ(StdPrivBLOBSize(k.bits), tlv.size());
  EXPECT_EQ(Hex(Concat({StdItem('p', k.p), StdItem('q', k.q), StdItem('P', k.dp), StdItem('Q', k.dq),
                        StdItem('I', k.qinv), StdItem('n', k.n), StdItem('e', k.e)})),
            Hex(tlv));
  // Length bytes: 0 stands for 256.
  const uint32_t h = k.bits / 16;
  // tlv[1] is the length byte of 'p', which is half as long as the modulus: 128 bytes (0x80) for
  // 2048 bits, 64 (0x40) for 1024.
  EXPECT_EQ(k.bits == 2048 ? 0x80 : 0x40, tlv[1]);
  // Five items of 2 + h bytes stand before 'n'. For 2048 bits h is 128, so the length byte of 'n'
  // is at 5 * 130 + 1 = 651 and holds 0 for 256; for 1024 bits it is at 331 and holds 0x80.
  EXPECT_EQ(k.bits == 2048 ? 0x00 : 0x80, tlv[5 * (2 + h) + 1]);

  Bytes pub(512, 0xCC);
  uint32_t blobLen = static_cast<uint32_t>(k.msblobPrivate.size()), pubLen = 512;
  ASSERT_EQ(CVR_OK, PrivateBlobToPublicTLV(k.msblobPrivate.data(), &blobLen, pub.data(), &pubLen));
  pub.resize(pubLen);
  // The public part of a private blob comes out with one-byte lengths, unlike the items that a
  // public blob gives in the test above.
  EXPECT_EQ(Hex(Concat({StdItem('n', k.n), StdItem('e', k.e)})), Hex(pub));
}

INSTANTIATE_TEST_SUITE_P(Bits, KeyBlobBits, ::testing::Values(1024u, 2048u));

// The exponent keeps its full four bytes in the item form. The last seven bytes of the list are
// therefore the tag 65, the length 0004 and the value 00000003.
TEST(KeyBlob, ImportedExponentSurvivesTheRoundTrip) {
  const RsaTestKey& k = TestKey(1024, 3);
  Bytes tlv, capi;
  ASSERT_EQ(CVR_OK, ToTLV(k.msblobPublic, &tlv));
  EXPECT_EQ(
      "6500040000000"
      "3",
      Hex(Bytes(tlv.end() - 7, tlv.end())));
  ASSERT_EQ(CVR_OK, ToCapi(PUBLICKEYBLOB, tlv, CALG_RSA_KEYX, &capi));
  EXPECT_EQ(Hex(k.msblobPublic), Hex(capi));
  RSAPUBKEY rsa;
  // RSAPUBKEY begins after the 8-byte blob header. Copying it out avoids reading a struct through
  // a pointer that may not be aligned.
  std::memcpy(&rsa, capi.data() + 8, sizeof(rsa));
  EXPECT_EQ(3u, rsa.pubexp);
}

TEST(KeyBlob, BlobCutAtTheCoefficientConvertsOneByteLessDoesNot) {
  const RsaTestKey& k = TestKey(1024);
  // In a 1024-bit private blob the 20 header bytes are followed by n (128 bytes) and five values
  // of 64 bytes, ending with the coefficient: 20 + 128 + 320 = 468 = 7 * 64 + 20. Only the private
  // exponent lies behind that point, and neither conversion outputs it.
  const size_t keep = 7 * 64 + 20;
  Bytes cut(k.msblobPrivate.begin(), k.msblobPrivate.begin() + keep), tlv;
  EXPECT_EQ(CVR_OK, ToTLV(cut, &tlv));
  uint32_t len = static_cast<uint32_t>(cut.size()), outLen = 512;
  Bytes pub(512);
  EXPECT_EQ(CVR_OK, PrivateBlobToPublicTLV(cut.data(), &len, pub.data(), &outLen));
  // With 467 bytes the coefficient is incomplete. The public conversion must refuse this too,
  // although n and e are still whole.
  cut.pop_back();
  EXPECT_EQ(CVR_DATA_INVALID, ToTLV(cut, &tlv));
  len = static_cast<uint32_t>(cut.size());
  outLen = 512;
  EXPECT_EQ(CVR_DATA_INVALID, PrivateBlobToPublicTLV(cut.data(), &len, pub.data(), &outLen));
  Bytes pubCut(k.msblobPublic.begin(), k.msblobPublic.end() - 1);
  EXPECT_EQ(CVR_DATA_INVALID, ToTLV(pubCut, &tlv));
}

// Each case overwrites a few bytes of a good blob. Offset 0 is the blob type, 8 the magic and 12
// the bit length, stored low byte first, so {0xFF, 0x03} reads as 1023. The length of the blob
// stays correct, so the changed field alone causes the refusal.
TEST(KeyBlob, MalformedCapiBlobsAreRefused) {
  const RsaTestKey& k = TestKey(1024);
  struct Case {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;  // written at offset
    bool privateBlob;
  } cases[] = {
      {"bType 8", 0, {0x08}, false},
      {"public magic on a private blob", 8, {'R', 'S', 'A', '1'}, true},
      {"private magic on a public blob", 8, {'R', 'S', 'A', '2'}, false},
      {"512 bits", 12, {0x00, 0x02, 0, 0}, false},
      {"1023 bits", 12, {0xFF, 0x03, 0, 0}, true},
      {"4096 bits", 12, {0x00, 0x10, 0, 0}, true},
      {"bit length above 32 bits' worth of bytes", 12, {0xFF, 0xFF, 0xFF, 0xFF}, true},
  };
  for (const Case& c : cases) {
    Bytes blob = c.privateBlob ? k.msblobPrivate : k.msblobPublic, tlv;
    std::copy(c.bytes.begin(), c.bytes.end(), blob.begin() + c.offset);
    EXPECT_EQ(CVR_DATA_INVALID, ToTLV(blob, &tlv)) << c.what;
  }
  Bytes tlv;
  // The fixed header takes 20 bytes (8 + 12), so 19 are too few to read even the bit length.
  EXPECT_EQ(CVR_DATA_INVALID, ToTLV(Bytes(k.msblobPublic.begin(), k.msblobPublic.begin() + 19), &tlv));

  uint32_t len = 20, outLen = 16;
  Bytes out(16, 0xCC);
  // Null pointers are reported as parameter errors, distinct from the data error that malformed
  // blobs give.
  EXPECT_EQ(CVR_INVALID_PARAMETER, CapiKeyBlobToTLV(nullptr, &len, out.data(), &outLen));
  EXPECT_EQ(CVR_INVALID_PARAMETER, CapiKeyBlobToTLV(k.msblobPublic.data(), &len, nullptr, &outLen));
  EXPECT_EQ(CVR_INVALID_PARAMETER, PrivateBlobToPublicTLV(nullptr, &len, out.data(), &outLen));
}

TEST(KeyBlob, ShortOutputCapacityGivesTheNeededLengthAndWritesNothing) {
  const RsaTestKey& k = TestKey(2048);
  struct Case {
    const Bytes* blob;
    bool publicPart;
    // For 2048 bits the public blob gives (3 + 256) + (3 + 4) = 266 bytes. The private one gives 5
    // * (2 + 128) + (2 + 256) + (2 + 4) = 914, and its public part 258 + 6 = 264.
    uint32_t needed;
  } cases[] = {{&k.msblobPublic, false, 266}, {&k.msblobPrivate, false, 914}, {&k.msblobPrivate, true, 264}};
  for (const Case& c : cases) {
    // The buffer is one byte short, the tightest capacity that must fail. Comparing it with its
    // 0xCC fill afterwards proves that no partial output was written.
    Bytes out(c.needed - 1, 0xCC);
    uint32_t len = static_cast<uint32_t>(c.blob->size()), outLen = c.needed - 1;
    CVRV rv = c.publicPart ? PrivateBlobToPublicTLV(c.blob->data(), &len, out.data(), &outLen)
                           : CapiKeyBlobToTLV(c.blob->data(), &len, out.data(), &outLen);
    EXPECT_EQ(CVR_BUFFER_TOO_SMALL, rv);
    EXPECT_EQ(c.needed, outLen);
    EXPECT_EQ(Bytes(c.needed - 1, 0xCC), out);
  }
}

TEST(KeyBlob, TLVToCapiBlobSizesAndLayouts) {
  const Bytes key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes pub = Concat({ExportItem('n', Bytes(128, 0x77)), ExportItem('e', {0, 1, 0, 1})});
  struct Case {
    uint32_t type;
    const Bytes* data;
    // Both key blobs take 8 header bytes, 4 more and the 16 key bytes, which is 28. The public
    // blob takes 20 header bytes and a 128-byte modulus, which is 148.
    uint32_t size;
  } cases[] = {{SIMPLEBLOB, &key, 28}, {PUBLICKEYBLOB, &pub, 148}, {PLAINTEXTKEYBLOB, &key, 28}};
  for (const Case& c : cases) {
    uint32_t type = c.type, dataLen = static_cast<uint32_t>(c.data->size()), outLen = 0;
    ALG_ID alg = 0x6603;
    // A null output pointer asks for the size: the call succeeds and sets outLen even though it
    // comes in as 0. A real buffer that is too small gets the same size, but with an error.
    EXPECT_EQ(CVR_OK, TLVToCapiBlob(&type, c.data->data(), &dataLen, &alg, nullptr, &outLen)) << c.type;
    EXPECT_EQ(c.size, outLen) << c.type;
    Bytes out(c.size - 1, 0xCC);
    outLen = c.size - 1;
    EXPECT_EQ(CVR_BUFFER_TOO_SMALL, TLVToCapiBlob(&type, c.data->data(), &dataLen, &alg, out.data(), &outLen));
    EXPECT_EQ(c.size, outLen);
    EXPECT_EQ(Bytes(c.size - 1, 0xCC), out);
  }
  Bytes out;
  // The expected header is type 01, version 02, two reserved bytes and 0x6603 low byte first. The
  // next word, 00a40000, is 0xA400 in the same order, and the key bytes follow in the order given.
  ASSERT_EQ(CVR_OK, ToCapi(SIMPLEBLOB, key, 0x6603, &out));
  EXPECT_EQ(
      "01020000036600000"
      "0a40000" +
          Hex(key),
      Hex(out));
  // Here the word after the header is the key length, 10000000 for 16, where the simple blob has
  // an algorithm.
  ASSERT_EQ(CVR_OK, ToCapi(PLAINTEXTKEYBLOB, key, 0x6603, &out));
  EXPECT_EQ(
      "0802000003660000"
      "10000000" +
          Hex(key),
      Hex(out));
  EXPECT_EQ(CVR_NOT_SUPPORTED, ToCapi(PRIVATEKEYBLOB, key, 0xA400, &out));
}

TEST(KeyBlob, TLVToCapiBlobRefusesMalformedItems) {
  const Bytes n = ExportItem('n', Bytes(128, 0x77)), e = ExportItem('e', {0, 1, 0, 1});
  // The cases cover order, truncation and value. An exponent of {1, 0, 0, 0, 1} needs five bytes
  // and cannot fit the 32-bit field of the blob, and two bytes are fewer than one three-byte item
  // header.
  struct Case {
    const char* what;
    Bytes data;
  } cases[] = {
      {"first item not 'n'", Concat({e, n})},
      {"'n' runs past the end", Bytes(n.begin(), n.end() - 1)},
      {"no 'e' item", n},
      {"'e' runs past the end", Concat({n, Bytes(e.begin(), e.end() - 1)})},
      {"'e' of five significant bytes", Concat({n, ExportItem('e', {1, 0, 0, 0, 1})})},
      {"'e' of zero", Concat({n, ExportItem('e', {0, 0, 0, 0})})},
      {"empty 'n'", Concat({ExportItem('n', {}), e})},
      {"two bytes", {'n', 0}},
  };
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_EQ(CVR_DATA_INVALID, ToCapi(PUBLICKEYBLOB, c.data, CALG_RSA_KEYX, &out)) << c.what;
  }
  // Leading zeros of the exponent are allowed.
  Bytes out;
  // Five bytes long, but only the last is significant, so the value 3 still fits. The limit
  // applies to the value and not to the item length.
  EXPECT_EQ(CVR_OK, ToCapi(PUBLICKEYBLOB, Concat({n, ExportItem('e', {0, 0, 0, 0, 3})}), CALG_RSA_KEYX, &out));
  uint32_t type = PUBLICKEYBLOB, len = 4, outLen = 0;
  ALG_ID alg = CALG_RSA_KEYX;
  EXPECT_EQ(CVR_INVALID_PARAMETER, TLVToCapiBlob(&type, nullptr, &len, &alg, nullptr, &outLen));
  EXPECT_EQ(0u, outLen);
}

TEST(KeyBlob, ExportPubBLOBGivesModulusAndSignificantExponent) {
  const Bytes modulus(128, 0x77);
  const Bytes data = Concat({ExportItem('n', modulus), ExportItem('e', {0, 0, 0, 3})});
  const BYTE *n = nullptr, *e = nullptr;
  uint32_t nLen = 0, eLen = 0;
  ASSERT_EQ(CVR_OK, ReadExportPubBLOB(data.data(), static_cast<uint32_t>(data.size()), &n, &nLen, &e, &eLen));
  // The result points into the caller's buffer, 3 bytes in, behind the tag and the two length
  // bytes. It is valid only as long as data is.
  EXPECT_EQ(data.data() + 3, n);
  EXPECT_EQ(128u, nLen);
  // The leading zeros of {0, 0, 0, 3} are skipped, which leaves one byte, 3.
  ASSERT_EQ(1u, eLen);
  EXPECT_EQ(3, e[0]);
  EXPECT_EQ(CVR_DATA_INVALID,
            ReadExportPubBLOB(data.data(), static_cast<uint32_t>(data.size()) - 1, &n, &nLen, &e, &eLen));
  EXPECT_EQ(CVR_INVALID_PARAMETER, ReadExportPubBLOB(nullptr, 0, &n, &nLen, &e, &eLen));
}

TEST(KeyBlob, DigestInfoIsWhatOpenSslSignsAndVerifies) {
  const RsaTestKey& k = TestKey(1024);
  struct Case {
    stdAlgID id;
    const char* md;
    size_t len;
  } cases[] = {{CV_ALGID_MD5, "MD5", 16}, {CV_ALGID_SHA1, "SHA1", 20}, {CV_ALGID_SHA256, "SHA256", 32}};
  for (const Case& c : cases) {
    Bytes hash = RandomBytes(c.len), info(64, 0xCC);
    uint32_t hashLen = static_cast<uint32_t>(c.len), infoLen = 0;
    // infoLen is 0 on entry and the call must still succeed, so it is purely an output; the caller
    // has to provide enough room.
    ASSERT_EQ(CVR_OK, AddDigestInfo(&c.id, hash.data(), &hashLen, info.data(), &infoLen));
    info.resize(infoLen);
    // OpenSSL's PKCS#1 type-1 signature contains exactly this DigestInfo.
    Bytes sig = OpenSslSignPkcs1(k.pkey, c.md, hash);
    // The raw public operation undoes the signature and leaves the padded block, whose tail is the
    // DigestInfo.
    Bytes block = OpenSslRawPublic(k.pkey, sig);
    ASSERT_GE(block.size(), info.size());
    EXPECT_EQ(Hex(info), Hex(Bytes(block.end() - info.size(), block.end()))) << c.md;
    // PKCS#1 puts a zero byte between the padding and the DigestInfo, so this shows that the match
    // starts exactly where the DigestInfo does.
    EXPECT_EQ(0, block[block.size() - info.size() - 1]) << c.md;
  }
  // These two algorithms get no prefix: the output must be the bare hash. infoLen starts at 99 so
  // that a length left unset would show.
  for (stdAlgID id : {CV_ALGID_SM3, CV_ALGID_SSL3_SHAMD5}) {
    Bytes hash = RandomBytes(StdAlgDigestLen(id)), info(64, 0xCC);
    uint32_t hashLen = static_cast<uint32_t>(hash.size()), infoLen = 99;
    ASSERT_EQ(CVR_OK, AddDigestInfo(&id, hash.data(), &hashLen, info.data(), &infoLen));
    info.resize(infoLen);
    EXPECT_EQ(Hex(hash), Hex(info));
  }
  stdAlgID id = CV_ALGID_SHA1;
  uint32_t hashLen = 20, infoLen = 99;
  uint8_t buf[64];
  EXPECT_EQ(CVR_INVALID_PARAMETER, AddDigestInfo(&id, nullptr, &hashLen, buf, &infoLen));
  // The parameter error also resets the length from 99 to 0.
  EXPECT_EQ(0u, infoLen);
}

TEST(KeyBlob, ItemListParseBuildFree) {
  // A length of 300 needs both length bytes (01 2c), and 'x' covers an item without a value. The
  // list takes 303 + 7 + 3 = 313 bytes.
  const Bytes data = Concat({ExportItem('n', RandomBytes(300)), ExportItem('e', {0, 1, 0, 1}), ExportItem('x', {})});
  TLV_ITEM* items = nullptr;
  uint32_t len = static_cast<uint32_t>(data.size()), count = 0;
  ASSERT_EQ(CVR_OK, ParseTLV(data.data(), &len, &items, &count));
  ASSERT_EQ(3u, count);
  EXPECT_EQ('n', items[0].tag);
  EXPECT_EQ(300, items[0].len);
  EXPECT_EQ('x', items[2].tag);
  uint32_t outLen = 0;
  EXPECT_EQ(CVR_OK, BuildTLV(items, &count, nullptr, &outLen));
  EXPECT_EQ(data.size(), outLen);
  Bytes out(outLen - 1, 0xCC);
  outLen = static_cast<uint32_t>(out.size());
  EXPECT_EQ(CVR_BUFFER_TOO_SMALL, BuildTLV(items, &count, out.data(), &outLen));
  EXPECT_EQ(data.size(), outLen);
  EXPECT_EQ(Bytes(data.size() - 1, 0xCC), out);
  out.assign(data.size(), 0);
  EXPECT_EQ(CVR_OK, BuildTLV(items, &count, out.data(), &outLen));
  EXPECT_EQ(Hex(data), Hex(out));
  // ParseTLV allocated the list, so it is handed back here, after its last use.
  EXPECT_EQ(CVR_OK, FreeTLV(items, &count));

  // An item that runs past the input, or a header cut short, allocates nothing.
  for (uint32_t cut : {1u, 2u, 4u, 11u}) {
    // The cuts leave 312, 311, 309 and 302 bytes: two break the header of 'x', one shortens 'e'
    // and one shortens 'n'. Cuts of 3 or 10 would end exactly between items and leave a valid
    // shorter list.
    len = static_cast<uint32_t>(data.size()) - cut;
    items = nullptr;
    EXPECT_EQ(CVR_DATA_INVALID, ParseTLV(data.data(), &len, &items, &count)) << cut;
    EXPECT_EQ(nullptr, items);
  }
  len = 0;
  // Empty input is a parameter error, not a data error, and so is building from no items below.
  EXPECT_EQ(CVR_INVALID_PARAMETER, ParseTLV(data.data(), &len, &items, &count));
  count = 0;
  EXPECT_EQ(CVR_INVALID_PARAMETER, BuildTLV(items, &count, nullptr, &outLen));
}
