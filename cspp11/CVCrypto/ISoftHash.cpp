/*
 * Maps an algorithm identifier to one of five digest classes and hands the caller a new object.
 * The output is cleared before the choice, so a refused identifier or a failed allocation leaves
 * null there, and the caller ends the object's life with Release.
 */
#include "CVCrypto/ISoftHash.h"

#include <new>

#include "CVCrypto/CMD5.h"
#include "CVCrypto/CSHA1.h"
#include "CVCrypto/CSHA256.h"
#include "CVCrypto/CSM3.h"
#include "CVCrypto/CSSL3SHAMD5.h"

CVRV ISoftHash::CreateISoftHash(const stdAlgID* pAlgID, ISoftHash** ppHash) {
  if (pAlgID == nullptr || ppHash == nullptr) return CVR_INVALID_PARAMETER;
  *ppHash = nullptr;
  ISoftHash* hash = nullptr;
  switch (*pAlgID) {
    case CV_ALGID_MD5:
      hash = new (std::nothrow) CMD5();
      break;
    case CV_ALGID_SSL3_SHAMD5:
      hash = new (std::nothrow) CSSL3SHAMD5();
      break;
    case CV_ALGID_SM3:
      hash = new (std::nothrow) CSM3();
      break;
    case CV_ALGID_SHA1:
      hash = new (std::nothrow) CSHA1();
      break;
    case CV_ALGID_SHA256:
      hash = new (std::nothrow) CSHA256();
      break;
    default:
      return CVR_ALG_NOT_SUPPORTED;
  }
  if (hash == nullptr) return CVR_NO_MEMORY;
  *ppHash = hash;
  return CVR_OK;
}
