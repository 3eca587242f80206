/*
 * Implements the key level of the object tree: it matches, reads, checks and stores the attributes
 * common to keys, and links a key object to its place on the card. Updates run through
 * CV_KEY_VALUES: GetKeyValues takes a snapshot, ReadKeyValues overlays a template on it, and
 * SetKeyValues stores the result. FindContainerByModulus looks for the stored key with a given
 * modulus and records its file id in the object; it depends on the card algorithm id being set
 * beforehand. The two converters at the end turn R_RSA key structures into tagged blobs.
 */
#include "ZUZudaRudiri/Object/CObjKey.h"

#include <cstring>
#include <memory>

#include "CVCrypto/AlgID.h"
#include "CVCrypto/KeyBlob.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Object/ObjectHelpers.h"

namespace {

// The export buffer of one stored key's public part: 'n', a two-byte length, the modulus, then
// 'e'. The modulus value begins at byte 3.
constexpr uint32_t kExportBufLen = 512;
// One tag byte and two length bytes come before the modulus.
constexpr uint32_t kExportModulusOffset = 3;

// Lets unique_ptr give a key back through Release instead of delete.
struct KeyReleaser {
  void operator()(IKey* pKey) const { pKey->Release(); }
};

// Lengths must be equal before any byte is compared. Two empty values match even when the
// template's pointer is null; a null pointer with a positive length does not.
bool MatchTemplateBytes(const CK_ATTRIBUTE& attr, const CK_BYTE* pb, CK_ULONG cb) {
  return attr.ulValueLen == cb && (cb == 0 || (attr.pValue != nullptr && std::memcmp(attr.pValue, pb, cb) == 0));
}

}  // namespace

// The key type starts as 0xFFFFFFFF, and the zeroed m_ID stands for an empty key id because its
// first byte is the length.
CObjKey::CObjKey(IDevice* pOwner)
    : CStorage(pOwner),
      m_ulKeyType(0xFFFFFFFF),
      m_ID{},
      m_StartDate{},
      m_EndDate{},
      m_bDerive(1),
      m_bLocal(0),
      m_bCardAlgID(0) {}

// Each attribute of the template must match, and the first mismatch ends the loop. A null or zero
// count matches every key.
bool CObjKey::Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  const CK_ULONG ulCount = pulCount ? *pulCount : 0;
  if (ulCount == 0) return true;
  if (pTemplate == nullptr) return false;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    bool bMatch;
    switch (attr.type) {
      case CKA_KEY_TYPE: {
        CK_ULONG ulType = 0;
        bMatch = ReadTemplateU32(attr, &ulType) && ulType == m_ulKeyType;
        break;
      }
      case CKA_ID:
        // m_ID keeps the length in byte 0 and the id from byte 1 on, so the id 01 02 03 is held as
        // 03 01 02 03.
        bMatch = MatchTemplateBytes(attr, m_ID + 1, m_ID[0]);
        break;
      case CKA_START_DATE:
        bMatch = MatchTemplateBytes(attr, m_StartDate, sizeof(m_StartDate));
        break;
      case CKA_END_DATE:
        bMatch = MatchTemplateBytes(attr, m_EndDate, sizeof(m_EndDate));
        break;
      case CKA_DERIVE:
        bMatch = MatchTemplateByte(attr, m_bDerive);
        break;
      case CKA_LOCAL:
        bMatch = MatchTemplateByte(attr, m_bLocal);
        break;
      case CKA_CV_CARD_ALGID:
        bMatch = MatchTemplateByte(attr, m_bCardAlgID);
        break;
      default:
        bMatch = CStorage::Match(&attr, CV_ONE_ATTRIBUTE());
    }
    if (!bMatch) return false;
  }
  return true;
}

