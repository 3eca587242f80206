#include "ZUZudaRudiri/Object/ObjKeyPriRSA.h"

#include <cstring>
#include <new>
#include <string>

#include "CVCommon/CVLog.h"
#include "CVCrypto/AlgID.h"
#include "CVCrypto/HashBytes.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Object/ObjectHelpers.h"
#include "ZUZudaRudiri/Object/RsaKeyStore.h"
#include "ZUZudaRudiri/Object/RsaKeyTemplate.h"

namespace {

constexpr DWORD kPriFileBufLen = 1500;
constexpr DWORD kPubFileBufLen = 1024;
constexpr DWORD kAnySlot = 2;
// The log lines of a failed write of the key into a container, and of a failed creation of the
// container its label names.
constexpr const char* kWriteFailFormat = "IContainer-_WritePrivateKeyToSCard(%s) failed! rv = 0x%08x";
constexpr const char* kLabelledCreateFailFormat = "IContainer-CreateIContainer(%s)-PrivKey failed! rv = 0x%08x";
constexpr CK_KEY_TYPE kKeyTypeUnset = 0xFFFFFFFF;

// A wiped buffer for a key file's contents.
template <size_t N>
struct CWipedFile {
  BYTE b[N] = {};
  ~CWipedFile() { cvhash::WipeBytes(b, N); }
};

}  // namespace

CPrivateKeyRSA::CPrivateKeyRSA(IDevice* pOwner) : CPrivateKey(pOwner), m_key{} {
  SetDefaultExponent(m_key.publicExponent);
}

CPrivateKeyRSA::~CPrivateKeyRSA() { cvhash::WipeBytes(&m_key, sizeof(m_key)); }

IObject* CPrivateKeyRSA::Make(IDevice* pOwner) { return new (std::nothrow) CPrivateKeyRSA(pOwner); }

PFN_CV_OBJECT_MAKER CPrivateKeyRSA::Register() { return SetObjectMaker(CV_OBJ_PRIVATE_KEY_RSA, &CPrivateKeyRSA::Make); }

void CPrivateKeyRSA::Destroy() {
  if (IsTokenObject())
    FinishDestroy(RemoveCardKey(GetOwnerDevice(), GetObjectFID(), FID_PRIKEY_BASE, CV_CONTAINER_KEY_PRIVATE,
                                "CPrivateKeyRSA::_DeleteFromSCard"));
  else
    QPD310::CObject::Destroy();
}

bool CPrivateKeyRSA::Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  const CK_ULONG ulCount = pulCount ? *pulCount : 0;
  if (ulCount == 0) return true;
  if (pTemplate == nullptr) return false;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    bool bMatch;
    if (!MatchRsaPublicNumber(attr, m_key.bits, m_key.modulus, m_key.publicExponent, &bMatch))
      bMatch = CPrivateKey::Match(&attr, CV_ONE_ATTRIBUTE());
    if (!bMatch) return false;
  }
  return true;
}

CK_RV CPrivateKeyRSA::GetIKey(IKey** ppKey) {
  if (ppKey == nullptr) return CKR_ARGUMENTS_BAD;
  *ppKey = nullptr;
  if (!IsTokenObject()) return CKR_FUNCTION_NOT_SUPPORTED;
  return OpenCardKey(GetOwnerDevice(), GetObjectFID(), FID_PRIKEY_BASE, GetCardAlgID(), _KeySpec(), ppKey);
}

uint32_t CPrivateKeyRSA::_KeySpec() const {
  const CV_PRIVATE_KEY_VALUES pri = GetPrivateKeyValues();
  return pri.bSign && pri.bDecrypt ? 3 : (pri.bSign ? 2 : 1);
}

CK_RV CPrivateKeyRSA::GetObjectSize(CK_ULONG* pulSize) {
  if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
  *pulSize = sizeof(R_RSA_PRIVATE_KEY);
  return CKR_OK;
}

