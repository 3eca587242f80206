/*
 * Keeps one secret key object: its flags, its value and the key object that does the cipher work.
 * IsValidateAttribute judges a template by mode; SetAttrValue applies one by editing working
 * copies, checking them together, committing them and then, depending on the mode, importing the
 * value or generating a key. Both paths take the algorithm and length range from one table and
 * fill m_pIKey through __NewKeyObject. GetIKey and reads of CKA_VALUE need that pointer and refuse
 * while it is empty. Clones have their own flags and value but share the key object.
 */
#include "ZUZudaRudiri/Object/ObjSecretKey.h"

#include <cstring>
#include <new>

#include "CVCommon/CVLog.h"
#include "CVCrypto/HashBytes.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Object/ObjectHelpers.h"

namespace {

// Rows are found by key type, so their order is free. The range is checked against CKA_VALUE on
// import and CKA_VALUE_LEN on generation, and no maximum may exceed CV_SECRET_VALUE_LEN, the size
// of m_Value. CKK_DES2 and CKK_CV_TOKEN_CIPHER5B have an algorithm but the empty range 1 to 0:
// import refuses them, and generation gets past the length check only with a template that has no
// CKA_VALUE_LEN.
constexpr CV_SECRET_KEY_TYPE kSecretKeyTypes[] = {
    {CKK_GENERIC_SECRET, CV_ALGID_NONE, 0, CV_SECRET_VALUE_LEN},
    {CKK_RC2, CV_ALGID_NONE, 1, 128},
    {CKK_RC4, CV_ALGID_NONE, 1, 256},
    {CKK_DES, CV_ALGID_DES, 8, 8},
    {CKK_DES2, CV_ALGID_3DES_112, 1, 0},
    {CKK_DES3, CV_ALGID_3DES, 24, 24},
    {CKK_RC5, CV_ALGID_NONE, 0, 255},
    {CKK_AES, CV_ALGID_NONE, 16, 32},
    {CKK_CV_TOKEN_CIPHER3, CV_ALGID_TOKEN_CIPHER3, 16, 16},
    {CKK_CV_TOKEN_CIPHER5, CV_ALGID_TOKEN_CIPHER5, 16, 16},
    {CKK_CV_TOKEN_CIPHER5B, CV_ALGID_TOKEN_CIPHER5, 1, 0},
    {CKK_CV_SM4, CV_ALGID_SM4, 16, 16},
};

// Both ends of the range are accepted. For CKK_DES (8, 8) length 8 passes while 7 and 9 fail; for
// the range 1 to 0, length 0 fails the minimum and length 1 the maximum. An unknown key type
// arrives as a null row and fails.
bool LengthAccepted(const CV_SECRET_KEY_TYPE* pType, CK_ULONG ulLen) {
  return pType != nullptr && ulLen >= pType->ulMinLen && ulLen <= pType->ulMaxLen;
}

// The key type's algorithm: CKR_MECHANISM_INVALID for a type without one.
CK_RV KeyTypeAlgorithm(CK_KEY_TYPE ulKeyType, stdAlgID* pAlgID) {
  const CV_SECRET_KEY_TYPE* pType = FindSecretKeyType(ulKeyType);
  // A row without an algorithm is answered like a missing row: CKK_AES is in the table with
  // lengths 16 to 32, yet gets CKR_MECHANISM_INVALID.
  if (pType == nullptr || pType->algID == CV_ALGID_NONE) return CKR_MECHANISM_INVALID;
  *pAlgID = pType->algID;
  return CKR_OK;
}

// The first byte of a template value (0 for an empty one): what validation compares.
CK_BYTE TemplateByte(const CK_ATTRIBUTE& attr) {
  // An empty flag thus counts as false: SET refuses an empty CKA_SENSITIVE but lets an empty
  // CKA_EXTRACTABLE through.
  return attr.pValue != nullptr && attr.ulValueLen >= 1 ? *static_cast<const CK_BYTE*>(attr.pValue) : 0;
}

// The shared_ptr calls this instead of delete when the last holder lets go, so the key object ends
// through its own Release.
struct KeyReleaser {
  void operator()(IKey* pKey) const {
    if (pKey) pKey->Release();
  }
};

}  // namespace

