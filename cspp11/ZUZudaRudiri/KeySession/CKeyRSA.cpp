/*
 * Splits RSA work between the card and software. Signing, decryption and key generation go to the
 * device by file identifier, while verification and encryption load the cached public key into a
 * short-lived software RSA object. The public key enters the cache through generation, import or a
 * first read from the card, and a cached length of zero means that it is not there yet. Padding is
 * added and removed here in memory, so the card and the software RSA both work on blocks of
 * exactly the modulus length.
 */
#include "ZUZudaRudiri/KeySession/CKeyRSA.h"

#include <cstring>
#include <new>

#include "CVCrypto/HashBytes.h"
#include "CVCrypto/ISoftAsymCrypt.h"
#include "CVCrypto/KeyBlob.h"
#include "CVCrypto/PKCS1Padding.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/KeySession/CallLog.h"

namespace {

constexpr uint32_t kPermissions = 0x1F;
constexpr ALG_ID kCalgRsaSign = 0x2400;
constexpr ALG_ID kCalgRsaKeyx = 0xA400;
// Larger than the longest modulus (256 bytes), so the device has room for its answer before the
// length is checked.
constexpr DWORD kDecryptWork = 2048;

// The software RSA object of one operation.
class CSoftRsa {
 public:
  // A constructor cannot return a code, so the result is kept. Callers must test Result() before
  // using the arrow operator, which hands out the pointer unchecked.
  explicit CSoftRsa(stdAlgID alg) : m_p(nullptr) { m_rv = CreateAsymCrypt(&alg, &m_p); }
  ~CSoftRsa() {
    if (m_p) m_p->Release();
  }
  // Two copies would both release the same object.
  CSoftRsa(const CSoftRsa&) = delete;
  CSoftRsa& operator=(const CSoftRsa&) = delete;
  CVRV Result() const { return m_rv; }
  ISoftAsymCrypt* operator->() const { return m_p; }

 private:
  ISoftAsymCrypt* m_p;
  CVRV m_rv;
};

}  // namespace

// Without a key index the object is software-only and the sign flag is overwritten too, since no
// file identifier may be formed from it. With index 3 and sign flag 1 the files are 0xEF21 + 6 + 1
// = 0xEF28 (public) and 0xEF11 + 6 + 1 = 0xEF18 (private).
CKeyRSA::CKeyRSA(IDevice* pDevice, stdAlgID algID, WORD wKeyIndex, WORD wSignFlag, uint32_t dwKeySpec)
    : CKey(pDevice, algID, wKeyIndex, dwKeySpec),
      m_abPubKey(),
      m_wSignFlag(wKeyIndex == CV_KEY_NO_INDEX ? CV_KEY_NO_INDEX : wSignFlag),
      m_ulPubKeyLen(0),
      m_bSoftOnly(wKeyIndex == CV_KEY_NO_INDEX ? 1 : 0),
      m_bEncrypting(0),
      m_bDecrypting(0) {}

CKeyRSA::~CKeyRSA() = default;

// The KeySpec is tested first, so a software-only key with KeySpec 0 answers CVR_KEYSPEC_INVALID,
// not CVR_KEY_NOT_USABLE.
CVRV CKeyRSA::__CardKeyUsable() const {
  if (m_dwKeySpec == 0 || m_dwKeySpec == CV_KEYSPEC_SESSION) return CVR_KEYSPEC_INVALID;
  if (m_bSoftOnly || !m_pDevice) return CVR_KEY_NOT_USABLE;
  return CVR_OK;
}

CVRV CKeyRSA::Duplicate(IKey** ppKey) {
  if (!ppKey) return CVR_INVALID_PARAMETER;
  *ppKey = nullptr;
  // A software-only key must pass CV_KEY_NO_INDEX on, because the constructor derives that state
  // from the index. The direction flags are not carried over: the copy starts with no operation
  // begun.
  CKeyRSA* pCopy = new (std::nothrow)
      CKeyRSA(m_pDevice, m_algID, m_bSoftOnly ? CV_KEY_NO_INDEX : m_wKeyIndex, m_wSignFlag, m_dwKeySpec);
  if (!pCopy) return CVR_NO_MEMORY;
  std::memcpy(pCopy->m_abPubKey, m_abPubKey, sizeof m_abPubKey);
  // With the length copied as well, the copy does not read the card again for a key that is
  // already cached.
  pCopy->m_ulPubKeyLen = m_ulPubKeyLen;
  *ppKey = pCopy;
  return CVR_OK;
}

CVRV CKeyRSA::SetParam(const uint32_t*, const BYTE*) { return CVR_NOT_SUPPORTED; }

