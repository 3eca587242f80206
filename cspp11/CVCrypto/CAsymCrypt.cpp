/*
 * Holds one RSA key in a private and a public record and runs raw block operations on it through
 * the toolkit. A key arrives either by ImportKey, which parses a list of tagged items, or by
 * GenKeyPair, which seeds the toolkit's generator and replaces both records. The count of loaded
 * parts is the gate for the operations: while it is zero they refuse to run. The bit length kept
 * in the records, rather than the algorithm identifier, sets the block length that is demanded of
 * the caller.
 */
#include "CVCrypto/CAsymCrypt.h"

#include <cstring>
#include <new>

#include "CVCrypto/HashBytes.h"
#include "CVCrypto/KeyBlob.h"
#include "CVPlatform/WinBase.h"

namespace {

uint32_t BitsOf(stdAlgID algID) { return algID == CV_ALGID_RSA1024 ? 1024 : algID == CV_ALGID_RSA2048 ? 2048 : 0; }

// One item of the import list, checked against the input's end.
struct ImportItem {
  BYTE tag;
  uint32_t len;
  const BYTE* value;
};

// Reads one item at *pos: a tag byte, a two-byte big-endian length and the value. For A1 00 03
// followed by three bytes, the length is 3 and *pos advances by 6. The value pointer refers into
// the caller's data, so the item is valid only as long as that data is.
bool NextItem(const BYTE* data, uint32_t len, uint32_t* pos, ImportItem* item) {
  if (len - *pos < 3) return false;
  const BYTE* p = data + *pos;
  uint32_t l = (static_cast<uint32_t>(p[1]) << 8) | p[2];
  // The remainder is compared by subtraction because a sum of position and length could wrap; the
  // test above guarantees that at least 3 bytes remain.
  if (len - *pos - 3 < l) return false;
  item->tag = p[0];
  item->len = l;
  item->value = p + 3;
  *pos += 3 + l;
  return true;
}

// The field an item goes to and its size; null for a tag that is not loaded.
BYTE* FieldOf(R_RSA_PRIVATE_KEY* priv, BYTE tag, uint32_t* size) {
  *size = MAX_RSA_PRIME_LEN;
  switch (tag) {
    case TLV_TAG_PRIME1:
      return priv->prime[0];
    case TLV_TAG_PRIME2:
      return priv->prime[1];
    case TLV_TAG_EXPONENT1:
      return priv->primeExponent[0];
    case TLV_TAG_EXPONENT2:
      return priv->primeExponent[1];
    case TLV_TAG_COEFFICIENT:
      return priv->coefficient;
    case TLV_TAG_MODULUS:
      *size = MAX_RSA_MODULUS_LEN;
      return priv->modulus;
    case TLV_TAG_PUBEXP:
      *size = MAX_RSA_MODULUS_LEN;
      return priv->publicExponent;
    default:
      *size = 0;
      return nullptr;
  }
}

// The records hold big-endian numbers at the end of fixed fields, so shorter values get leading
// zeros: a 3-byte exponent in a 256-byte field occupies offsets 253 to 255. Requires len <= size,
// otherwise size - len would wrap; the first pass of ImportKey checks this against the size from
// FieldOf.
void PutRightAligned(BYTE* field, uint32_t size, const BYTE* value, uint32_t len) {
  std::memset(field, 0, size - len);
  std::memcpy(field + size - len, value, len);
}

}  // namespace

CVRV CreateAsymCrypt(const stdAlgID* pAlgID, ISoftAsymCrypt** ppAsym) {
  if (pAlgID == nullptr || ppAsym == nullptr) return CVR_INVALID_PARAMETER;
  *ppAsym = nullptr;
  if (*pAlgID != CV_ALGID_RSA1024 && *pAlgID != CV_ALGID_RSA2048) return CVR_INVALID_PARAMETER;
  CAsymCrypt* asym = new (std::nothrow) CAsymCrypt(*pAlgID);
  if (asym == nullptr) return CVR_NO_MEMORY;
  *ppAsym = asym;
  return CVR_OK;
}

CAsymCrypt::CAsymCrypt(stdAlgID algID)
    : m_ulPartsLoaded(0), m_algID(algID), m_usBits(static_cast<uint16_t>(BitsOf(algID))), m_privKey(), m_pubKey() {
  ClearKeys(m_usBits);
}

CAsymCrypt::~CAsymCrypt() {
  cvhash::WipeBytes(&m_privKey, sizeof(m_privKey));
  cvhash::WipeBytes(&m_pubKey, sizeof(m_pubKey));
}

// The object must come from new, as in CreateAsymCrypt, and must not be used after this call.
void CAsymCrypt::Release() { delete this; }

// The bits are set after the wipe because they are part of the wiped records.
void CAsymCrypt::ClearKeys(uint32_t bits) {
  cvhash::WipeBytes(&m_privKey, sizeof(m_privKey));
  cvhash::WipeBytes(&m_pubKey, sizeof(m_pubKey));
  m_privKey.bits = m_pubKey.bits = bits;
}