// The pointer leads into the constant table, so it stays valid for the whole run and must not be
// freed.
const CV_SECRET_KEY_TYPE* FindSecretKeyType(CK_KEY_TYPE ulKeyType) {
  for (const CV_SECRET_KEY_TYPE& row : kSecretKeyTypes)
    if (row.ulKeyType == ulKeyType) return &row;
  return nullptr;
}

// The initializer follows the member order of Flags: not sensitive, all six usages allowed,
// extractable. Reordering Flags would silently change these defaults, which as they stand pass the
// consistency checks of SetAttrValue. m_pIKey starts empty.
CSecretKeyObj::CSecretKeyObj(IDevice* pOwner)
    : CObjKey(pOwner),
      m_flags{0, 1, 1, 1, 1, 1, 1, 1},
      m_bAlwaysSensitive(0),
      m_bNeverExtractable(0),
      m_Value{},
      m_ulValueLen(0) {}

// The members are destroyed after this body, so the value is wiped first and the share in m_pIKey
// is given up afterwards.
CSecretKeyObj::~CSecretKeyObj() { cvhash::WipeBytes(m_Value, sizeof(m_Value)); }

// Returns null when memory runs out, as the allocation does not throw.
IObject* CSecretKeyObj::Make(IDevice* pOwner) { return new (std::nothrow) CSecretKeyObj(pOwner); }

PFN_CV_OBJECT_MAKER CSecretKeyObj::Register() { return SetObjectMaker(CV_OBJ_SECRET_KEY, &CSecretKeyObj::Make); }

// Takes the Flags to look in as a parameter, so SetAttrValue can point it at a working copy and
// ReadFlagOf at the object's own. The two derived flags give null here, which keeps them out of
// reach of a template.
CK_BBOOL* CSecretKeyObj::FlagOf(Flags* pFlags, CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_SENSITIVE:
      return &pFlags->bSensitive;
    case CKA_ENCRYPT:
      return &pFlags->bEncrypt;
    case CKA_DECRYPT:
      return &pFlags->bDecrypt;
    case CKA_SIGN:
      return &pFlags->bSign;
    case CKA_VERIFY:
      return &pFlags->bVerify;
    case CKA_WRAP:
      return &pFlags->bWrap;
    case CKA_UNWRAP:
      return &pFlags->bUnwrap;
    case CKA_EXTRACTABLE:
      return &pFlags->bExtractable;
    default:
      return nullptr;
  }
}

// Adds the two derived flags for reading and matching only. The const_cast only lets FlagOf serve
// both uses: the pointer goes back to const on return, so nothing is written through it.
const CK_BBOOL* CSecretKeyObj::ReadFlagOf(CK_ATTRIBUTE_TYPE type) const {
  if (type == CKA_ALWAYS_SENSITIVE) return &m_bAlwaysSensitive;
  if (type == CKA_NEVER_EXTRACTABLE) return &m_bNeverExtractable;
  return FlagOf(const_cast<Flags*>(&m_flags), type);
}

// Every element must match, and the first mismatch ends the search. No elements at all match any
// key, while a null template with a count above 0 matches none.
bool CSecretKeyObj::Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  const CK_ULONG ulCount = pulCount ? *pulCount : 0;
  if (ulCount == 0) return true;
  if (pTemplate == nullptr) return false;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    bool bMatch;
    const CK_BBOOL* pFlag = ReadFlagOf(attr.type);
    if (pFlag != nullptr) {
      bMatch = MatchTemplateByte(attr, *pFlag);
    } else if (attr.type == CKA_VALUE_LEN) {
      // ul counts only when the element could be read as a number, so a malformed length is a
      // mismatch even for a key whose length is 0.
      CK_ULONG ul = 0;
      bMatch = ReadTemplateU32(attr, &ul) && ul == m_ulValueLen;
    } else {
      // CKA_VALUE among them: no level compares it, so it matches no secret key.
      bMatch = CObjKey::Match(&attr, CV_ONE_ATTRIBUTE());
    }
    if (!bMatch) return false;
  }
  return true;
}