CVRV CKeyRSA::GetParam(const uint32_t* pdwParam, BYTE* pbOut, uint32_t* pulLen) {
  if (!pdwParam || !pulLen) return CVR_INVALID_PARAMETER;
  switch (*pdwParam) {
    case CV_KP_PERMISSIONS:
      return _CopyU32(kPermissions, pbOut, pulLen);
    case CV_KP_ALGID:
      // Any KeySpec other than the signature one is reported as a key exchange key.
      return _CopyU32(m_dwKeySpec == CV_KEYSPEC_SIGNATURE ? kCalgRsaSign : kCalgRsaKeyx, pbOut, pulLen);
    case CV_KP_BLOCKLEN:
    case CV_KP_KEYLEN:
      // Reported in bits: 8 * 256 = 2048 for the longer key. For RSA the block length equals the
      // key length.
      return _CopyU32(8 * ModulusLen(), pbOut, pulLen);
    default:
      return CVR_NOT_SUPPORTED;
  }
}

CVRV CKeyRSA::GenKey(const uint32_t*) {
  CVRV rv = CVR_OK;
  // rv is declared before the log object and so outlives it. The log is given the address of rv,
  // which is why the returns assign to rv first.
  CCallLog log("CKeyRSA::GenKey", &rv);
  rv = __CardKeyUsable();
  if (rv != CVR_OK) return rv;
  BYTE* pbBlob = nullptr;
  DWORD len = 0;
  rv = m_pDevice->GenKeyPair(m_algID, __PublicFID(), __PrivateFID(), &pbBlob, &len);
  if (rv == CVR_OK) {
    // The length comes from the device, so it is checked against the fixed cache before the copy.
    if (!pbBlob || len == 0 || len > sizeof m_abPubKey) {
      rv = CVR_DATA_INVALID;
    } else {
      std::memcpy(m_abPubKey, pbBlob, len);
      m_ulPubKeyLen = len;
    }
  }
  // The device allocated the blob, so the device frees it, whether or not the call or the length
  // check succeeded.
  if (pbBlob) m_pDevice->FreeBuffer(pbBlob);
  return rv;
}

CVRV CKeyRSA::Import(const uint32_t* pdwType, const BYTE* pbData, const uint32_t* pulLen, const uint32_t*) {
  CVRV rv = CVR_OK;
  CCallLog log("CKeyRSA::Import", &rv);
  if (!pbData || !pulLen || *pulLen == 0 || !pdwType) return rv = CVR_INVALID_PARAMETER;
  if (*pdwType == STD_KEY_TYPE_PRI) return rv = CVR_WRONG_STATE;
  if (*pdwType != STD_KEY_TYPE_PUB) return rv = CVR_INVALID_PARAMETER;
  // A key with card files cannot be given a foreign public key, which would no longer match its
  // private file.
  if (!m_bSoftOnly) return rv = CVR_KEY_EXISTS;
  if (*pulLen > sizeof m_abPubKey) return rv = CVR_DATA_INVALID;
  // The key must be one the software RSA can load, with a modulus of this key's length.
  TLV_ITEM* pItems = nullptr;
  uint32_t count = 0;
  if (ParseTLV(pbData, pulLen, &pItems, &count) != CVR_OK) return rv = CVR_DATA_INVALID;
  // Stays 0 when the blob has no modulus item, so the comparison below refuses such a blob as
  // well.
  uint32_t modulusLen = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (pItems[i].tag == TLV_TAG_MODULUS) modulusLen = pItems[i].len;
  FreeTLV(pItems, &count);
  if (modulusLen != ModulusLen()) return rv = CVR_DATA_INVALID;
  // A trial load: the cache is written only after the software RSA has accepted the blob, so a
  // refused import leaves an earlier key in place.
  CSoftRsa rsa(m_algID);
  if ((rv = rsa.Result()) != CVR_OK) return rv;
  if ((rv = rsa->ImportKey(pbData, pulLen)) != CVR_OK) return rv;
  // The key stays a key without files (index 0xFFFF), so that it is never taken for a container's.
  std::memcpy(m_abPubKey, pbData, *pulLen);
  m_ulPubKeyLen = *pulLen;
  return rv;
}

// The length is set last, after the read has been checked, so a failed read leaves it at 0 and the
// next call tries again.
CVRV CKeyRSA::__LoadPublicKey() {
  if (m_ulPubKeyLen != 0) return CVR_OK;
  if (m_bSoftOnly || !m_pDevice) return CVR_KEY_NOT_USABLE;
  DWORD len = sizeof m_abPubKey;
  const CVRV rv = m_pDevice->ReadPublicKey(__PublicFID(), m_abPubKey, &len);
  if (rv != CVR_OK) return rv;
  if (len == 0 || len > sizeof m_abPubKey) return CVR_DATA_INVALID;
  m_ulPubKeyLen = len;
  return CVR_OK;
}

