/*
 * Wraps a digest engine in a hash object that keeps its finished value. CreateIHash builds and
 * initialises the object, HashData passes input to the engine, and GetHashParam finalises on the
 * first request for the value and answers later ones from the cache. m_bFinished marks the cached
 * value as valid and closes the object to more input until Init. SetHashParam fills the same cache
 * with a value from the caller.
 */
#include "CVCrypto/CHash.h"

#include <cstring>
#include <new>

namespace {

// The caller-buffer protocol for one parameter value.
CVRV CopyValue(const void* pValue, uint32_t ulSize, BYTE* pbOut, uint32_t* pulLen) {
  // A null buffer asks for the size; a short one fails but also reports it. For a 4-byte value and
  // *pulLen of 2, *pulLen becomes 4 and nothing is copied.
  if (!pbOut) {
    *pulLen = ulSize;
    return CVR_OK;
  }
  if (*pulLen < ulSize) {
    *pulLen = ulSize;
    return CVR_BUFFER_TOO_SMALL;
  }
  std::memcpy(pbOut, pValue, ulSize);
  *pulLen = ulSize;
  return CVR_OK;
}

}  // namespace

CVRV IHash::CreateIHash(IDevice* pDevice, const stdAlgID* pAlgID, IHash** ppHash) {
  if (!ppHash) return CVR_INVALID_PARAMETER;
  *ppHash = nullptr;
  if (!pDevice || !pAlgID) return CVR_INVALID_PARAMETER;
  if (*pAlgID < CV_ALGID_MD5 || *pAlgID > CV_ALGID_SHA256) return CVR_ALG_NOT_SUPPORTED;
  CHash* pHash = new (std::nothrow) CHash(pDevice, *pAlgID);
  if (!pHash) return CVR_NO_MEMORY;
  CVRV rv = pHash->Init(pAlgID);
  if (rv != CVR_OK) {
    pHash->Release();
    return rv;
  }
  *ppHash = pHash;
  return CVR_OK;
}

CHash::CHash(IDevice* pDevice, stdAlgID) : m_pDevice(pDevice), m_bFinished(0), m_abValue(), m_ulValueLen(0) {
  m_digest.SetDevice(pDevice);
}

void CHash::Release() { delete this; }

CVRV CHash::Duplicate(IHash** ppHash) {
  if (!ppHash) return CVR_INVALID_PARAMETER;
  *ppHash = nullptr;
  // The constructor ignores the identifier; CopyFrom brings it over with the running state.
  CHash* pCopy = new (std::nothrow) CHash(m_pDevice, m_digest.GetAlgID());
  if (!pCopy) return CVR_NO_MEMORY;
  if (pCopy->m_digest.CopyFrom(m_digest) != CVR_OK) {
    delete pCopy;
    return CVR_NO_MEMORY;
  }
  pCopy->m_bFinished = m_bFinished;
  std::memcpy(pCopy->m_abValue, m_abValue, sizeof m_abValue);
  pCopy->m_ulValueLen = m_ulValueLen;
  *ppHash = pCopy;
  return CVR_OK;
}

CVRV CHash::GetHashParam(const uint32_t* pdwParam, BYTE* pbOut, uint32_t* pulLen) {
  if (!pdwParam || !pulLen) return CVR_INVALID_PARAMETER;
  switch (*pdwParam) {
    case CV_HP_ALGID: {
      const stdAlgID alg = m_digest.GetAlgID();
      if (alg == CV_DIGEST_NO_ALG) return CVR_HASH_FINISHED;
      const uint32_t calg = AlgIdToCalg(&alg);
      return CopyValue(&calg, sizeof calg, pbOut, pulLen);
    }
    case CV_HP_HASHVAL: {
      // Even a size query finalises here, after which HashData is refused. The cache lets a call
      // that got only the size, or CVR_BUFFER_TOO_SMALL, be repeated for the value.
      if (!m_bFinished) {
        // The value lands in the cache directly.
        uint32_t len = sizeof m_abValue;
        const CVRV rv = m_digest.Final(m_abValue, &len);
        if (rv != CVR_OK) return rv;
        m_ulValueLen = len;
        m_bFinished = 1;
      }
      return CopyValue(m_abValue, m_ulValueLen, pbOut, pulLen);
    }
    case CV_HP_HASHSIZE: {
      const uint32_t size = m_digest.GetHashLen();
      if (size == 0) return CVR_HASH_FINISHED;
      return CopyValue(&size, sizeof size, pbOut, pulLen);
    }
    default:
      return CVR_INVALID_PARAMETER;
  }
}

CVRV CHash::SetHashParam(const uint32_t* pdwParam, const BYTE* pbData) {
  if (!pdwParam || *pdwParam != CV_HP_HASHVAL || !pbData) return CVR_INVALID_PARAMETER;
  if (m_bFinished) return CVR_DATA_INVALID;
  const uint32_t len = m_digest.GetHashLen();
  if (len == 0) return CVR_HASH_FINISHED;
  // No length is passed in, so pbData must hold GetHashLen() bytes.
  std::memcpy(m_abValue, pbData, len);
  m_ulValueLen = len;
  m_bFinished = 1;
  return CVR_OK;
}

CVRV CHash::Init(const stdAlgID* pAlgID) {
  if (!pAlgID) return CVR_INVALID_PARAMETER;
  m_bFinished = 0;
  m_ulValueLen = 0;
  return m_digest.Init(*pAlgID);
}

CVRV CHash::HashData(const BYTE* pbData, const uint32_t* pulLen) {
  if (m_bFinished) return CVR_HASH_FINISHED;
  return m_digest.Update(pbData, pulLen);
}

CVRV CHash::Final(BYTE* pbOut, uint32_t* pulLen) {
  if (m_bFinished) return CVR_HASH_FINISHED;
  // The digest goes to the caller only; the cache and m_bFinished stay as they are.
  return m_digest.Final(pbOut, pulLen);
}
