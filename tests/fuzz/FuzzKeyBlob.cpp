// Key blobs come from applications (CryptoAPI blobs to import) and from the card (item lists of the
// key files and of exported public keys), and the card reads back the key files the host wrote.
// The first input byte picks the parser, the next two the output capacity; the rest is the blob.
// Outputs go to buffers of exactly the capacity given, so the address sanitizer sees any write
// past it. Round trips are checked where a form has a reverse:
//  - an item list that parses whole builds back to the same bytes;
//  - a public blob's ExportPubBLOB converts back to the same modulus and exponent;
//  - the card reads the host's StdPubBLOB and StdPrivBLOB items with the numbers the blob held.
#include <algorithm>
#include <cstring>
#include <map>

#include "CVCrypto/KeyBlob.h"
#include "FuzzInput.h"
#include "engine/KeyFileFormat.h"

using fuzz::Bytes;
using fuzz::FuzzInput;

namespace {

constexpr uint32_t kHeaderLen = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);

// Big-endian bytes of a little-endian number.
Bytes Reversed(const uint8_t* p, size_t len) {
  return Bytes(std::reverse_iterator<const uint8_t*>(p + len), std::reverse_iterator<const uint8_t*>(p));
}

// The output buffer: exactly `capacity` bytes on the heap (for 0 a pointer to no bytes at all).
struct Output {
  explicit Output(uint32_t capacity) : bytes(new uint8_t[capacity]) {}
  ~Output() { delete[] bytes; }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  uint8_t* bytes;
};

void CheckPublicRoundTrip(const Bytes& blob, const uint8_t* exportPub, uint32_t exportLen) {
  RSAPUBKEY rsa;
  std::memcpy(&rsa, blob.data() + sizeof(BLOBHEADER), sizeof rsa);
  if (rsa.pubexp == 0) return;  // an exponent of zero has no item form
  const uint32_t type = PUBLICKEYBLOB;
  const ALG_ID alg = CALG_RSA_KEYX;
  uint32_t size = 0;
  FUZZ_CHECK(TLVToCapiBlob(&type, exportPub, &exportLen, &alg, nullptr, &size) == CVR_OK);
  Output back(size);
  FUZZ_CHECK(TLVToCapiBlob(&type, exportPub, &exportLen, &alg, back.bytes, &size) == CVR_OK);
  FUZZ_CHECK(size == kHeaderLen + rsa.bitlen / 8);
  RSAPUBKEY again;
  std::memcpy(&again, back.bytes + sizeof(BLOBHEADER), sizeof again);
  FUZZ_CHECK(again.bitlen == rsa.bitlen && again.pubexp == rsa.pubexp && again.magic == RSA1_MAGIC);
  FUZZ_CHECK(std::memcmp(back.bytes + kHeaderLen, blob.data() + kHeaderLen, rsa.bitlen / 8) == 0);
}

// The card's reading of a StdPrivBLOB the host made from a PRIVATEKEYBLOB: every item, with the
// numbers of the blob in big-endian order.
void CheckCardReadsPrivate(const Bytes& blob, const uint8_t* stdPriv, uint32_t len) {
  RSAPUBKEY rsa;
  std::memcpy(&rsa, blob.data() + sizeof(BLOBHEADER), sizeof rsa);
  const uint32_t b = rsa.bitlen / 8, h = rsa.bitlen / 16;
  std::map<uint8_t, Bytes> items;
  FUZZ_CHECK(tokensim::KeyFileFormat::ParseItems(stdPriv, len, items));
  const uint8_t* modulus = blob.data() + kHeaderLen;
  FUZZ_CHECK(items['n'] == Reversed(modulus, b));
  const uint8_t tags[5] = {'p', 'q', 'P', 'Q', 'I'};
  for (int i = 0; i < 5; ++i) FUZZ_CHECK(items[tags[i]] == Reversed(modulus + b + i * h, h));
  FUZZ_CHECK(items['e'].size() == 4);
  tokensim::RsaKey key;
  tokensim::KeyFileFormat::ReadRsaPrivate(stdPriv, len, key);  // the numbers may be no key at all
}

void CheckCardReadsPublic(const Bytes& blob, const uint8_t* stdPub, uint32_t len) {
  RSAPUBKEY rsa;
  std::memcpy(&rsa, blob.data() + sizeof(BLOBHEADER), sizeof rsa);
  tokensim::RsaKey key;
  FUZZ_CHECK(tokensim::KeyFileFormat::ReadRsaPublic(stdPub, len, key));
  FUZZ_CHECK(key.n == Reversed(blob.data() + kHeaderLen, rsa.bitlen / 8));
  const uint8_t e[4] = {static_cast<uint8_t>(rsa.pubexp >> 24), static_cast<uint8_t>(rsa.pubexp >> 16),
                        static_cast<uint8_t>(rsa.pubexp >> 8), static_cast<uint8_t>(rsa.pubexp)};
  FUZZ_CHECK(key.e == Bytes(e, e + 4));
}