// Even a length query loads the key, and __PublicOp relies on this. The KeySpec test comes first,
// so a key with KeySpec 0 is refused although it may hold a public key.
CVRV CKeyRSA::Export(const uint32_t* pdwType, BYTE* pbOut, uint32_t* pulLen) {
  CVRV rv = CVR_OK;
  CCallLog log("CKeyRSA::Export", &rv);
  if (!pdwType || !pulLen) return rv = CVR_INVALID_PARAMETER;
  if (m_dwKeySpec == 0 || m_dwKeySpec == CV_KEYSPEC_SESSION) return rv = CVR_KEYSPEC_INVALID;
  if (*pdwType == STD_KEY_TYPE_PRI) return rv = CVR_NOT_SUPPORTED;
  if (*pdwType != STD_KEY_TYPE_PUB) return rv = CVR_INVALID_PARAMETER;
  rv = __LoadPublicKey();
  if (rv != CVR_OK) return rv;
  if (!pbOut) {
    *pulLen = m_ulPubKeyLen;
    return rv;
  }
  if (*pulLen < m_ulPubKeyLen) {
    *pulLen = m_ulPubKeyLen;
    return rv = CVR_BUFFER_TOO_SMALL;
  }
  std::memcpy(pbOut, m_abPubKey, m_ulPubKeyLen);
  *pulLen = m_ulPubKeyLen;
  return rv;
}

CVRV CKeyRSA::EncryptInit(uint32_t) {
  m_bEncrypting = 1;
  m_bDecrypting = 0;
  return CVR_OK;
}

CVRV CKeyRSA::DecryptInit() {
  m_bDecrypting = 1;
  m_bEncrypting = 0;
  return CVR_OK;
}

// With a signature the block is the expected padded value and pbOut is not used; without one the
// block is enciphered into pbOut, which must hold ModulusLen() bytes.
CVRV CKeyRSA::__PublicOp(const BYTE* pbBlock, BYTE* pbOut, const BYTE* pbSignature) {
  const uint32_t type = STD_KEY_TYPE_PUB;
  uint32_t len = 0;
  // Called for its KeySpec checks and for filling the cache; the returned length is not needed.
  CVRV rv = Export(&type, nullptr, &len);
  if (rv != CVR_OK) return rv;
  CSoftRsa rsa(m_algID);
  if ((rv = rsa.Result()) != CVR_OK) return rv;
  rv = rsa->ImportKey(m_abPubKey, &m_ulPubKeyLen);
  if (rv != CVR_OK) return rv;
  const uint32_t k = ModulusLen();
  return pbSignature ? rsa->VerifyRaw(pbBlock, &k, pbSignature, &k) : rsa->PublicEncrypt(pbBlock, &k, pbOut);
}

CVRV CKeyRSA::Sign(const BYTE* pbData, const uint32_t* pulLen, BYTE* pbOut, uint32_t* pulOutLen) {
  CVRV rv = CVR_OK;
  CCallLog log("CKeyRSA::Sign", &rv);
  rv = __CardKeyUsable();
  if (rv != CVR_OK) return rv;
  if (!pbData || !pulLen || !pulOutLen) return rv = CVR_INVALID_PARAMETER;
  const uint32_t k = ModulusLen();
  // Tested before the length query is answered, so data too long for the padding fail even when
  // pbOut is null.
  if (*pulLen > k - CV_PKCS1_OVERHEAD) return rv = CVR_DATA_INVALID;
  if (!pbOut) {
    *pulOutLen = k;
    return rv;
  }
  if (*pulOutLen < k) {
    *pulOutLen = k;
    return rv = CVR_BUFFER_TOO_SMALL;
  }
  BYTE block[256];
  // PKCS#1 block type 1 is the signature form. This method adds no hash identifier of its own, so
  // the caller supplies the data as they are to be padded.
  const uint32_t type = 1;
  rv = PKCS1Pad(pbData, pulLen, &type, &k, block);
  if (rv != CVR_OK) return rv;
  DWORD outLen = *pulOutLen;
  rv = m_pDevice->RSAPrivateOp(__PrivateFID(), block, k, pbOut, &outLen);
  if (rv == CVR_OK) *pulOutLen = outLen;
  return rv;
}

