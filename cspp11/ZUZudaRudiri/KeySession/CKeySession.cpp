/*
 * Runs symmetric session keys by driving one cipher engine per key object, which may be a token or
 * a software engine. The constructor creates the engine and ties it to the token's record in the
 * shared session-key cache; if either step fails, m_bInit stays 0 and the operations refuse to
 * run. Afterwards a key is generated or imported, parameters are set, and an init call opens one
 * direction for its update and final calls. The two direction flags exclude each other, and most
 * errors clear the running one, so that a new init is needed. The final and decryption calls take
 * a flag that selects between CSP and PKCS#11 calling rules.
 */
#include "ZUZudaRudiri/KeySession/CKeySession.h"

#include <cstring>
#include <new>

#include "CVCache/CSharedMutexLock.h"
#include "CVCache/CacheInstances.h"
#include "CVCache/ICache.h"
#include "CVCommon/CVLog.h"
#include "CVCrypto/HashBytes.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/HardSymmBase/CHardSymmBase.h"
#include "ZUZudaRudiri/KeySession/CallLog.h"

namespace {

constexpr uint32_t kSessionKeyRecordLen = 48;
// SetKey is given no length and reads what its algorithm needs, so this must cover the longest key
// of the session algorithms; triple DES with three keys takes 24 bytes.
constexpr BYTE kRandomKeyLen = 24;

// Both tests are ranges, so they depend on the numeric order of the identifiers, not on their
// names.
bool IsSessionAlg(stdAlgID alg) {
  return (alg >= CV_ALGID_DES && alg <= CV_ALGID_3DES) ||
         (alg >= CV_ALGID_TOKEN_CIPHER5 && alg <= CV_ALGID_TOKEN_CIPHER3);
}

// Copies because the caller's bytes need not be aligned. Four readable bytes are required, as no
// length comes with them.
uint32_t ReadU32(const BYTE* pb) {
  uint32_t v = 0;
  std::memcpy(&v, pb, sizeof v);
  return v;
}

}  // namespace

CKeySession::CKeySession(IDevice* pDevice, stdAlgID algID)
    : CKey(pDevice, algID, CV_KEY_NO_INDEX, CV_KEYSPEC_SESSION),
      m_dwImportPadding(CV_PADDING_PKCS5),
      m_dwPermissions(0),
      m_bInitEncrypt(0),
      m_bInitDecrypt(0),
      m_pISymmBase(nullptr),
      m_bInit(0) {
  // Must come before the engine is created, since creation gives token engines only once they are
  // registered.
  CHardSymmBase::RegisterTokenEngine();
  m_pISymmBase = ISymmBase::CreateISymmBase(algID);
  // __BindCache uses the engine without a test, so it runs only when there is one.
  m_bInit = m_pISymmBase ? __BindCache() : 0;
}

CKeySession::~CKeySession() {
  if (m_pISymmBase) m_pISymmBase->Release();
}

// Returns 1 only when the cache has a record for this token's serial number. A missing device,
// serial number, cache or lock gives 0 and leaves the key object unusable.
uint32_t CKeySession::__BindCache() {
  if (!m_pDevice) return 0;
  char szSerial[CV_SN_BUFFER] = {};
  if (m_pDevice->GetSN(szSerial) != CVR_OK) return 0;
  // Ends the text whatever the device wrote, so that strlen stays inside the buffer.
  szSerial[sizeof szSerial - 1] = 0;
  const uint32_t len = static_cast<uint32_t>(std::strlen(szSerial));
  ICache* pCache = CCacheInstances::GetSessionKey();
  if (!pCache || len == 0) return 0;
  // Held from the search to the end of the method. Otherwise two processes could both miss the
  // record, and the later one would destroy card keys the earlier had just imported.
  CScopedSharedLock<ICache> lock(*pCache);
  if (!lock.Locked()) return 0;
  uint32_t offset = 0;
  bool bRecord = pCache->Find(szSerial, len, &offset) != FALSE;
  if (!bRecord) {
    const BYTE zeros[kSessionKeyRecordLen] = {};
    uint32_t keyLen = len;
    bRecord = pCache->Set(szSerial, &keyLen, zeros, nullptr) == CVR_OK;
    // A new record: no process knows what the card holds.
    if (bRecord)
      for (WORD id = 0; id < 3; ++id) m_pDevice->DestroySessionKey(id);
  }
  if (bRecord) m_pISymmBase->SetIDeviceAndSessionKeyCache(m_pDevice, pCache);
  return bRecord ? 1 : 0;
}