// Refuses while m_pIKey is empty, which is the state of a new object and of one whose import or
// generation failed in the key object.
CK_RV CSecretKeyObj::GetIKey(IKey** ppKey) {
  if (ppKey == nullptr) {
    CVLOG_ERR("ppIKey is NULL!");
    return CKR_ARGUMENTS_BAD;
  }
  if (!m_pIKey) {
    CVLOG_ERR("m_pIKey is NULL!");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  *ppKey = m_pIKey.get();
  return CKR_OK;
}

// The size is the length of the key value alone, without the other attributes, and 0 before a
// value is set.
CK_RV CSecretKeyObj::GetObjectSize(CK_ULONG* pulSize) {
  if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
  *pulSize = m_ulValueLen;
  return CKR_OK;
}

// Each element is answered on its own, from the flags, the length, the key object or the base
// class, and gets its own ulValueLen.
CK_RV CSecretKeyObj::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  // The first error is kept as the result while the loop goes on, so the elements after a refused
  // one are still filled in.
  CK_RV rvFirst = CKR_OK;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    CK_ATTRIBUTE* pAttr = &pTemplate[i];
    CK_RV rv;
    const CK_BBOOL* pFlag = ReadFlagOf(pAttr->type);
    if (pFlag != nullptr) {
      rv = CopyAttrByte(pAttr, *pFlag);
    } else if (pAttr->type == CKA_VALUE_LEN) {
      const CK_ULONG ulLen = sizeof(m_ulValueLen);
      rv = CopyAttrValue(pAttr, &m_ulValueLen, &ulLen);
    } else if (pAttr->type == CKA_VALUE) {
      // Only what the key object hands out is returned: a key object that refuses the export (an
      // imported key) keeps its value to itself, and its length query answers as the read would.
      BYTE key[32];
      // Passed in as the buffer size and read back as the key's length, hence the second
      // comparison with the buffer below. 32 bytes cover the largest maximum among the rows with
      // an algorithm, the 24 of CKK_DES3.
      uint32_t ulKeyLen = sizeof(key);
      const uint32_t dwType = 0;
      if (m_flags.bSensitive || !m_flags.bExtractable || !m_pIKey ||
          m_pIKey->Export(&dwType, pAttr->pValue == nullptr ? nullptr : key, &ulKeyLen) != CVR_OK ||
          ulKeyLen > sizeof(key)) {
        pAttr->ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_SENSITIVE;
      } else if (pAttr->pValue == nullptr) {
        pAttr->ulValueLen = m_ulValueLen;
        rv = CKR_OK;
      } else {
        const CK_ULONG ulLen = ulKeyLen;
        rv = CopyAttrValue(pAttr, key, &ulLen);
      }
      // Reached after a refusal as well as after a copy, so no key bytes stay on the stack either
      // way.
      cvhash::WipeBytes(key, sizeof(key));
    } else {
      rv = CObjKey::GetAttributeValue(pAttr, CV_ONE_ATTRIBUTE());
    }
    if (rvFirst == CKR_OK) rvFirst = rv;
  }
  return rvFirst;
}

// MakeClone allocates the copy and deletes it again if filling it runs out of memory. A new data
// member must be added to this list, or the copy keeps the constructor's default for it.
CK_RV CSecretKeyObj::Clone(IObject** ppObject) {
  return MakeClone<CSecretKeyObj>(GetOwnerDevice(), ppObject, [this](CSecretKeyObj* pClone) {
    pClone->CopyKeyFrom(*this);
    pClone->m_flags = m_flags;
    pClone->m_bAlwaysSensitive = m_bAlwaysSensitive;
    pClone->m_bNeverExtractable = m_bNeverExtractable;
    std::memcpy(pClone->m_Value, m_Value, sizeof(m_Value));
    pClone->m_ulValueLen = m_ulValueLen;
    // Only the pointer is shared. When either object later makes a new key, __NewKeyObject resets
    // its own pointer and the other keeps the old key object.
    pClone->m_pIKey = m_pIKey;
  });
}