CVRV CKeyRSA::Verify(const BYTE* pbData, const uint32_t* pulLen, const BYTE* pbSig, const uint32_t* pulSigLen) {
  CVRV rv = CVR_OK;
  CCallLog log("CKeyRSA::Verify", &rv);
  if (!pbData || !pulLen || !pbSig || !pulSigLen) return rv = CVR_INVALID_PARAMETER;
  const uint32_t k = ModulusLen();
  // Type 1 padding has no random part, so the block a valid signature must yield can be built
  // again and compared, without parsing what the signature opens to.
  BYTE expected[256];
  const uint32_t type = 1;
  rv = PKCS1Pad(pbData, pulLen, &type, &k, expected);
  if (rv != CVR_OK) return rv;
  // __PublicOp passes the modulus length for the signature too, so a shorter buffer must be
  // stopped here.
  if (*pulSigLen != k) return rv = CVR_SIGNATURE_INVALID;
  return rv = __PublicOp(expected, nullptr, pbSig);
}

CVRV CKeyRSA::Encrypt(const BYTE* pbData, const uint32_t* pulLen, BYTE* pbOut, uint32_t* pulOutLen,
                      uint32_t dwPadding) {
  CVRV rv = CVR_OK;
  CCallLog log("CKeyRSA::Encrypt", &rv);
  if (!pulOutLen) return rv = CVR_INVALID_PARAMETER;
  const uint32_t k = ModulusLen();
  if (!pbOut) {
    *pulOutLen = k;
    return rv;
  }
  if (*pulOutLen < k) {
    *pulOutLen = k;
    return rv = CVR_BUFFER_TOO_SMALL;
  }
  if (!pbData || !pulLen) return rv = CVR_INVALID_PARAMETER;
  BYTE block[256];
  // Without padding the caller's data are the block and must fill it exactly: 256 bytes for a
  // 2048-bit key.
  if (dwPadding == 0) {
    if (*pulLen != k) return rv = CVR_INVALID_PARAMETER;
    std::memcpy(block, pbData, k);
  } else {
    const uint32_t type = 2;
    rv = PKCS1Pad(pbData, pulLen, &type, &k, block);
    if (rv != CVR_OK) return rv;
  }
  BYTE result[256];
  // The result goes to a local buffer first, so the caller's output stays untouched when the
  // operation fails.
  rv = __PublicOp(block, result, nullptr);
  // The block holds the plaintext, so it is wiped before rv is looked at.
  cvhash::WipeBytes(block, sizeof block);
  if (rv != CVR_OK) return rv;
  std::memcpy(pbOut, result, k);
  *pulOutLen = k;
  return rv;
}

CVRV CKeyRSA::Decrypt(const BYTE* pbData, const uint32_t* pulLen, BYTE* pbOut, uint32_t* pulOutLen,
                      uint32_t dwPadding) {
  CVRV rv = CVR_OK;
  CCallLog log("CKeyRSA::Decrypt", &rv);
  rv = __CardKeyUsable();
  if (rv != CVR_OK) return rv;
  if (!pulOutLen) return rv = CVR_INVALID_PARAMETER;
  const uint32_t k = ModulusLen();
  // The query answers with the modulus length, an upper bound: with padding the plaintext turns
  // out shorter.
  if (!pbOut) {
    *pulOutLen = k;
    return rv;
  }
  if (!pbData || !pulLen || *pulLen != k) return rv = CVR_INVALID_PARAMETER;
  // The raw result is plaintext: kept only in this wiped buffer until it is unpadded.
  BYTE work[kDecryptWork];
  DWORD workLen = sizeof work;
  rv = m_pDevice->PrivateKeyDecrypt(__PrivateFID(), pbData, *pulLen, work, &workLen, 1);
  if (rv == CVR_OK) {
    if (dwPadding == 0) {
      if (workLen != k) {
        rv = CVR_INVALID_PARAMETER;
      } else if (*pulOutLen < k) {
        *pulOutLen = k;
        // The card has already done its work here; a caller with a short buffer has to repeat the
        // whole decryption.
        rv = CVR_BUFFER_TOO_SMALL;
      } else {
        std::memcpy(pbOut, work, k);
        *pulOutLen = k;
      }
    } else if (workLen != k) {
      rv = CVR_INVALID_PARAMETER;
    } else {
      const uint32_t type = 2, len = k;
      rv = PKCS1Unpad(work, &len, &type, &k, pbOut, pulOutLen);
    }
  }
  // Each outcome after the card call passes this line, so no return may be placed between the two.
  cvhash::WipeBytes(work, sizeof work);
  return rv;
}