CVRV CKeySession::Duplicate(IKey** ppKey) {
  CVRV rv = CVR_OK;
  CCallLog log("CKeySession::Duplicate", &rv);
  if (!m_bInit) return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  if (!ppKey) return rv = CVR_INVALID_PARAMETER;
  *ppKey = nullptr;
  // The copy creates its own engine and binds itself to the cache, so the two objects share no
  // cipher state.
  CKeySession* pCopy = new (std::nothrow) CKeySession(m_pDevice, m_algID);
  if (!pCopy) return rv = CVR_NO_MEMORY;
  // Tested before m_bInit, because a missing engine also leaves m_bInit at 0 and would be reported
  // with the wrong code.
  if (!pCopy->m_pISymmBase) {
    delete pCopy;
    return rv = CVR_NO_MEMORY;
  }
  if (!pCopy->m_bInit) {
    delete pCopy;
    return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  pCopy->m_bExportable = m_bExportable;
  pCopy->m_dwImportPadding = m_dwImportPadding;
  pCopy->m_dwPermissions = m_dwPermissions;
  ISymmBase* src = m_pISymmBase;
  ISymmBase* dst = pCopy->m_pISymmBase;
  // Either sign of a key is enough to copy it. Only the settings are copied besides, not a running
  // operation, so the copy needs its own init call.
  if (src->IsKeySet() || src->GetKeyLen() != CV_SYMM_NONE) {
    // The copy carries the key (a token key is imported again through the copy's own engine),
    // the IV, the mode and the padding.
    BYTE key[CV_SYMM_KEY_MAX];
    uint32_t keyLen = sizeof key;
    rv = src->GetKey(key, &keyLen);
    if (rv == CVR_OK) rv = dst->SetKey(m_algID, key);
    // The key is in the clear in this buffer, so it is wiped whether or not the copy's engine
    // accepted it.
    cvhash::WipeBytes(key, sizeof key);
    BYTE iv[CV_SYMM_IV_MAX];
    uint32_t ivLen = sizeof iv;
    // An IV that cannot be read is no error: the copy then keeps the one its engine has.
    if (rv == CVR_OK && src->GetIV(iv, &ivLen) == CVR_OK) rv = dst->SetIV(iv, ivLen);
    if (rv == CVR_OK) rv = dst->SetMode(src->GetMode());
    if (rv == CVR_OK) rv = dst->SetPaddingType(src->GetPaddingType());
  } else {
    dst->SetMode(src->GetMode());
    dst->SetPaddingType(src->GetPaddingType());
  }
  // The caller gets a complete copy or a null pointer, never a half-filled object.
  if (rv != CVR_OK) {
    delete pCopy;
    return rv;
  }
  *ppKey = pCopy;
  return rv;
}

CVRV CKeySession::GenKey(const uint32_t* pdwFlags) {
  CVRV rv = CVR_OK;
  CCallLog log("CKeySession::GenKey", &rv);
  if (!m_bInit) return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  BYTE random[kRandomKeyLen];
  // The key bytes come from the card's random generator. All 24 are fetched whatever the
  // algorithm, and a shorter key leaves the rest unused.
  rv = m_pDevice->GetChallenge(random, kRandomKeyLen);
  if (rv == CVR_OK) {
    m_bExportable = (pdwFlags && (*pdwFlags & CV_CRYPT_EXPORTABLE)) ? 1 : 0;
    if (!IsSessionAlg(m_algID)) {
      rv = CVR_ALG_NOT_SUPPORTED;
    } else {
      // Generation returns padding and mode to PKCS5 and CBC, so other settings must be made after
      // it.
      m_dwImportPadding = CV_PADDING_PKCS5;
      m_pISymmBase->SetPaddingType(CV_PADDING_PKCS5);
      m_pISymmBase->SetMode(CV_MODE_CBC);
      rv = m_pISymmBase->SetKey(m_algID, random);
    }
  }
  // Reached on failure as well, so the random bytes never stay on the stack.
  cvhash::WipeBytes(random, sizeof random);
  if (rv != CVR_OK) CVLOG_ERR("CKeySession::GenKey failed. rv = 0x%08x", rv);
  return rv;
}

CVRV CKeySession::Import(const uint32_t*, const BYTE* pbData, const uint32_t* pulLen, const uint32_t* pdwFlags) {
  CVRV rv = CVR_OK;
  CCallLog log("CKeySession::Import", &rv);
  if (!m_bInit) return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  if (!pbData || !pulLen) return rv = CVR_INVALID_PARAMETER;
  if (!IsSessionAlg(m_algID)) return rv = CVR_ALG_NOT_SUPPORTED;
  // The length must match exactly, since SetKey receives only a pointer and could not notice a
  // short buffer.
  if (*pulLen != StdAlgKeyLen(m_algID)) {
    CVLOG_ERR("CKeySession::Import failed. The key length %u does not fit the algorithm.", *pulLen);
    return rv = CVR_KEY_LEN_INVALID;
  }
  // When the engine refuses the key, padding, mode and the exportable flag keep their earlier
  // values.
  rv = m_pISymmBase->SetKey(m_algID, pbData);
  if (rv != CVR_OK) return rv;
  // Uses the stored import padding, not the engine's current one, so a padding set through
  // SetParam before the import is lost and must be set again.
  m_pISymmBase->SetPaddingType(m_dwImportPadding);
  m_pISymmBase->SetMode(CV_MODE_CBC);
  m_bExportable = (pdwFlags && (*pdwFlags & CV_CRYPT_EXPORTABLE)) ? 1 : 0;
  return rv;
}

CVRV CKeySession::Export(const uint32_t*, BYTE* pbOut, uint32_t* pulLen) {
  CVRV rv = CVR_OK;
  CCallLog log("CKeySession::Export", &rv);
  if (!m_bInit) return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  // Tested before the key and the arguments: an unexportable key gives this code even for a plain
  // length query.
  if (!m_bExportable) {
    CVLOG_ERR("CKeySession::Export failed. Key is not exportable.");
    return rv = CVR_KEY_NOT_EXPORTABLE;
  }
  if (!m_pISymmBase->IsKeySet()) return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  if (!pulLen) return rv = CVR_INVALID_PARAMETER;
  const uint32_t keyLen = m_pISymmBase->GetKeyLen();
  if (!pbOut) {
    *pulLen = keyLen;
    return rv;
  }
  if (*pulLen < keyLen) {
    *pulLen = keyLen;
    return rv = CVR_BUFFER_TOO_SMALL;
  }
  return rv = m_pISymmBase->GetKey(pbOut, pulLen);
}

CVRV CKeySession::SetParam(const uint32_t* pdwParam, const BYTE* pbData) {
  CVRV rv = CVR_OK;
  CCallLog log("CKeySession::SetParam", &rv);
  if (!m_bInit) return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  if (!pdwParam || !pbData || *pdwParam < CV_KP_IV || *pdwParam > CV_KP_SALT_EX) return rv = CVR_INVALID_PARAMETER;
  switch (*pdwParam) {
    case CV_KP_IV:
      if (m_pISymmBase->GetIVLen() == CV_SYMM_NONE) return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
      // No length comes with the data, so the caller must supply as many bytes as the engine's IV
      // has.
      return rv = m_pISymmBase->SetIV(pbData, m_pISymmBase->GetIVLen());
    case CV_KP_SALT:
    case CV_KP_SALT_EX:
      // A salt is accepted and dropped; GetParam goes on reporting an empty one.
      return rv;
    case CV_KP_PADDING:
      return rv = m_pISymmBase->SetPaddingType(ReadU32(pbData));
    case CV_KP_MODE:
      return rv = m_pISymmBase->SetMode(ReadU32(pbData));
    case CV_KP_PERMISSIONS:
      // Only stored, for GetParam and Duplicate; no operation in this class is restricted by it.
      m_dwPermissions = ReadU32(pbData);
      return rv;
    case CV_KP_ALGID: {
      const ALG_ID calg = ReadU32(pbData);
      const stdAlgID alg = CalgToAlgId(&calg);
      // Naming the current algorithm changes nothing, so the key and a running operation survive.
      if (alg == m_algID) return rv;
      // The new engine is made before the old one is released, so an unsupported algorithm leaves
      // the key object as it was.
      ISymmBase* pNew = IsSessionAlg(alg) ? ISymmBase::CreateISymmBase(alg) : nullptr;
      if (!pNew) return rv = CVR_INVALID_PARAMETER;
      // The new engine has no key; it is not bound to the session-key cache, so a token engine
      // made this way refuses a key until the key object is made again.
      m_pISymmBase->Release();
      m_pISymmBase = pNew;
      m_algID = alg;
      // A running operation belonged to the released engine and cannot go on.
      m_bInitEncrypt = m_bInitDecrypt = 0;
      return rv;
    }
    default:
      return rv = CVR_INVALID_PARAMETER;
  }
}

CVRV CKeySession::GetParam(const uint32_t* pdwParam, BYTE* pbOut, uint32_t* pulLen) {
  CVRV rv = CVR_OK;
  CCallLog log("CKeySession::GetParam", &rv);
  if (!m_bInit) return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  if (!pdwParam || !pulLen || *pdwParam < CV_KP_IV || *pdwParam > CV_KP_KEYLEN || *pdwParam == CV_KP_MODE_BITS)
    return rv = CVR_INVALID_PARAMETER;
  switch (*pdwParam) {
    case CV_KP_IV: {
      const uint32_t ivLen = m_pISymmBase->GetIVLen();
      // An IV is reported only once a key is present, even if the engine already knows its IV
      // length.
      if (ivLen == CV_SYMM_NONE || m_pISymmBase->GetKeyLen() == CV_SYMM_NONE)
        return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
      if (!pbOut) {
        *pulLen = ivLen;
        return rv;
      }
      return rv = m_pISymmBase->GetIV(pbOut, pulLen);
    }
    case CV_KP_SALT:
      *pulLen = 0;
      return rv;
    case CV_KP_PADDING:
      return rv = _CopyU32(m_pISymmBase->GetPaddingType(), pbOut, pulLen);
    case CV_KP_MODE:
      return rv = _CopyU32(m_pISymmBase->GetMode(), pbOut, pulLen);
    case CV_KP_PERMISSIONS:
      return rv = _CopyU32(m_dwPermissions, pbOut, pulLen);
    case CV_KP_ALGID:
      return rv = _CopyU32(AlgIdToCalg(&m_algID), pbOut, pulLen);
    default: {
      // The range test above lets block length and key length through to here; whatever is not the
      // block length is answered with the key length.
      const uint32_t bytes = *pdwParam == CV_KP_BLOCKLEN ? m_pISymmBase->GetBlockLen() : m_pISymmBase->GetKeyLen();
      if (bytes == CV_SYMM_NONE) return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
      // Engines count in bytes and callers expect bits: a 16-byte block is reported as 128.
      return rv = _CopyU32(8 * bytes, pbOut, pulLen);
    }
  }
}

// Selector 0 asks for decryption; any other value asks for encryption.
CVRV CKeySession::GetOperationState(uint32_t dwSelector, uint32_t* pdwState) {
  if (!m_bInit) return CVR_KEY_OPERATION_NOT_INITIALIZED;
  if (!pdwState) return CVR_INVALID_PARAMETER;
  *pdwState = dwSelector == 0 ? m_bInitDecrypt : m_bInitEncrypt;
  return CVR_OK;
}

// ---- Encryption ------------------------------------------------------------------------------------

CVRV CKeySession::EncryptInit(uint32_t) {
  CVRV rv = CVR_OK;
  CCallLog log("CKeySession::EncryptInit", &rv);
  if (!m_bInit) return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  rv = m_pISymmBase->EncryptInit();
  // The flags change only on success; a failed init leaves them as they were.
  if (rv == CVR_OK) {
    m_bInitEncrypt = 1;
    m_bInitDecrypt = 0;
  }
  return rv;
}

CVRV CKeySession::EncryptUpdate(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut, uint32_t* pulOutLen,
                                uint32_t) {
  CVRV rv = CVR_OK;
  CCallLog log("CKeySession::EncryptUpdate", &rv);
  if (!m_bInit) return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  if (!pulOutLen) return rv = CVR_INVALID_PARAMETER;
  if (!m_bInitEncrypt) {
    CVLOG_ERR("CKeySession::EncryptUpdate return CVR_KEY_OPERATION_NOT_INITIALIZED. m_bInitEncrypt is False!");
    *pulOutLen = 0;
    return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  // An empty update counts as an error and ends the operation, unlike an empty final call.
  if (!pbIn || !pulInLen || *pulInLen == 0) {
    *pulOutLen = 0;
    m_bInitEncrypt = 0;
    return rv = CVR_INVALID_PARAMETER;
  }
  rv = m_pISymmBase->EncryptUpdate(pbIn, *pulInLen, pbOut, pulOutLen);
  // A short output buffer lets the caller repeat the call with a larger one; any other error
  // requires a new EncryptInit.
  if (rv != CVR_OK && rv != CVR_BUFFER_TOO_SMALL) m_bInitEncrypt = 0;
  return rv;
}

// Serves three cases: a whole PKCS#11 message in one call, the end of a PKCS#11 multi-part
// operation without data, and a CSP final call that may bring the last data.
CVRV CKeySession::EncryptFinal(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut, uint32_t* pulOutLen,
                               uint32_t bUsingForCSP) {
  CVRV rv = CVR_OK;
  CCallLog log("CKeySession::EncryptFinal", &rv);
  if (!m_bInit) return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  if (!pulOutLen) return rv = CVR_INVALID_PARAMETER;
  if (!m_bInitEncrypt) {
    *pulOutLen = 0;
    return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  const uint32_t len = (pbIn && pulInLen) ? *pulInLen : 0;
  if (!bUsingForCSP && len > 0) {
    // A PKCS#11 single-part encryption.
    rv = m_pISymmBase->Encrypt(pbIn, len, pbOut, pulOutLen);
    // A length query or a short buffer must leave the operation open, since the caller will come
    // back with the real buffer.
    const bool bQuery = !pbOut && rv == CVR_OK;
    if (!bQuery && rv != CVR_BUFFER_TOO_SMALL) m_bInitEncrypt = 0;
    return rv;
  }
  const uint32_t padding = m_pISymmBase->GetPaddingType();
  const uint32_t block = m_pISymmBase->GetBlockLen();
  // Counts the bytes the engine still holds from earlier updates, in 64 bits so that the sum
  // cannot wrap.
  const uint64_t total = static_cast<uint64_t>(len) + m_pISymmBase->GetReservedDataSize();
  const bool bStream = __Stream();
  if (padding != CV_PADDING_NONE && padding != CV_PADDING_PKCS5) {
    m_bInitEncrypt = 0;
    return rv = CVR_INVALID_PARAMETER;
  }
  // Without padding a block cipher cannot complete a partial block. This ends the operation even
  // when the call was only a length query.
  if (padding == CV_PADDING_NONE && !bStream && total % block != 0) {
    *pulOutLen = 0;
    m_bInitEncrypt = 0;
    return rv = CVR_BLOCK_NOT_ALIGNED;
  }
  const uint64_t whole = bStream ? len : total - total % block;
  // With 16-byte blocks, 5 held bytes and 20 new ones, total is 25, whole is 16 and PKCS5 brings
  // the need to 32. Aligned data gain a full block: 32 bytes need 48. A stream needs just the new
  // length.
  const uint64_t needed = whole + (!bStream && padding == CV_PADDING_PKCS5 ? block : 0);
  // Lengths are returned in 32 bits, so a larger need must be refused before the casts below.
  if (needed > 0xFFFFFFFFu) {
    m_bInitEncrypt = 0;
    return rv = CVR_INVALID_PARAMETER;
  }
  if (!pbOut) {
    *pulOutLen = static_cast<uint32_t>(needed);
    return rv;
  }
  // Both steps fit, or neither runs.
  if (*pulOutLen < needed) {
    *pulOutLen = static_cast<uint32_t>(needed);
    return rv = CVR_BUFFER_TOO_SMALL;
  }
  // Goes in as the room available and comes back as the bytes written, which tells the final step
  // where to continue and how much room is left.
  uint32_t first = *pulOutLen;
  if (len > 0) {
    rv = m_pISymmBase->EncryptUpdate(pbIn, len, pbOut, &first);
  } else {
    first = 0;
  }
  uint32_t second = *pulOutLen - first;
  if (rv == CVR_OK) rv = m_pISymmBase->EncryptFinal(pbOut + first, &second);
  // Once the data have gone into the engine the call cannot be repeated, so the operation ends on
  // success and on failure.
  m_bInitEncrypt = 0;
  if (rv == CVR_OK) *pulOutLen = first + second;
  return rv;
}

// ---- Decryption ------------------------------------------------------------------------------------

CVRV CKeySession::DecryptInit() {
  CVRV rv = CVR_OK;
  CCallLog log("CKeySession::DecryptInit", &rv);
  if (!m_bInit) return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  rv = m_pISymmBase->DecryptInit();
  // As with encryption, the direction switches only when the engine has accepted the init.
  if (rv == CVR_OK) {
    m_bInitEncrypt = 0;
    m_bInitDecrypt = 1;
  }
  return rv;
}

CVRV CKeySession::DecryptUpdate(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut, uint32_t* pulOutLen,
                                uint32_t bUsingForCSP) {
  CVRV rv = CVR_OK;
  CCallLog log("CKeySession::DecryptUpdate", &rv);
  if (!m_bInit) return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  if (!pulOutLen) return rv = CVR_INVALID_PARAMETER;
  if (!m_bInitDecrypt) {
    *pulOutLen = 0;
    return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  rv = bUsingForCSP ? __DecryptUpdateForCSP(pbIn, pulInLen, pbOut, pulOutLen)
                    : __DecryptUpdateForP11(pbIn, pulInLen, pbOut, pulOutLen);
  // Only a short buffer keeps the operation open. A null argument refused by either helper ends it
  // too.
  if (rv != CVR_OK && rv != CVR_BUFFER_TOO_SMALL) m_bInitDecrypt = 0;
  return rv;
}

// Passes 0 for bKeepBack, so no block is held for later: the caller hands the last data to the
// final call itself. Hence each piece must consist of whole blocks, and a null output is an error,
// not a query.
CVRV CKeySession::__DecryptUpdateForCSP(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut, uint32_t* pulOutLen) {
  if (!pbIn || !pulInLen || !pbOut) return CVR_INVALID_PARAMETER;
  if (!__Stream() && *pulInLen % m_pISymmBase->GetBlockLen() != 0) return CVR_DATA_INVALID;
  const CVRV rv = m_pISymmBase->DecryptUpdate(pbIn, *pulInLen, pbOut, pulOutLen, 0);
  if (rv != CVR_OK) CVLOG_ERR("DecryptUpdateForCSP failed. DecryptUpdate return 0x%08x", rv);
  return rv;
}

// Passes 1 for bKeepBack: the caller does not say which piece is the last, so the engine holds
// back what may contain the padding until the final call.
CVRV CKeySession::__DecryptUpdateForP11(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut, uint32_t* pulOutLen) {
  if (!pbIn || !pulInLen) return CVR_INVALID_PARAMETER;
  const uint32_t padding = m_pISymmBase->GetPaddingType();
  if (!pbOut && padding != CV_PADDING_NONE && padding != CV_PADDING_PKCS5) return CVR_GENERAL_FAILURE;
  const CVRV rv = m_pISymmBase->DecryptUpdate(pbIn, *pulInLen, pbOut, pulOutLen, 1);
  if (rv != CVR_OK) CVLOG_ERR("DecryptUpdateForP11 failed. DecryptUpdate return 0x%08x", rv);
  return rv;
}

CVRV CKeySession::DecryptFinal(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut, uint32_t* pulOutLen,
                               uint32_t bUsingForCSP) {
  CVRV rv = CVR_OK;
  CCallLog log("CKeySession::DecryptFinal", &rv);
  if (!m_bInit) return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  if (!pulOutLen) return rv = CVR_INVALID_PARAMETER;
  if (!m_bInitDecrypt) {
    *pulOutLen = 0;
    return rv = CVR_KEY_OPERATION_NOT_INITIALIZED;
  }
  // The CSP form expects the last ciphertext in this call, while the PKCS#11 form takes either a
  // whole message or nothing.
  rv = bUsingForCSP ? __DecryptFinalForCSP(pbIn, pulInLen, pbOut, pulOutLen)
                    : __DecryptFinalForP11(pbIn, pulInLen, pbOut, pulOutLen);
  // A length query and a short output keep the operation; everything else ends it.
  const bool bQuery = !pbOut && rv == CVR_OK;
  if (!bQuery && rv != CVR_BUFFER_TOO_SMALL) m_bInitDecrypt = 0;
  return rv;
}

CVRV CKeySession::__DecryptFinalForCSP(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut, uint32_t* pulOutLen) {
  if (!pbIn || !pulInLen || !pbOut) return CVR_INVALID_PARAMETER;
  const uint32_t len = *pulInLen;
  if (!__Stream() && len % m_pISymmBase->GetBlockLen() != 0) return CVR_DATA_INVALID;
  // Room for the full ciphertext is required even though the plaintext may be shorter, because the
  // data are deciphered inside the output buffer.
  if (*pulOutLen < len) {
    *pulOutLen = len;
    return CVR_BUFFER_TOO_SMALL;
  }
  if (__Stream()) {
    // The stream path has no last block to hold: the data go through an update, then the end.
    CVRV rv = m_pISymmBase->DecryptUpdate(pbIn, len, pbOut, pulOutLen, 0);
    uint32_t none = 0;
    // Gives the final call a non-null output, since a null one stands for a length query; its
    // length of 0 lets nothing be written.
    BYTE dummy[1];
    if (rv == CVR_OK) rv = m_pISymmBase->DecryptFinal(dummy, &none, 0);
    return rv;
  }
  // The engine deciphers the data in the output in place.
  if (pbOut != pbIn) std::memmove(pbOut, pbIn, len);
  // Goes in as the ciphertext length and comes back as the plaintext length; the caller's length
  // is set only on success.
  uint32_t n = len;
  const CVRV rv = m_pISymmBase->DecryptFinal(pbOut, &n, 0);
  if (rv == CVR_OK) *pulOutLen = n;
  return rv;
}

CVRV CKeySession::__DecryptFinalForP11(const BYTE* pbIn, const uint32_t* pulInLen, BYTE* pbOut, uint32_t* pulOutLen) {
  const uint32_t len = (pbIn && pulInLen) ? *pulInLen : 0;
  // Data in a final call mean a whole message in one call, not the last part of a sequence.
  if (len > 0) return m_pISymmBase->Decrypt(pbIn, len, pbOut, pulOutLen);
  const uint32_t padding = m_pISymmBase->GetPaddingType();
  if (padding != CV_PADDING_NONE && padding != CV_PADDING_PKCS5) return CVR_INVALID_PARAMETER;
  // Without padding the held bytes must form whole blocks: 20 held bytes with 16-byte blocks leave
  // 4 and are refused. A stream has no such limit.
  if (padding == CV_PADDING_NONE && !__Stream() && m_pISymmBase->GetReservedDataSize() % m_pISymmBase->GetBlockLen())
    return CVR_BLOCK_NOT_ALIGNED;
  // Releases what the updates held back. A null pbOut goes through to the engine, and DecryptFinal
  // then keeps the operation open on success.
  return m_pISymmBase->DecryptFinal(pbOut, pulOutLen, 1);
}