// Goes through the elements one at a time and stops at the first refused one. Combinations of
// flags are left to SetAttrValue, which sees the whole template.
CK_RV CSecretKeyObj::IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate,
                                         const CK_ULONG* pulCount) {
  const CK_RV rvCall = CheckValidateCall(pulMode, pTemplate, pulCount, CV_VALIDATE_ANY_MODE);
  // Must come before *pulMode and *pulCount are read, as it checks the call's arguments.
  if (rvCall != CKR_OK) return rvCall;
  const CK_ULONG ulMode = *pulMode;
  const bool bSet = ulMode == SAFE_OBJ_ATTR_SET;
  const bool bCopyOrNoValue = ulMode == SAFE_OBJ_ATTR_COPY || ulMode == SAFE_OBJ_ATTR_NOVALUE;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    const CK_BYTE value = TemplateByte(attr);
    CK_RV rv = CKR_OK;
    switch (attr.type) {
      // A value may be given only when the key is created from it; a generated key makes its own,
      // and an existing one keeps it.
      case CKA_VALUE:
        if (ulMode == SAFE_OBJ_ATTR_GENERATE)
          rv = CKR_TEMPLATE_INCONSISTENT;
        else if (ulMode != SAFE_OBJ_ATTR_CREATE)
          rv = CKR_ATTRIBUTE_READ_ONLY;
        break;
      // The mirror of CKA_VALUE: a length may be asked for only on generation, since on creation
      // it follows from the value.
      case CKA_VALUE_LEN:
        if (ulMode == SAFE_OBJ_ATTR_CREATE)
          rv = CKR_TEMPLATE_INCONSISTENT;
        else if (ulMode != SAFE_OBJ_ATTR_GENERATE)
          rv = CKR_ATTRIBUTE_READ_ONLY;
        break;
      // A change may make the key sensitive or unextractable, never the reverse; SetAttrValue
      // refuses the reverse against the key's current values, for a copy as well.
      case CKA_SENSITIVE:
        if (bSet && value == 0) rv = CKR_ATTRIBUTE_READ_ONLY;
        break;
      case CKA_EXTRACTABLE:
        if (bSet && value != 0) rv = CKR_ATTRIBUTE_READ_ONLY;
        break;
      // A derived flag. SET lets it through once the key is unextractable, copy and no-value modes
      // accept only 0, and the rest refuse it. An accepted value is not stored:
      // m_bNeverExtractable is computed in SetAttrValue.
      case CKA_NEVER_EXTRACTABLE:
        if (bSet && m_flags.bExtractable) rv = CKR_ATTRIBUTE_READ_ONLY;
        if (!bSet && !bCopyOrNoValue) rv = CKR_TEMPLATE_INCONSISTENT;
        if (bCopyOrNoValue && value != 0) rv = CKR_ATTRIBUTE_READ_ONLY;
        break;
      case CKA_ALWAYS_SENSITIVE:
        if (bSet && !m_flags.bSensitive) rv = CKR_ATTRIBUTE_READ_ONLY;
        if (!bSet && !bCopyOrNoValue) rv = CKR_TEMPLATE_INCONSISTENT;
        if (bCopyOrNoValue && value != 0) rv = CKR_ATTRIBUTE_READ_ONLY;
        break;
      // Accepted in each mode at this point; SetAttrValue checks the resulting set as a whole.
      case CKA_ENCRYPT:
      case CKA_DECRYPT:
      case CKA_WRAP:
      case CKA_UNWRAP:
      case CKA_SIGN:
      case CKA_VERIFY:
        break;
      default:
        rv = CObjKey::IsValidateAttribute(pulMode, &attr, CV_ONE_ATTRIBUTE());
    }
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// Works in three stages: read the template into local copies, check the result as a whole, then
// commit and make the key object if the mode asks for one. An error in the first two stages leaves
// the object's fields as they were.
CK_RV CSecretKeyObj::SetAttrValue(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pulMode == nullptr || pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  const CK_ULONG ulMode = *pulMode;
  CAttributeMap map;
  CK_RV rv = map.Insert(pTemplate, *pulCount);
  if (rv != CKR_OK) return rv;

  // A working copy of the current values, replaced only when the whole template holds.
  CV_STORAGE_VALUES storage = GetStorageValues();
  CV_KEY_VALUES key = GetKeyValues();
  Flags flags = m_flags;
  CK_BYTE value[CV_SECRET_VALUE_LEN];
  // A second copy of the secret from here on, so both the error exit and the commit have to wipe
  // it.
  std::memcpy(value, m_Value, sizeof(value));
  CK_ULONG ulValueLen = m_ulValueLen;

  rv = ReadStorageValues(map, &storage, 4);
  if (rv == CKR_OK) rv = ReadKeyValues(map, &key);
  const CK_ATTRIBUTE_TYPE flagTypes[] = {CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN,
                                         CKA_VERIFY,    CKA_WRAP,    CKA_UNWRAP,  CKA_EXTRACTABLE};
  for (CK_ATTRIBUTE_TYPE type : flagTypes)
    if (rv == CKR_OK) rv = map.GetValue(&type, FlagOf(&flags, type), 1);
  const CK_ATTRIBUTE_TYPE tValue = CKA_VALUE, tValueLen = CKA_VALUE_LEN;
  const bool bTemplateValue = map.Find(&tValue) == CKR_OK;
  if (rv == CKR_OK && bTemplateValue) rv = map.GetValue(&tValue, value, sizeof(value));
  if (rv == CKR_OK) rv = map.GetValue(&tValueLen, &ulValueLen, sizeof(ulValueLen));
  // A key without a length takes the length of the template's value.
  if (rv == CKR_OK && ulValueLen == 0 && bTemplateValue) {
    for (CK_ULONG i = 0; i < *pulCount; ++i)
      if (pTemplate[i].type == CKA_VALUE) ulValueLen = pTemplate[i].ulValueLen;
  }
  // The class and key type may come from the template or from an earlier call, but both must be
  // known by now.
  if (rv == CKR_OK && (storage.ulClass == CKO_INVALID || key.ulKeyType == 0xFFFFFFFF)) rv = CKR_TEMPLATE_INCOMPLETE;
  // Wrapping needs encryption, unwrapping needs decryption, and the key must keep one of encrypt
  // or verify and one of decrypt or sign. For a new key, CKA_ENCRYPT = 0 alone fails because bWrap
  // is still 1; with CKA_WRAP = 0 added it passes, as bVerify is still 1.
  if (rv == CKR_OK && ((flags.bWrap && !flags.bEncrypt) || (flags.bUnwrap && !flags.bDecrypt) ||
                       (!flags.bEncrypt && !flags.bVerify) || (!flags.bDecrypt && !flags.bSign)))
    rv = CKR_TEMPLATE_INCONSISTENT;
  // Compares with the flags still held, so it must precede the commit. A new key starts at not
  // sensitive and extractable, so any first setting passes.
  if (rv == CKR_OK && ((m_flags.bSensitive && !flags.bSensitive) || (!m_flags.bExtractable && flags.bExtractable)))
    rv = CKR_ATTRIBUTE_READ_ONLY;
  if (rv != CKR_OK) {
    cvhash::WipeBytes(value, sizeof(value));
    return rv;
  }

  SetStorageValues(storage);
  SetKeyValues(key);
  m_flags = flags;
  std::memcpy(m_Value, value, sizeof(m_Value));
  cvhash::WipeBytes(value, sizeof(value));
  m_ulValueLen = ulValueLen;
  // The derived flags: set when the key is made; after that a change can only clear them, and as
  // sensitivity never drops, a change leaves them as they are.
  if (ulMode != SAFE_OBJ_ATTR_SET && ulMode != SAFE_OBJ_ATTR_COPY) {
    m_bAlwaysSensitive = m_flags.bSensitive;
    m_bNeverExtractable = m_flags.bExtractable ? 0 : 1;
  }

  // The commit has to come first: both methods read the key type and m_ulValueLen from the object,
  // and the import reads m_Value as well.
  if (ulMode == SAFE_OBJ_ATTR_CREATE) return _ImportKeyValue(pTemplate, pulCount);
  if (ulMode == SAFE_OBJ_ATTR_GENERATE) return _GenerateKey(pTemplate, pulCount);
  return CKR_OK;
}

CK_RV CSecretKeyObj::__NewKeyObject(stdAlgID algID) {
  // The old key object is given up first, so a failure below leaves none held rather than one that
  // no longer fits the fields.
  m_pIKey.reset();
  IKey* pKey = nullptr;
  if (IKey::CreateIKey(GetOwnerDevice(), algID, CV_KEY_NO_INDEX, CV_KEY_NO_INDEX, 0, &pKey) != CVR_OK ||
      pKey == nullptr)
    return CKR_HOST_MEMORY;
  try {
    m_pIKey = std::shared_ptr<IKey>(pKey, KeyReleaser());
  } catch (const std::bad_alloc&) {
    // The deleter has released the key object.
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

// Expects SetAttrValue to have stored the value, its length and the key type. The algorithm is
// looked up before the lengths, so a CKK_AES key gets CKR_MECHANISM_INVALID whatever its value.
CK_RV CSecretKeyObj::_ImportKeyValue(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pTemplate == nullptr || pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  stdAlgID algID = CV_ALGID_NONE;
  CK_RV rv = KeyTypeAlgorithm(GetKeyType(), &algID);
  if (rv != CKR_OK) return rv;
  SetCardAlgID(AlgIdToCardAlg(&algID));
  if (m_ulValueLen == 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  const CV_SECRET_KEY_TYPE* pType = FindSecretKeyType(GetKeyType());
  for (CK_ULONG i = 0; i < *pulCount; ++i)
    if (pTemplate[i].type == CKA_VALUE && !LengthAccepted(pType, pTemplate[i].ulValueLen))
      return CKR_ATTRIBUTE_VALUE_INVALID;
  // The stored length is checked too, because it is the number of bytes handed to Import. For
  // CKK_DES3 only 24 gets this far.
  if (!LengthAccepted(pType, m_ulValueLen)) return CKR_ATTRIBUTE_VALUE_INVALID;
  rv = __NewKeyObject(algID);
  if (rv != CKR_OK) return rv;
  const uint32_t dwType = STD_KEY_TYPE_PUB, dwFlags = 0, ulLen = m_ulValueLen;
  const CVRV cvrv = m_pIKey->Import(&dwType, m_Value, &ulLen, &dwFlags);
  if (cvrv != CVR_OK) {
    CVLOG_ERR("CSecretKeyObj::_ImportKeyValue: the key object refused the value. rv = 0x%08x", cvrv);
    // Without this GetIKey would hand out a key object that holds no key.
    m_pIKey.reset();
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

// Checks a requested length, makes the key object, lets it generate the key and then asks it for
// the real length.
CK_RV CSecretKeyObj::_GenerateKey(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pTemplate == nullptr || pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  const CV_SECRET_KEY_TYPE* pType = FindSecretKeyType(GetKeyType());
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    if (pTemplate[i].type != CKA_VALUE_LEN) continue;
    CK_ULONG ulLen = 0;
    if (!ReadTemplateU32(pTemplate[i], &ulLen) || !LengthAccepted(pType, ulLen)) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  stdAlgID algID = CV_ALGID_NONE;
  CK_RV rv = KeyTypeAlgorithm(GetKeyType(), &algID);
  if (rv != CKR_OK) return rv;
  SetCardAlgID(AlgIdToCardAlg(&algID));
  rv = __NewKeyObject(algID);
  if (rv != CKR_OK) return rv;
  // The length query below and later reads of CKA_VALUE both go through Export, so the key is
  // generated as exportable.
  const uint32_t dwFlags = CV_CRYPT_EXPORTABLE;
  CVRV cvrv = m_pIKey->GenKey(&dwFlags);
  uint32_t ulKeyLen = 0;
  const uint32_t dwType = 0;
  // A null buffer asks for the length only. The answer becomes m_ulValueLen and replaces whatever
  // CKA_VALUE_LEN the template gave.
  if (cvrv == CVR_OK) cvrv = m_pIKey->Export(&dwType, nullptr, &ulKeyLen);
  if (cvrv == CVR_OK && ulKeyLen > sizeof(m_Value)) cvrv = CVR_INVALID_PARAMETER;
  if (cvrv != CVR_OK) {
    CVLOG_ERR("CSecretKeyObj::_GenerateKey failed. rv = 0x%08x", cvrv);
    m_pIKey.reset();
    return cvrv;
  }
  // The generated key is held by the key object alone.
  m_ulValueLen = ulKeyLen;
  // Clears any bytes a previous value left, so m_Value never disagrees with the generated key.
  cvhash::WipeBytes(m_Value, sizeof(m_Value));
  return CKR_OK;
}

namespace {
// The class is registered with the factory when the program starts.
const PFN_CV_OBJECT_MAKER g_prevSecretKeyMaker = CSecretKeyObj::Register();
}  // namespace