void CapiToItems(const Bytes& blob, uint32_t capacity) {
  const uint32_t blobLen = static_cast<uint32_t>(blob.size());
  Output out(capacity);
  uint32_t len = capacity;
  const CVRV rv = CapiKeyBlobToTLV(blob.data(), &blobLen, out.bytes, &len);
  if (rv == CVR_BUFFER_TOO_SMALL) FUZZ_CHECK(len > capacity);
  if (rv != CVR_OK) return;
  FUZZ_CHECK(len <= capacity);
  if (blob[0] == PUBLICKEYBLOB)
    CheckPublicRoundTrip(blob, out.bytes, len);
  else
    CheckCardReadsPrivate(blob, out.bytes, len);
}

void PrivateToPublicItems(const Bytes& blob, uint32_t capacity) {
  const uint32_t blobLen = static_cast<uint32_t>(blob.size());
  Output out(capacity);
  uint32_t len = capacity;
  const CVRV rv = PrivateBlobToPublicTLV(blob.data(), &blobLen, out.bytes, &len);
  if (rv == CVR_BUFFER_TOO_SMALL) FUZZ_CHECK(len > capacity);
  if (rv != CVR_OK) return;
  FUZZ_CHECK(len <= capacity);
  CheckCardReadsPublic(blob, out.bytes, len);
}

void ItemsToCapi(uint32_t type, const Bytes& items, uint32_t capacity) {
  const uint32_t dataLen = static_cast<uint32_t>(items.size());
  const ALG_ID alg = CALG_RSA_KEYX;
  uint32_t size = 0;
  const CVRV rvSize = TLVToCapiBlob(&type, items.data(), &dataLen, &alg, nullptr, &size);
  Output out(capacity);
  uint32_t len = capacity;
  const CVRV rv = TLVToCapiBlob(&type, items.data(), &dataLen, &alg, out.bytes, &len);
  // Asking for the size and converting agree on the size and on whether the input is good.
  if (rvSize == CVR_OK) {
    FUZZ_CHECK(len == size);
    FUZZ_CHECK(rv == (size <= capacity ? CVR_OK : CVR_BUFFER_TOO_SMALL));
  } else {
    FUZZ_CHECK(rv == rvSize);
  }
}

void ItemListRoundTrip(const Bytes& data) {
  const uint32_t len = static_cast<uint32_t>(data.size());
  TLV_ITEM* items = nullptr;
  uint32_t count = 0;
  if (ParseTLV(data.data(), &len, &items, &count) != CVR_OK) return;
  uint32_t size = 0;
  FUZZ_CHECK(BuildTLV(items, &count, nullptr, &size) == CVR_OK);
  FUZZ_CHECK(size == len);
  Output out(size);
  FUZZ_CHECK(BuildTLV(items, &count, out.bytes, &size) == CVR_OK);
  FUZZ_CHECK(std::memcmp(out.bytes, data.data(), len) == 0);
  FreeTLV(items, &count);
}

// The card's key files, as the host may have written anything into them.
void CardKeyFiles(const Bytes& data) {
  std::map<uint8_t, Bytes> items;
  tokensim::KeyFileFormat::ParseItems(data.data(), data.size(), items);
  tokensim::RsaKey rsa;
  tokensim::KeyFileFormat::ReadRsaPublic(data.data(), data.size(), rsa);
  tokensim::KeyFileFormat::ReadRsaPrivate(data.data(), data.size(), rsa);
  tokensim::Sm2Key sm2;
  tokensim::KeyFileFormat::ReadSm2(data.data(), data.size(), sm2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzInput input(bytes, size);
  const uint8_t mode = input.U8();
  const uint32_t capacity = input.U16() % 2048;
  const Bytes rest = input.Rest();
  if (rest.empty()) return 0;
  switch (mode % 6) {
    case 0:
      CapiToItems(rest, capacity);
      break;
    case 1:
      PrivateToPublicItems(rest, capacity);
      break;
    case 2:
      ItemsToCapi(PUBLICKEYBLOB, rest, capacity);
      break;
    case 3:
      ItemsToCapi(mode & 0x80 ? SIMPLEBLOB : mode & 0x40 ? PLAINTEXTKEYBLOB : mode, rest, capacity);
      break;
    case 4:
      ItemListRoundTrip(rest);
      break;
    default:
      CardKeyFiles(rest);
      break;
  }
  return 0;
}