CK_RV CPrivateKeyRSA::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  const CV_PRIVATE_KEY_VALUES pri = GetPrivateKeyValues();
  const bool bReadable = !pri.bSensitive && pri.bExtractable;
  const CK_ULONG ulModLen = m_key.bits / 8, ulHalf = m_key.bits / 16;
  CK_RV rvFirst = CKR_OK;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    CK_ATTRIBUTE* pAttr = &pTemplate[i];
    const BYTE* pbField = nullptr;
    CK_ULONG ulLen = 0, cbField = 0;
    bool bPrivate = true;
    switch (pAttr->type) {
      case CKA_MODULUS:
        pbField = m_key.modulus, cbField = MAX_RSA_MODULUS_LEN, ulLen = ulModLen, bPrivate = false;
        break;
      case CKA_PUBLIC_EXPONENT:
        // The exponent as a number as long as the modulus.
        pbField = m_key.publicExponent, cbField = MAX_RSA_MODULUS_LEN, ulLen = ulModLen, bPrivate = false;
        break;
      case CKA_PRIVATE_EXPONENT:
        pbField = m_key.exponent, cbField = MAX_RSA_MODULUS_LEN, ulLen = ulModLen;
        break;
      case CKA_PRIME_1:
      case CKA_PRIME_2:
        pbField = m_key.prime[pAttr->type - CKA_PRIME_1], cbField = MAX_RSA_PRIME_LEN, ulLen = ulHalf;
        break;
      case CKA_EXPONENT_1:
      case CKA_EXPONENT_2:
        pbField = m_key.primeExponent[pAttr->type - CKA_EXPONENT_1], cbField = MAX_RSA_PRIME_LEN, ulLen = ulHalf;
        break;
      case CKA_COEFFICIENT:
        pbField = m_key.coefficient, cbField = MAX_RSA_PRIME_LEN, ulLen = ulHalf;
        break;
      default:
        break;
    }
    CK_RV rv;
    if (pbField == nullptr) {
      rv = CPrivateKey::GetAttributeValue(pAttr, CV_ONE_ATTRIBUTE());
    } else if (bPrivate && !bReadable) {
      pAttr->ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_SENSITIVE;
    } else {
      rv = CopyAttrValue(pAttr, ulLen ? pbField + cbField - ulLen : nullptr, &ulLen);
    }
    if (rvFirst == CKR_OK) rvFirst = rv;
  }
  return rvFirst;
}

CK_RV CPrivateKeyRSA::Clone(IObject** ppObject) {
  return MakeClone<CPrivateKeyRSA>(GetOwnerDevice(), ppObject, [this](CPrivateKeyRSA* pClone) {
    pClone->CopyPrivateKeyFrom(*this);
    std::memcpy(&pClone->m_key, &m_key, sizeof(m_key));
  });
}