CK_RV CObjKey::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  // An error does not stop the loop: the remaining entries are still filled in, and the first
  // error is what the caller gets.
  CK_RV rvFirst = CKR_OK;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    CK_ATTRIBUTE* pAttr = &pTemplate[i];
    CK_RV rv;
    CK_ULONG ulLen = 0;
    switch (pAttr->type) {
      case CKA_KEY_TYPE:
        ulLen = sizeof(m_ulKeyType);
        rv = CopyAttrValue(pAttr, &m_ulKeyType, &ulLen);
        break;
      case CKA_ID:
        // The copy length comes from the object's own length byte, which SetKeyValues keeps within
        // CV_KEY_ID_MAX_LEN.
        ulLen = m_ID[0];
        rv = CopyAttrValue(pAttr, m_ID + 1, &ulLen);
        break;
      case CKA_START_DATE:
        ulLen = sizeof(m_StartDate);
        rv = CopyAttrValue(pAttr, m_StartDate, &ulLen);
        break;
      case CKA_END_DATE:
        ulLen = sizeof(m_EndDate);
        rv = CopyAttrValue(pAttr, m_EndDate, &ulLen);
        break;
      case CKA_DERIVE:
        rv = CopyAttrByte(pAttr, m_bDerive);
        break;
      case CKA_LOCAL:
        rv = CopyAttrByte(pAttr, m_bLocal);
        break;
      case CKA_CV_CARD_ALGID:
        rv = CopyAttrByte(pAttr, m_bCardAlgID);
        break;
      default:
        rv = CStorage::GetAttributeValue(pAttr, CV_ONE_ATTRIBUTE());
    }
    if (rvFirst == CKR_OK) rvFirst = rv;
  }
  return rvFirst;
}

CK_RV CObjKey::IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pulMode == nullptr || pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  const CK_ULONG ulMode = *pulMode;
  if (ulMode == 0 || ulMode > SAFE_OBJ_ATTR_NOVALUE) return CKR_ARGUMENTS_BAD;
  // Set and copy act on a key that already exists, whose type must not change. In the other modes
  // a key type is accepted if it has a value.
  const bool bChange = ulMode == SAFE_OBJ_ATTR_SET || ulMode == SAFE_OBJ_ATTR_COPY;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    CK_RV rv = CKR_OK;
    switch (attr.type) {
      case CKA_KEY_TYPE:
        if (bChange)
          rv = CKR_TEMPLATE_INCONSISTENT;
        else if (attr.pValue == nullptr || attr.ulValueLen == 0)
          rv = CKR_ATTRIBUTE_VALUE_INVALID;
        break;
      case CKA_LOCAL:
        // Whether a key is local is not for a template to say, so the attribute is refused in each
        // mode.
        rv = CKR_TEMPLATE_INCONSISTENT;
        break;
      case CKA_ID:
      case CKA_DERIVE:
      case CKA_START_DATE:
      case CKA_END_DATE:
      case CKA_CV_CARD_ALGID:
        // These pass without a look at their values here; ReadKeyValues reads them with the size
        // of their fields, and CheckCardKeyID limits the id of a token key.
        break;
      default:
        rv = CStorage::IsValidateAttribute(pulMode, &attr, CV_ONE_ATTRIBUTE());
    }
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// The snapshot leaves out m_bLocal, so a round trip through SetKeyValues cannot change that flag.
CV_KEY_VALUES CObjKey::GetKeyValues() const {
  CV_KEY_VALUES values;
  values.ulKeyType = m_ulKeyType;
  std::memcpy(values.id, m_ID, sizeof(values.id));
  std::memcpy(values.startDate, m_StartDate, sizeof(values.startDate));
  std::memcpy(values.endDate, m_EndDate, sizeof(values.endDate));
  values.bDerive = m_bDerive;
  values.bCardAlgID = m_bCardAlgID;
  return values;
}