// Adds the items to what is already loaded, so a key may be delivered over several calls, and a
// repeated tag overwrites its field. The modulus and public exponent go into both records; the
// other known tags fill the private one only.
CVRV CAsymCrypt::ImportKey(const BYTE* pbKey, const uint32_t* pulKeyLen) {
  if (pbKey == nullptr || pulKeyLen == nullptr || *pulKeyLen == 0) return CVR_INVALID_PARAMETER;
  const uint32_t len = *pulKeyLen;
  // Check every item before anything is loaded, so that a refused list changes nothing.
  uint32_t pos = 0;
  ImportItem item;
  while (pos < len) {
    if (!NextItem(pbKey, len, &pos, &item)) return CVR_DATA_INVALID;
    uint32_t size = 0;
    if (FieldOf(&m_privKey, item.tag, &size) != nullptr && item.len > size) return CVR_DATA_INVALID;
    // Only 1024-bit and 2048-bit moduli are accepted, since the bit length is derived from this
    // length below.
    if (item.tag == TLV_TAG_MODULUS && item.len != 128 && item.len != 256) return CVR_DATA_INVALID;
  }
  pos = 0;
  while (pos < len) {
    // The result can be ignored because the first pass has already parsed the same bytes
    // successfully.
    NextItem(pbKey, len, &pos, &item);
    ++m_ulPartsLoaded;
    uint32_t size = 0;
    BYTE* field = FieldOf(&m_privKey, item.tag, &size);
    if (field == nullptr) continue;
    PutRightAligned(field, size, item.value, item.len);
    if (item.tag == TLV_TAG_MODULUS) {
      PutRightAligned(m_pubKey.modulus, sizeof(m_pubKey.modulus), item.value, item.len);
      // A 128-byte modulus gives 1024 bits. This may differ from the size the object was created
      // with, and the block operations follow the imported one.
      m_privKey.bits = m_pubKey.bits = 8 * item.len;
    } else if (item.tag == TLV_TAG_PUBEXP) {
      PutRightAligned(m_pubKey.exponent, sizeof(m_pubKey.exponent), item.value, item.len);
    }
  }
  return m_ulPartsLoaded > 0 ? CVR_OK : CVR_KEY_INCOMPLETE;
}

CVRV CAsymCrypt::GenKeyPair(const uint16_t* pusBits) {
  if (pusBits == nullptr || (*pusBits != 1024 && *pusBits != 2048)) return CVR_INVALID_PARAMETER;
  m_usBits = *pusBits;
  // The previous key is gone from here on, even if the generation fails.
  ClearKeys(m_usBits);

  R_RANDOM_STRUCT random;
  R_RandomInit(&random);
  BYTE seed[RANDOM_BYTES_NEEDED];
  CVRV rv = CVR_GENERAL_FAILURE;
  if (CVGenRandom(seed, sizeof(seed))) {
    R_RandomUpdate(&random, seed, sizeof(seed));
    R_RSA_PROTO_KEY proto = {m_usBits, 1};
    rv = RSAGenerateKeyPair(&m_pubKey, &m_privKey, &proto, &random);
  }
  // The seed would allow the key to be reproduced, so it is wiped on success and failure alike, as
  // is the generator state after it.
  cvhash::WipeBytes(seed, sizeof(seed));
  R_RandomFinal(&random);
  if (rv != CVR_OK) {
    // A failed generation may have left partial key material; zeroing the count as well makes the
    // operations refuse the object.
    ClearKeys(m_usBits);
    m_ulPartsLoaded = 0;
    return rv;
  }
  m_ulPartsLoaded += 10;
  return CVR_OK;
}

// Shared by PrivateEncrypt and PrivateDecrypt, which are the same modular operation with the
// private key. The input must be exactly one modulus long, 128 bytes for 1024 bits. No padding is
// added or removed here, and the output length is dropped, so the caller must know the block size.
CVRV CAsymCrypt::PrivateBlock(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut) {
  if (pbIn == nullptr || pulInLen == nullptr || pbOut == nullptr || m_ulPartsLoaded == 0 ||
      *pulInLen != m_privKey.bits / 8)
    return CVR_INVALID_PARAMETER;
  uint32_t outLen = 0;
  return RSAPrivateBlock(pbOut, &outLen, pbIn, *pulInLen, &m_privKey);
}

CVRV CAsymCrypt::PrivateEncrypt(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut) {
  return PrivateBlock(pbIn, pulInLen, pbOut);
}

CVRV CAsymCrypt::PrivateDecrypt(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut) {
  return PrivateBlock(pbIn, pulInLen, pbOut);
}

// Recovers the block from the signature with the public key and compares it with the expected one.
// The expected block must be of full modulus length, so the caller supplies it with its padding
// already in place.
CVRV CAsymCrypt::VerifyRaw(const BYTE* pbExpected, const uint32_t* pulExpectedLen, const BYTE* pbSignature,
                           const uint32_t* pulSignatureLen) {
  if (pbExpected == nullptr || pulExpectedLen == nullptr || m_ulPartsLoaded == 0 ||
      *pulExpectedLen != m_pubKey.bits / 8 || pbSignature == nullptr || pulSignatureLen == nullptr)
    return CVR_INVALID_PARAMETER;
  BYTE work[1024];
  uint32_t workLen = 0;
  CVRV rv = RSAPublicBlock(work, &workLen, pbSignature, *pulSignatureLen, &m_pubKey);
  if (rv != CVR_OK) return rv;
  BYTE diff = 0;
  // Differences are collected over the whole block instead of stopping at the first one, so the
  // running time does not tell where a mismatch lies.
  for (uint32_t i = 0; i < *pulExpectedLen; ++i) diff |= static_cast<BYTE>(work[i] ^ pbExpected[i]);
  return diff == 0 ? CVR_OK : CVR_SIGNATURE_INVALID;
}

CVRV CAsymCrypt::PublicEncrypt(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut) {
  if (pbIn == nullptr || pulInLen == nullptr || pbOut == nullptr || m_ulPartsLoaded == 0) return CVR_INVALID_PARAMETER;
  uint32_t outLen = 0;
  return RSAPublicBlock(pbOut, &outLen, pbIn, *pulInLen, &m_pubKey);
}
