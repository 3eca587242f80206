/*
 * Reads key attributes, exported key values and digests for the session's operations, checking
 * each length before the result is handed on. The readers for numbers and flags build on
 * ReadKeyAttr and turn a failed read into a default or false. ReadHashValue asks HashValueSize
 * first, so capacity is settled before the digest is fetched.
 */
#include "ZUZudaRudiri/Session/SessionKeyValue.h"

#include "CVCrypto/IHash.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Object/IObject.h"

CK_RV ReadKeyAttr(IObject* pObject, CK_ATTRIBUTE_TYPE type, void* pValue, CK_ULONG ulLen) {
  if (pObject == nullptr || pValue == nullptr) return CKR_ARGUMENTS_BAD;
  CK_ATTRIBUTE attr = {type, pValue, ulLen};
  const CK_ULONG ulOne = 1;
  const CK_RV rv = pObject->GetAttributeValue(&attr, &ulOne);
  if (rv != CKR_OK) return rv;
  // The object reports the real length in attr, so a shorter value is refused rather than returned
  // partly filled.
  return attr.ulValueLen == ulLen ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_ULONG ReadKeyU32Or(IObject* pObject, CK_ATTRIBUTE_TYPE type, CK_ULONG ulDefault) {
  CK_ULONG ulValue = 0;
  return ReadKeyAttr(pObject, type, &ulValue, sizeof(ulValue)) == CKR_OK ? ulValue : ulDefault;
}

bool KeyFlagSet(IObject* pObject, CK_ATTRIBUTE_TYPE type) {
  CK_BBOOL b = 0;
  return ReadKeyAttr(pObject, type, &b, sizeof(b)) == CKR_OK && b == 1;
}

CK_RV ExportKeyValue(IKey* pKey, CSessionKeyValue* pValue, CK_ULONG* pulLen) {
  if (pKey == nullptr || pValue == nullptr || pulLen == nullptr) return CKR_ARGUMENTS_BAD;
  const uint32_t dwType = 0;
  uint32_t ulLen = 0;
  CK_RV rv = pKey->Export(&dwType, nullptr, &ulLen);
  if (rv != CVR_OK) return rv;
  // The length query comes first because the second export writes into a fixed 512-byte buffer: a
  // 513-byte key stops here, and so does an empty one.
  if (ulLen == 0 || ulLen > CV_SESSION_KEY_VALUE_MAX) return CVR_DATA_INVALID;
  rv = pKey->Export(&dwType, pValue->get(), &ulLen);
  if (rv != CVR_OK) return rv;
  *pulLen = ulLen;
  return CKR_OK;
}

CK_RV HashValueSize(IHash* pHash, CK_ULONG* pulSize) {
  if (pHash == nullptr || pulSize == nullptr) return CVR_INVALID_PARAMETER;
  const uint32_t dwParam = CV_HP_HASHSIZE;
  uint32_t ulSize = 0, ulLen = sizeof(ulSize);
  const CK_RV rv = pHash->GetHashParam(&dwParam, reinterpret_cast<BYTE*>(&ulSize), &ulLen);
  if (rv != CVR_OK) return rv;
  *pulSize = ulSize;
  return CKR_OK;
}

CK_RV ReadHashValue(IHash* pHash, CK_BYTE* pbOut, CK_ULONG* pulLen) {
  if (pbOut == nullptr || pulLen == nullptr) return CVR_INVALID_PARAMETER;
  CK_ULONG ulSize = 0;
  CK_RV rv = HashValueSize(pHash, &ulSize);
  if (rv != CKR_OK) return rv;
  // With a 20-byte digest and a capacity of 16, the caller gets 20 back and can call again with a
  // larger buffer.
  if (*pulLen < ulSize) {
    *pulLen = ulSize;
    return CVR_BUFFER_TOO_SMALL;
  }
  const uint32_t dwParam = CV_HP_HASHVAL;
  uint32_t ulLen = *pulLen;
  rv = pHash->GetHashParam(&dwParam, pbOut, &ulLen);
  if (rv == CVR_OK) *pulLen = ulLen;
  return rv;
}