// Overlays the template's attributes on *pValues, so the caller fills it first, usually from
// GetKeyValues. Reading stops at the first error with the earlier fields already overwritten; pass
// a working copy and store it only on CKR_OK.
CK_RV CObjKey::ReadKeyValues(const CAttributeMap& map, CV_KEY_VALUES* pValues) const {
  if (pValues == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ATTRIBUTE_TYPE tType = CKA_KEY_TYPE, tId = CKA_ID, tStart = CKA_START_DATE, tEnd = CKA_END_DATE,
                          tDerive = CKA_DERIVE, tAlg = CKA_CV_CARD_ALGID;
  CK_RV rv = map.GetValue(&tType, &pValues->ulKeyType, sizeof(pValues->ulKeyType));
  if (rv == CKR_OK && map.Find(&tId) == CKR_OK) {
    CK_BYTE id[CV_KEY_ID_MAX_LEN];
    // Reads the id into a buffer of the greatest length first. The memcpy below has no bound of
    // its own and relies on this read having failed for a longer value.
    rv = map.GetValue(&tId, id, sizeof(id));
    CK_ATTRIBUTE copy = {CKA_ID, nullptr, 0};
    // The second read supplies the actual length, which becomes byte 0. The rest of the field is
    // cleared first so that no bytes of a longer, earlier id remain.
    if (rv == CKR_OK) rv = map.GetAttr(&copy);
    if (rv == CKR_OK) {
      pValues->id[0] = static_cast<CK_BYTE>(copy.ulValueLen);
      std::memset(pValues->id + 1, 0, CV_KEY_ID_MAX_LEN);
      std::memcpy(pValues->id + 1, copy.pValue, copy.ulValueLen);
    }
    // Runs on the error paths too, where copy.pValue may still be null.
    FreeAttrValue(copy.pValue);
  }
  if (rv == CKR_OK) rv = map.GetValue(&tStart, pValues->startDate, sizeof(pValues->startDate));
  if (rv == CKR_OK) rv = map.GetValue(&tEnd, pValues->endDate, sizeof(pValues->endDate));
  if (rv == CKR_OK) rv = map.GetValue(&tDerive, &pValues->bDerive, 1);
  if (rv == CKR_OK) rv = map.GetValue(&tAlg, &pValues->bCardAlgID, 1);
  return rv;
}

void CObjKey::SetKeyValues(const CV_KEY_VALUES& values) {
  m_ulKeyType = values.ulKeyType;
  std::memcpy(m_ID, values.id, sizeof(m_ID));
  // Match and GetAttributeValue take this byte as the number of id bytes to read, so a larger
  // value would lead them past the end of m_ID.
  if (m_ID[0] > CV_KEY_ID_MAX_LEN) m_ID[0] = CV_KEY_ID_MAX_LEN;
  std::memcpy(m_StartDate, values.startDate, sizeof(m_StartDate));
  std::memcpy(m_EndDate, values.endDate, sizeof(m_EndDate));
  m_bDerive = values.bDerive;
  m_bCardAlgID = values.bCardAlgID;
}

void CObjKey::CopyKeyFrom(const CObjKey& other) {
  CopyStorageFrom(other);
  SetKeyValues(other.GetKeyValues());
  // The flag is not part of CV_KEY_VALUES and needs a copy of its own.
  m_bLocal = other.m_bLocal;
}

// A template without a subject succeeds and leaves the caller's bytes alone. The value goes
// through a local field, so a failed read does not change them either.
CK_RV CObjKey::ReadSubjectValue(const CAttributeMap& map, CK_BYTE subject[CV_KEY_SUBJECT_LEN]) {
  const CK_ATTRIBUTE_TYPE type = CKA_SUBJECT;
  if (map.Find(&type) != CKR_OK) return CKR_OK;
  CK_BYTE field[CV_KEY_SUBJECT_LEN];
  const CK_RV rv = map.GetValue(&type, field, sizeof(field));
  if (rv == CKR_OK) std::memcpy(subject, field, sizeof(field));
  return rv;
}

// Counts the bytes before the first zero; a field filled to the end without one gives
// CV_KEY_SUBJECT_LEN.
CK_ULONG CObjKey::SubjectTextLength(const CK_BYTE subject[CV_KEY_SUBJECT_LEN]) {
  return static_cast<CK_ULONG>(strnlen(reinterpret_cast<const char*>(subject), CV_KEY_SUBJECT_LEN));
}

// The tighter limit of the card applies only to token keys; an id of a session key passes here at
// any length.
CK_RV CObjKey::CheckCardKeyID(CK_BBOOL bToken, const CV_KEY_VALUES& values) {
  return bToken && values.id[0] > CV_CARD_KEY_ID_MAX_LEN ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_OK;
}

// Walks the records in use and both key slots of each, and stops at the first match. The outputs
// and the object's file id are written only on success. A table passed in must have
// CV_CONTAINER_RECORD_COUNT records, because the loop visits that many.
CVRV CObjKey::FindContainerByModulus(const ContainerRecord* pTable, const BYTE* pbModulus,
                                     const CK_ULONG* pulModulusLen, CK_ULONG* pulRecord, CK_ULONG* pulKey,
                                     BYTE* pbKeyFlags) {
  if (pbModulus == nullptr || pulModulusLen == nullptr || *pulModulusLen == 0 || pulRecord == nullptr ||
      pulKey == nullptr)
    return CVR_CONTAINER_NOT_FOUND;
  const CK_ULONG ulModulusLen = *pulModulusLen;
  // A failed read leaves the table zeroed: no record is in use, nothing matches. A file shorter
  // than six records (the default layout's) holds the records it has whole.
  ContainerFile file = {};
  if (pTable == nullptr) {
    DWORD dwRecords = 0;
    if (IContainer::ReadContainerFile(GetOwnerDevice(), &file, &dwRecords) != CVR_OK)
      std::memset(&file, 0, sizeof(file));
    pTable = file.records;
  }
  // Computed once for the whole search, because slots with a different card algorithm are skipped
  // before a key is opened.
  const stdAlgID algID = CardAlgToAlgId(&m_bCardAlgID);
  for (DWORD i = 0; i < CV_CONTAINER_RECORD_COUNT; ++i) {
    const ContainerRecord& record = pTable[i];
    if (record.bState == CV_CONTAINER_STATE_FREE) continue;
    for (WORD k = 0; k < 2; ++k) {
      if ((record.bKeyFlags[k] & CV_CONTAINER_KEY_PUBLIC) == 0 || record.bCardAlg[k] != m_bCardAlgID) continue;
      IKey* pRawKey = nullptr;
      if (IKey::CreateIKey(GetOwnerDevice(), algID, static_cast<WORD>(i), k, 3, &pRawKey) != CVR_OK ||
          pRawKey == nullptr)
        continue;
      // From here on the key is released on each way out of the loop body, the continues included.
      std::unique_ptr<IKey, KeyReleaser> key(pRawKey);
      BYTE blob[kExportBufLen] = {};
      uint32_t ulBlobLen = sizeof(blob);
      const uint32_t dwType = STD_KEY_TYPE_PUB;
      if (key->Export(&dwType, blob, &ulBlobLen) != CVR_OK || ulBlobLen > sizeof(blob) ||
          ulBlobLen < kExportModulusOffset || blob[0] != TLV_TAG_MODULUS)
        continue;
      // Only the modulus bytes the key holds are compared.
      const uint32_t ulStored = static_cast<uint32_t>(blob[1]) << 8 | blob[2];
      // Both lengths are checked before memcmp. Length bytes 01 00 give ulStored = 256, which
      // needs a blob of at least 259 bytes, and the caller's modulus may then have at most 256.
      if (ulStored > ulBlobLen - kExportModulusOffset || ulModulusLen > ulStored) continue;
      if (std::memcmp(blob + kExportModulusOffset, pbModulus, ulModulusLen) != 0) continue;
      *pulRecord = i;
      *pulKey = k;
      if (pbKeyFlags) *pbKeyFlags = record.bKeyFlags[k];
      // Each record owns two consecutive file ids, one for each key: record 2, key 1 gives
      // FID_PRIKEY_BASE + 5.
      SetObjectFID(static_cast<WORD>(FID_PRIKEY_BASE + 2 * i + k));
      return CVR_OK;
    }
  }
  return CVR_CONTAINER_NOT_FOUND;
}

namespace {

// The RSA record sizes this card keeps: 1024 and 2048 bits.
bool IsCardRsaSize(uint32_t bits) { return bits == 1024 || bits == 2048; }

// Serves both converters. The capacity is saved before *pulOutLen is overwritten with the size
// needed, so the caller learns that size in a plain size query, which succeeds, and also when the
// buffer is too small.
CVRV CheckConverterOutput(uint32_t needed, BYTE* pbOut, CK_ULONG* pulOutLen) {
  if (pulOutLen == nullptr) return CVR_INVALID_PARAMETER;
  const CK_ULONG ulCapacity = *pulOutLen;
  *pulOutLen = needed;
  if (pbOut == nullptr) return CVR_OK;
  return ulCapacity < needed ? CVR_BUFFER_TOO_SMALL : CVR_OK;
}

}  // namespace

// Writes the modulus item and then the exponent item. With a null pbOut only the size is reported,
// so a caller can ask first and allocate after.
CVRV CObjKey::_RRSAPPublicKeyToStdPubBLOB(const R_RSA_PUBLIC_KEY* pKey, BYTE* pbOut, CK_ULONG* pulOutLen) {
  if (pKey == nullptr || !IsCardRsaSize(pKey->bits)) return CVR_INVALID_PARAMETER;
  const uint32_t b = pKey->bits / 8;
  CVRV rv = CheckConverterOutput(StdPubBLOBSize(pKey->bits), pbOut, pulOutLen);
  if (rv != CVR_OK || pbOut == nullptr) return rv;
  // Numbers sit at the right end of their fixed-size arrays. For 1024 bits b is 128, so the last
  // 128 bytes of the modulus array are taken; copying from the front would pick up the padding.
  BYTE* out = PutStdItem(pbOut, TLV_TAG_MODULUS, pKey->modulus + sizeof(pKey->modulus) - b, b);
  // The exponent has a fixed width of 4 bytes, so 65537 is written as 00 01 00 01.
  PutStdItem(out, TLV_TAG_PUBEXP, pKey->exponent + sizeof(pKey->exponent) - 4, 4);
  return CVR_OK;
}

CVRV CObjKey::_RRSAPPrivateKeyToStdPrivBLOB(const R_RSA_PRIVATE_KEY* pKey, BYTE* pbOut, CK_ULONG* pulOutLen) {
  if (pKey == nullptr || !IsCardRsaSize(pKey->bits)) return CVR_INVALID_PARAMETER;
  // The whole modulus takes b bytes and each of the five prime-sized parts half of that: 2048 bits
  // give b = 256 and h = 128.
  const uint32_t b = pKey->bits / 8, h = pKey->bits / 16;
  CVRV rv = CheckConverterOutput(StdPrivBLOBSize(pKey->bits), pbOut, pulOutLen);
  if (rv != CVR_OK || pbOut == nullptr) return rv;
  const struct {
    BYTE tag;
    const BYTE* field;
  } parts[] = {{TLV_TAG_PRIME1, pKey->prime[0]},
               {TLV_TAG_PRIME2, pKey->prime[1]},
               {TLV_TAG_EXPONENT1, pKey->primeExponent[0]},
               {TLV_TAG_EXPONENT2, pKey->primeExponent[1]},
               {TLV_TAG_COEFFICIENT, pKey->coefficient}};
  BYTE* out = pbOut;
  // Each part is right-aligned in MAX_RSA_PRIME_LEN bytes, hence the offset. PutStdItem returns
  // the position after the item, so the order of the array is the order in the blob.
  for (const auto& part : parts) out = PutStdItem(out, part.tag, part.field + MAX_RSA_PRIME_LEN - h, h);
  out = PutStdItem(out, TLV_TAG_MODULUS, pKey->modulus + sizeof(pKey->modulus) - b, b);
  PutStdItem(out, TLV_TAG_PUBEXP, pKey->publicExponent + sizeof(pKey->publicExponent) - 4, 4);
  return CVR_OK;
}