CK_RV CPrivateKeyRSA::IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate,
                                          const CK_ULONG* pulCount) {
  const CK_RV rvCall = CheckValidateCall(pulMode, pTemplate, pulCount, CV_VALIDATE_ANY_MODE);
  if (rvCall != CKR_OK) return rvCall;
  const CK_ULONG ulMode = *pulMode;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    CK_RV rv = CKR_OK;
    switch (attr.type) {
      case CKA_MODULUS:
      case CKA_PUBLIC_EXPONENT:
      case CKA_PRIVATE_EXPONENT:
      case CKA_PRIME_1:
      case CKA_PRIME_2:
      case CKA_EXPONENT_1:
      case CKA_EXPONENT_2:
      case CKA_COEFFICIENT:
        if (ulMode == SAFE_OBJ_ATTR_SET || ulMode == SAFE_OBJ_ATTR_COPY)
          rv = CKR_ATTRIBUTE_READ_ONLY;
        else if (ulMode != SAFE_OBJ_ATTR_CREATE)
          rv = CKR_TEMPLATE_INCONSISTENT;
        break;
      default:
        rv = CPrivateKey::IsValidateAttribute(pulMode, &attr, CV_ONE_ATTRIBUTE());
    }
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CPrivateKeyRSA::SetAttrValue(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pulMode == nullptr || pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  CAttributeMap map;
  CK_RV rv = map.Insert(pTemplate, *pulCount);
  if (rv != CKR_OK) return rv;

  CV_STORAGE_VALUES storage = GetStorageValues();
  CV_KEY_VALUES key = GetKeyValues();
  const CV_PRIVATE_KEY_VALUES old = GetPrivateKeyValues();
  CV_PRIVATE_KEY_VALUES pri = old;
  rv = ReadStorageValues(map, &storage, 2);
  if (rv == CKR_OK) rv = ReadKeyValues(map, &key);
  if (rv == CKR_OK) rv = ReadPrivateKeyValues(map, &pri);
  if (rv != CKR_OK) return rv;

  if (storage.ulClass == CKO_INVALID || key.ulKeyType == kKeyTypeUnset) return CKR_TEMPLATE_INCOMPLETE;
  // A key may become sensitive or unextractable, never the reverse.
  if ((old.bSensitive && !pri.bSensitive) || (!old.bExtractable && pri.bExtractable)) return CKR_ATTRIBUTE_READ_ONLY;
  rv = CheckCardKeyID(storage.bToken, key);
  if (rv != CKR_OK) return rv;
  // A card file comes only from the system's own templates, and only a private-key file.
  const bool bRebind = storage.wObjectFID != GetObjectFID();
  if (bRebind && storage.wObjectFID != 0 && !KeyPlaceOf(storage.wObjectFID, FID_PRIKEY_BASE, nullptr))
    return CKR_ATTRIBUTE_VALUE_INVALID;

  // Always sensitive and never extractable as the key is made; a change (SET, COPY) can only end
  // either, never start it: a key that was readable once stays one that was.
  const bool bChange = *pulMode == SAFE_OBJ_ATTR_SET || *pulMode == SAFE_OBJ_ATTR_COPY;
  pri.bAlwaysSensitive = pri.bSensitive && (!bChange || old.bAlwaysSensitive) ? 1 : 0;
  pri.bNeverExtractable = !pri.bExtractable && (!bChange || old.bNeverExtractable) ? 1 : 0;
  SetStorageValues(storage);
  SetKeyValues(key);
  SetPrivateKeyValues(pri);

  switch (*pulMode) {
    case SAFE_OBJ_ATTR_SET:
      if (!IsTokenObject()) return CKR_OK;
      rv = _UpdateAttrToSCard(pTemplate, pulCount);
      if (rv == CKR_OK && TemplateHas(map, CKA_CV_OBJECT_FID)) rv = _ReadFromSCard();
      return rv;
    case SAFE_OBJ_ATTR_CREATE:
      if (IsTokenObject() && GetObjectFID() != 0) return _ReadFromSCard();
      return _CreateOnSCard(pTemplate, pulCount);
    case SAFE_OBJ_ATTR_GENERATE:
      // The pair was generated by the public half into the slot of this object's card file: the
      // private half's key information is written whatever the template holds (its CKA_SIGN and
      // CKA_DECRYPT must survive a reload), and the public numbers are read back.
      // The block is shared with the public half, which wrote the subject and id of its own
      // template: this half's identity replaces them only where its template gives them.
      if (!IsTokenObject()) return CKR_OK;
      rv = _WriteKeyInfo(TemplateHas(map, CKA_SUBJECT), TemplateHas(map, CKA_ID));
      if (rv == CKR_OK) rv = _ReadFromSCard();
      if (rv == CKR_OK) {
        // Made on the card: its private numbers were never anywhere else.
        CV_PRIVATE_KEY_VALUES made = GetPrivateKeyValues();
        made.bAlwaysSensitive = 1;
        made.bNeverExtractable = 1;
        SetPrivateKeyValues(made);
      }
      return rv;
    case SAFE_OBJ_ATTR_COPY:
      return _CopyToSCard(pTemplate, pulCount);
    default:
      return CKR_ARGUMENTS_BAD;
  }
}

CK_RV CPrivateKeyRSA::_ReadKeyFromTemplate(const CAttributeMap& map) {
  CTemplateValue n(map, CKA_MODULUS), d(map, CKA_PRIVATE_EXPONENT), p(map, CKA_PRIME_1), q(map, CKA_PRIME_2),
      dp(map, CKA_EXPONENT_1), dq(map, CKA_EXPONENT_2), qinv(map, CKA_COEFFICIENT);
  if (!n.Found() || !d.Found() || !p.Found() || !q.Found() || !dp.Found() || !dq.Found() || !qinv.Found())
    return CKR_TEMPLATE_INCOMPLETE;
  if (p.Len() > MAX_RSA_PRIME_LEN || q.Len() > MAX_RSA_PRIME_LEN || dp.Len() > MAX_RSA_PRIME_LEN ||
      dq.Len() > MAX_RSA_PRIME_LEN || qinv.Len() > MAX_RSA_PRIME_LEN || d.Len() > MAX_RSA_MODULUS_LEN)
    return CKR_ATTRIBUTE_VALUE_INVALID;
  CK_RV rv = CheckExponent(map, m_key.publicExponent, false);
  if (rv != CKR_OK) return rv;
  const CK_ULONG ulBits = 8 * n.Len();
  if (ulBits == 1024)
    SetCardAlgID(CV_CARD_ALG_RSA1024);
  else if (ulBits == 2048)
    SetCardAlgID(CV_CARD_ALG_RSA2048);
  else
    return CKR_TEMPLATE_INCONSISTENT;
  m_key.bits = static_cast<uint32_t>(ulBits);
  n.CopyRightAligned(m_key.modulus, MAX_RSA_MODULUS_LEN);
  d.CopyRightAligned(m_key.exponent, MAX_RSA_MODULUS_LEN);
  p.CopyRightAligned(m_key.prime[0], MAX_RSA_PRIME_LEN);
  q.CopyRightAligned(m_key.prime[1], MAX_RSA_PRIME_LEN);
  dp.CopyRightAligned(m_key.primeExponent[0], MAX_RSA_PRIME_LEN);
  dq.CopyRightAligned(m_key.primeExponent[1], MAX_RSA_PRIME_LEN);
  qinv.CopyRightAligned(m_key.coefficient, MAX_RSA_PRIME_LEN);
  return CKR_OK;
}

CK_RV CPrivateKeyRSA::_CreateOnSCard(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  CAttributeMap map;
  CK_RV rv = map.Insert(pTemplate, *pulCount);
  if (rv != CKR_OK) return rv;
  rv = _ReadKeyFromTemplate(map);
  if (rv != CKR_OK || !IsTokenObject()) return rv;

  IDevice* pDevice = GetOwnerDevice();
  if (pDevice == nullptr) return CKR_DEVICE_ERROR;
  ContainerFile file;
  DWORD dwRecords = 0;
  rv = IContainer::ReadContainerFile(pDevice, &file, &dwRecords);
  if (rv != CVR_OK) return rv;

  const CV_STORAGE_VALUES storage = GetStorageValues();
  if (storage.label[0] == 0) {
    CK_ULONG ulRecord = 0, ulKey = 0, ulModLen = m_key.bits / 8;
    BYTE bFlags = 0;
    if (FindContainerByModulus(file.records, m_key.modulus + MAX_RSA_MODULUS_LEN - ulModLen, &ulModLen, &ulRecord,
                               &ulKey, &bFlags) == CVR_OK) {
      if (bFlags & CV_CONTAINER_KEY_PRIVATE) {
        // The private half is on the card already: the object stands for it.
        rv = _UpdateAttrToSCard(pTemplate, pulCount);
        if (rv != CKR_OK) CVLOG_ERR("IContainer-_UpdateAttrToSCard failed! rv = 0x%08x", rv);
        if (rv == CKR_OK) _ForgetPrivateValues();
        return rv;
      }
      // Only the public half is stored: the private half is written into its slot.
      ContainerRecord& record = file.records[ulRecord];
      rv = _WritePrivateKeyToSCard(&record, 0, nullptr, 0, static_cast<CK_BYTE>(ulRecord), &m_key, ulKey,
                                   record.bUsage[ulKey]);
      if (rv != CKR_OK) {
        CVLOG_ERR("IContainer-_WritePrivateKeyToSCard(%.64s) failed! rv = 0x%08x", record.name, rv);
        SetObjectFID(0);
      }
      return rv;
    }
    return _WriteToNewUuidContainer("IContainer-CreateIContainer(UUID)-PrivKey failed! rv = 0x%08x", kAnySlot, 0);
  }

  return WriteIntoLabelledContainer(pDevice, storage.label, sizeof(storage.label), &file, kLabelledCreateFailFormat,
                                    kWriteFailFormat,
                                    [&](ContainerRecord* pRecord, bool bNew, const std::string& name, DWORD dwIndex) {
                                      return _WritePrivateKeyToSCard(pRecord, bNew ? 1 : 0, name.c_str(), name.size(),
                                                                     static_cast<CK_BYTE>(dwIndex), &m_key);
                                    });
}

CK_RV CPrivateKeyRSA::_WriteToNewUuidContainer(const char* szWhat, DWORD dwSlot, BYTE bUsage) {
  return WriteIntoUuidContainer(GetOwnerDevice(), szWhat, kWriteFailFormat,
                                [&](ContainerRecord* pRecord, const std::string& name, DWORD dwIndex) {
                                  return _WritePrivateKeyToSCard(pRecord, 1, name.c_str(), name.size(),
                                                                 static_cast<CK_BYTE>(dwIndex), &m_key, dwSlot, bUsage);
                                });
}

bool CPrivateKeyRSA::_SlotTakes(const ContainerRecord& record, DWORD dwIndex, DWORD k) {
  const BYTE bFlags = record.bKeyFlags[k];
  if (bFlags & CV_CONTAINER_KEY_PRIVATE) return false;
  if ((bFlags & CV_CONTAINER_KEY_PUBLIC) == 0) return true;
  // The slot's public key must be this key's public half.
  if (record.bCardAlg[k] != GetCardAlgID()) return false;
  return CompareSlotPublicKey(GetOwnerDevice(), GetCardAlgID(), dwIndex, k, m_key.bits, m_key.modulus,
                              m_key.publicExponent) == CV_SLOT_SAME;
}

CK_RV CPrivateKeyRSA::_WritePrivateKeyToSCard(ContainerRecord* pRecord, CK_ULONG bNewContainer, const char* pName,
                                              CK_ULONG ulNameLen, CK_BYTE bContainerIndex,
                                              const R_RSA_PRIVATE_KEY* pKey, DWORD dwSlot, BYTE bUsageIn) {
  IDevice* pDevice = GetOwnerDevice();
  ContainerRecord record;
  const CK_RV rvStart = StartKeyRecord(pDevice, pRecord, bNewContainer, pName, ulNameLen, bContainerIndex, &record);
  if (rvStart != CKR_OK) return rvStart;
  const CV_PRIVATE_KEY_VALUES pri = GetPrivateKeyValues();
  BYTE bUsage = 0;
  DWORD k = ContainerKeySlotFor(pri.bDecrypt, pri.bSign, &bUsage);
  if (dwSlot < 2) {
    k = dwSlot;
    bUsage = bUsageIn != 0 ? bUsageIn : (k == 0 ? 1 : 2);
  }
  // A slot of another key is never taken: one with a private key, or with another public key.
  if (!bNewContainer && !_SlotTakes(record, bContainerIndex, k)) {
    CVLOG_ERR("_WritePrivateKeyToSCard: key %u of container %u holds another key", k, bContainerIndex);
    return CKR_DEVICE_MEMORY;
  }
  const BYTE bFlagsBefore = record.bKeyFlags[k];
  record.bCardAlg[k] = GetCardAlgID();
  record.bUsage[k] = bUsage;
  record.bKeyFlags[k] = static_cast<BYTE>(bFlagsBefore | CV_CONTAINER_KEY_PRIVATE);
  if (record.bState == CV_CONTAINER_STATE_FREE) record.bState = CV_CONTAINER_STATE_CREATED;
  ContainerKeyInfo& info = record.keyInfo[k];
  const CV_KEY_VALUES key = GetKeyValues();
  info.bDerive = key.bDerive;
  info.bUnwrap = pri.bUnwrap;
  info.bDecrypt = pri.bDecrypt;
  info.bSign = pri.bSign;
  // A slot that holds the public half keeps the subject and id it was given with it.
  if (bFlagsBefore == 0) PutKeyIdentity(&info, pri.subject, key.id);

  CWipedFile<kPriFileBufLen> file;
  CK_ULONG ulFileLen = sizeof(file.b);
  CVRV rv = pKey ? _RRSAPPrivateKeyToStdPrivBLOB(pKey, file.b, &ulFileLen) : CVR_INVALID_PARAMETER;
  if (rv != CVR_OK) {
    CVLOG_ERR("_RRSAPPrivateKeyToStdPrivBLOB failed! rv = 0x%08x", rv);
    return rv;
  }
  const WORD wFID = KeyFileOf(FID_PRIKEY_BASE, bContainerIndex, k);
  SetObjectFID(wFID);
  rv = pDevice->WriteFile(wFID, 0, file.b, static_cast<DWORD>(ulFileLen), CV_FILE_MODE_SM);
  if (rv != CVR_OK) {
    CVLOG_ERR("WriteFile PrivateKey failed! rv = 0x%08x", rv);
    SetObjectFID(0);
    return rv;
  }
  if ((bFlagsBefore & CV_CONTAINER_KEY_PUBLIC) == 0) {
    // The public-key file of a slot without a public key gets the key's public numbers, so that the
    // key read back from the card has its modulus (the slot still holds no public-key object).
    R_RSA_PUBLIC_KEY pub{};
    pub.bits = pKey->bits;
    std::memcpy(pub.modulus, pKey->modulus, sizeof(pub.modulus));
    std::memcpy(pub.exponent, pKey->publicExponent, sizeof(pub.exponent));
    BYTE pubFile[kPubFileBufLen] = {};
    CK_ULONG ulPubLen = sizeof(pubFile);
    rv = _RRSAPPublicKeyToStdPubBLOB(&pub, pubFile, &ulPubLen);
    if (rv == CVR_OK)
      rv = pDevice->WriteFile(KeyFileOf(FID_PUBKEY_BASE, bContainerIndex, k), 0, pubFile, static_cast<DWORD>(ulPubLen),
                              CV_FILE_MODE_PLAIN);
    if (rv != CVR_OK) {
      CVLOG_ERR("WriteFile PublicKey(PrivKey) failed! rv = 0x%08x", rv);
      SetObjectFID(0);
      return rv;
    }
  }
  rv = IContainer::WriteContainerRecord(pDevice, bContainerIndex, &record);
  if (rv != CVR_OK) {
    CVLOG_ERR("WriteFile-ContainerINFO(PrivKey) failed! rv = 0x%08x, bContainerIndex=%d", rv, bContainerIndex);
    SetObjectFID(0);
    return rv;
  }
  std::memcpy(pRecord, &record, sizeof(record));
  if (pKey == &m_key) _ForgetPrivateValues();
  return CKR_OK;
}

CK_RV CPrivateKeyRSA::_UpdateAttrToSCard(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (!IsTokenObject() || !KeyPlaceOf(GetObjectFID(), FID_PRIKEY_BASE, nullptr)) return CKR_OK;
  if (pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  CAttributeMap map;
  const CK_RV rv = map.Insert(pTemplate, *pulCount);
  if (rv != CKR_OK) return rv;
  if (!TemplateHas(map, CKA_DERIVE) && !TemplateHas(map, CKA_UNWRAP) && !TemplateHas(map, CKA_ID) &&
      !TemplateHas(map, CKA_SUBJECT))
    return CKR_OK;
  // The block is shared by the slot's two halves and any object bound to the key: the subject and
  // id are written only when the template changes them, never cleared by a change of a flag.
  return _WriteKeyInfo(TemplateHas(map, CKA_SUBJECT), TemplateHas(map, CKA_ID));
}

CK_RV CPrivateKeyRSA::_WriteKeyInfo(bool bSubject, bool bId) {
  CV_KEY_PLACE place;
  if (!IsTokenObject() || !KeyPlaceOf(GetObjectFID(), FID_PRIKEY_BASE, &place)) return CKR_OK;
  IDevice* pDevice = GetOwnerDevice();
  ContainerRecord record;
  CK_RV rv = IContainer::ReadContainerRecord(pDevice, static_cast<BYTE>(place.dwIndex), &record);
  if (rv != CVR_OK) return rv;
  ContainerKeyInfo& info = record.keyInfo[place.k];
  const CV_KEY_VALUES key = GetKeyValues();
  const CV_PRIVATE_KEY_VALUES pri = GetPrivateKeyValues();
  ContainerKeyInfo given = info;
  PutKeyIdentity(&given, pri.subject, key.id);
  if (bSubject) std::memcpy(info.subject, given.subject, sizeof(info.subject));
  if (bId) std::memcpy(info.id, given.id, sizeof(info.id));
  info.bDerive = key.bDerive;
  info.bUnwrap = pri.bUnwrap;
  info.bDecrypt = pri.bDecrypt;
  info.bSign = pri.bSign;
  return IContainer::WriteContainerRecord(pDevice, static_cast<BYTE>(place.dwIndex), &record);
}

CK_RV CPrivateKeyRSA::_ReadFromSCard() {
  if (!IsTokenObject() || GetObjectFID() == 0 || GetCardAlgID() == 0) return CKR_OK;
  uint32_t bits = 0;
  BYTE modulus[MAX_RSA_MODULUS_LEN], exponent[MAX_RSA_MODULUS_LEN];
  ContainerKeyInfo info;
  const CK_RV rv = ReadCardKeyState(GetOwnerDevice(), GetObjectFID(), FID_PRIKEY_BASE, GetCardAlgID(), _KeySpec(),
                                    &bits, modulus, exponent, &info);
  if (rv != CKR_OK) return rv;

  CV_KEY_VALUES key = GetKeyValues();
  CV_PRIVATE_KEY_VALUES pri = GetPrivateKeyValues();
  GetKeyIdentity(info, pri.subject, key.id);
  pri.bUnwrap = info.bUnwrap;
  key.bDerive = info.bDerive;
  pri.bDecrypt = info.bDecrypt;
  pri.bSign = info.bSign;
  // Only the public numbers come from the card: the key is sensitive and unextractable.
  pri.bExtractable = 0;
  pri.bSensitive = 1;
  SetKeyValues(key);
  SetPrivateKeyValues(pri);
  cvhash::WipeBytes(&m_key, sizeof(m_key));
  m_key.bits = bits;
  std::memcpy(m_key.modulus, modulus, sizeof(modulus));
  std::memcpy(m_key.publicExponent, exponent, sizeof(exponent));
  return CKR_OK;
}

bool CPrivateKeyRSA::_HasPrivateValues() const {
  const BYTE* p = m_key.prime[0];
  BYTE any = 0;
  for (size_t i = 0; i < sizeof(m_key.prime); ++i) any |= p[i];
  return any != 0;
}

void CPrivateKeyRSA::_ForgetPrivateValues() {
  cvhash::WipeBytes(m_key.exponent, sizeof(m_key.exponent));
  cvhash::WipeBytes(m_key.prime, sizeof(m_key.prime));
  cvhash::WipeBytes(m_key.primeExponent, sizeof(m_key.primeExponent));
  cvhash::WipeBytes(m_key.coefficient, sizeof(m_key.coefficient));
  CV_PRIVATE_KEY_VALUES pri = GetPrivateKeyValues();
  pri.bSensitive = 1;
  pri.bExtractable = 0;
  SetPrivateKeyValues(pri);
}

CK_RV CPrivateKeyRSA::_CopyToSCard(const CK_ATTRIBUTE*, const CK_ULONG*) {
  const WORD wSourceFID = GetObjectFID();
  SetObjectFID(0);
  // A card key is never copied into a session object.
  if (!IsTokenObject()) return wSourceFID != 0 ? CKR_FUNCTION_NOT_SUPPORTED : CKR_OK;
  // A token copy writes a card key of its own, which needs the private numbers: a key whose numbers
  // are only on the card cannot be copied.
  if (!_HasPrivateValues() || m_key.bits == 0) return CKR_FUNCTION_NOT_SUPPORTED;
  IDevice* pDevice = GetOwnerDevice();
  if (pDevice == nullptr) return CKR_DEVICE_ERROR;
  DWORD dwFree = 0;
  const CVRV rvFree = IContainer::GetFreeIndex(pDevice, &dwFree);
  if (rvFree == CVR_CONTAINER_FULL) return CKR_DEVICE_MEMORY;
  if (rvFree != CVR_OK) return rvFree;
  // The slot by the label: "RSAKey1" the exchange key, "RSAKey2" the signature key, another label
  // the exchange key, no label the copy's CKA_DECRYPT and CKA_SIGN.
  char szLabel[CV_OBJECT_LABEL_LEN + 1];
  GetLabelText(szLabel, sizeof(szLabel));
  DWORD dwSlot = kAnySlot;
  if (szLabel[0] != '\0' && !KeySlotFromLabel(szLabel, &dwSlot)) dwSlot = 0;
  return _WriteToNewUuidContainer("IContainer-CreateIContainer(UUID)-PrivKey failed! rv = 0x%08x", dwSlot, 0);
}

namespace {
// The class is registered with the factory when the program starts.
const PFN_CV_OBJECT_MAKER g_prevPrivateKeyMaker = CPrivateKeyRSA::Register();
}  // namespace
