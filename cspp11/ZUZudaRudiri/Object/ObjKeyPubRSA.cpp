/*
 * Implements the RSA public key object, either held in memory for a session or bound to a
 * public-key file on the card through its object file id. SetAttrValue is the hub: it checks the
 * template on working copies, stores the values in the object, then branches by mode to update,
 * bind, create, generate or copy. The card steps take flags, label, subject and id from those
 * stored values, so they depend on that order. A card key occupies one of two slots in a container
 * record, and that record is shared with the private half. Writing steps put the key on the card
 * before the record that announces it, and set the file id last.
 */
#include "ZUZudaRudiri/Object/ObjKeyPubRSA.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "CVCommon/CVLog.h"
#include "CVCrypto/AlgID.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Object/ObjectHelpers.h"
#include "ZUZudaRudiri/Object/RsaKeyStore.h"
#include "ZUZudaRudiri/Object/RsaKeyTemplate.h"

namespace {

// Upper limit for the encoded public-key file. The encoder receives it as the space available, and
// only the length it reports back is written to the card.
constexpr DWORD kPubFileBufLen = 1024;
// Slots are numbered 0 and 1, so 2 forces neither: WritePubKeyToSCard tests dwSlot < 2 and
// otherwise keeps the slot derived from the encrypt and verify flags.
constexpr DWORD kAnySlot = 2;
// The log lines of a failed write of the key into a container, and of a failed creation of the
// container its label names.
constexpr const char* kWriteFailFormat = "IContainer-WritePubKeyToSCard(%s) failed! rv = 0x%08x";
constexpr const char* kLabelledCreateFailFormat = "IContainer-CreateIContainer(%s) failed! rv = 0x%08x";
// The key type that counts as not given: SetAttrValue answers CKR_TEMPLATE_INCOMPLETE when the
// merged values still hold it.
constexpr CK_KEY_TYPE kKeyTypeUnset = 0xFFFFFFFF;

}  // namespace

// The key starts zeroed apart from a default exponent. A bit length of 0 therefore means that no
// key has been loaded, which GetAttributeValue and _CopyToSCard both test for.
CPublicKeyRSA::CPublicKeyRSA(IDevice* pOwner) : CPublicKey(pOwner), m_key{} { SetDefaultExponent(m_key.exponent); }

CPublicKeyRSA::~CPublicKeyRSA() = default;

// Returns null when memory runs out, since the allocation does not throw.
IObject* CPublicKeyRSA::Make(IDevice* pOwner) { return new (std::nothrow) CPublicKeyRSA(pOwner); }

// Hands back what SetObjectMaker returns, so the result can initialise the constant at the end of
// the file and registration runs during static initialisation.
PFN_CV_OBJECT_MAKER CPublicKeyRSA::Register() { return SetObjectMaker(CV_OBJ_PUBLIC_KEY_RSA, &CPublicKeyRSA::Make); }

// For a token object the public half is taken off the card first and the outcome goes to
// FinishDestroy; a session object has nothing on the card and goes straight to the base class.
void CPublicKeyRSA::Destroy() {
  if (IsTokenObject())
    FinishDestroy(RemoveCardKey(GetOwnerDevice(), GetObjectFID(), FID_PUBKEY_BASE, CV_CONTAINER_KEY_PUBLIC,
                                "CPublicKeyRSA::_DeleteFromSCard"));
  else
    QPD310::CObject::Destroy();
}

// All attributes must match. An empty template matches every key, while a null template with a
// count above zero matches none.
bool CPublicKeyRSA::Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  const CK_ULONG ulCount = pulCount ? *pulCount : 0;
  if (ulCount == 0) return true;
  if (pTemplate == nullptr) return false;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    bool bMatch;
    // A false return means the attribute is not one of the RSA numbers, not that it differs; the
    // comparison result is in bMatch. Other attributes go to the base class one at a time.
    if (!MatchRsaPublicNumber(attr, m_key.bits, m_key.modulus, m_key.exponent, &bMatch))
      bMatch = CPublicKey::Match(&attr, CV_ONE_ATTRIBUTE());
    if (!bMatch) return false;
  }
  return true;
}

CK_RV CPublicKeyRSA::GetIKey(IKey** ppKey) {
  if (ppKey == nullptr) return CKR_ARGUMENTS_BAD;
  *ppKey = nullptr;
  // A session key has no card file to open, so it offers no card key object.
  if (!IsTokenObject()) return CKR_FUNCTION_NOT_SUPPORTED;
  return OpenCardKey(GetOwnerDevice(), GetObjectFID(), FID_PUBKEY_BASE, GetCardAlgID(), _KeySpec(), ppKey);
}

// Encrypt and verify together give 3, verify alone 2, and everything else 1, including a key with
// neither flag.
uint32_t CPublicKeyRSA::_KeySpec() const {
  const CV_PUBLIC_KEY_VALUES pub = GetPublicKeyValues();
  return pub.bEncrypt && pub.bVerify ? 3 : (pub.bVerify ? 2 : 1);
}

CK_RV CPublicKeyRSA::GetObjectSize(CK_ULONG* pulSize) {
  if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
  *pulSize = sizeof(R_RSA_PUBLIC_KEY);
  return CKR_OK;
}

// One failing attribute does not stop the loop: the rest are still answered, and the first error
// is what the caller gets.
CK_RV CPublicKeyRSA::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  CK_RV rvFirst = CKR_OK;
  // Numbers are right-aligned in fixed arrays, so the value starts ulModLen bytes before the
  // array's end. A 1024-bit key gives 128, and the last 128 bytes are copied. With no key loaded
  // the length is 0 and a null source is passed.
  const CK_ULONG ulModLen = m_key.bits / 8;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    CK_ATTRIBUTE* pAttr = &pTemplate[i];
    CK_RV rv;
    switch (pAttr->type) {
      case CKA_MODULUS:
        rv = CopyAttrValue(pAttr, ulModLen ? m_key.modulus + MAX_RSA_MODULUS_LEN - ulModLen : nullptr, &ulModLen);
        break;
      case CKA_PUBLIC_EXPONENT:
        // The exponent as a number as long as the modulus.
        rv = CopyAttrValue(pAttr, ulModLen ? m_key.exponent + MAX_RSA_MODULUS_LEN - ulModLen : nullptr, &ulModLen);
        break;
      case CKA_MODULUS_BITS: {
        const CK_ULONG ulBits = m_key.bits, ulLen = sizeof(ulBits);
        rv = CopyAttrValue(pAttr, &ulBits, &ulLen);
        break;
      }
      default:
        rv = CPublicKey::GetAttributeValue(pAttr, CV_ONE_ATTRIBUTE());
    }
    if (rvFirst == CKR_OK) rvFirst = rv;
  }
  return rvFirst;
}

// Copies the base class values and the key numbers in memory only. A card key for a token copy is
// written later, when SetAttrValue runs in copy mode.
CK_RV CPublicKeyRSA::Clone(IObject** ppObject) {
  return MakeClone<CPublicKeyRSA>(GetOwnerDevice(), ppObject, [this](CPublicKeyRSA* pClone) {
    pClone->CopyPublicKeyFrom(*this);
    std::memcpy(&pClone->m_key, &m_key, sizeof(m_key));
  });
}

// Decides by mode whether each attribute may appear, and stops at the first refusal. The modulus
// is accepted only on create and the bit length only on generate, because a created key brings its
// modulus and a generated one only its size. None of the three RSA numbers can be changed by a set
// or a copy.
CK_RV CPublicKeyRSA::IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate,
                                         const CK_ULONG* pulCount) {
  const CK_RV rvCall = CheckValidateCall(pulMode, pTemplate, pulCount, CV_VALIDATE_ANY_MODE);
  if (rvCall != CKR_OK) return rvCall;
  const CK_ULONG ulMode = *pulMode;
  const bool bSetOrCopy = ulMode == SAFE_OBJ_ATTR_SET || ulMode == SAFE_OBJ_ATTR_COPY;
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    const CK_ATTRIBUTE& attr = pTemplate[i];
    CK_RV rv = CKR_OK;
    switch (attr.type) {
      case CKA_MODULUS:
        if (bSetOrCopy)
          rv = CKR_ATTRIBUTE_READ_ONLY;
        else if (ulMode != SAFE_OBJ_ATTR_CREATE)
          rv = CKR_TEMPLATE_INCONSISTENT;
        break;
      case CKA_MODULUS_BITS:
        if (bSetOrCopy)
          rv = CKR_ATTRIBUTE_READ_ONLY;
        else if (ulMode != SAFE_OBJ_ATTR_GENERATE)
          rv = CKR_TEMPLATE_INCONSISTENT;
        break;
      // The exponent belongs to both creation and generation, so besides set and copy only the
      // no-value mode refuses it.
      case CKA_PUBLIC_EXPONENT:
        if (bSetOrCopy)
          rv = CKR_ATTRIBUTE_READ_ONLY;
        else if (ulMode == SAFE_OBJ_ATTR_NOVALUE)
          rv = CKR_TEMPLATE_INCONSISTENT;
        break;
      default:
        rv = CPublicKey::IsValidateAttribute(pulMode, &attr, CV_ONE_ATTRIBUTE());
    }
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CPublicKeyRSA::SetAttrValue(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  if (pulMode == nullptr || pTemplate == nullptr || pulCount == nullptr || *pulCount == 0) return CKR_ARGUMENTS_BAD;
  CAttributeMap map;
  CK_RV rv = map.Insert(pTemplate, *pulCount);
  if (rv != CKR_OK) return rv;

  // Everything is read into working copies, so that a failure leaves the object as it was.
  CV_STORAGE_VALUES storage = GetStorageValues();
  CV_KEY_VALUES key = GetKeyValues();
  CV_PUBLIC_KEY_VALUES pub = GetPublicKeyValues();
  rv = ReadStorageValues(map, &storage, 2);
  if (rv == CKR_OK) rv = ReadKeyValues(map, &key);
  if (rv == CKR_OK) rv = ReadPublicKeyValues(map, &pub);
  if (rv != CKR_OK) return rv;

  // The class and key type may come from the template or from values the object already had, so a
  // later set need not repeat them.
  if (storage.ulClass == CKO_INVALID || key.ulKeyType == kKeyTypeUnset) return CKR_TEMPLATE_INCOMPLETE;
  // Verify-recover is accepted only together with verify.
  if (pub.bVerifyRecover && !pub.bVerify) return CKR_TEMPLATE_INCONSISTENT;
  rv = CheckCardKeyID(storage.bToken, key);
  if (rv != CKR_OK) return rv;
  // A card file comes only from the system's own templates, and only a public-key file.
  if (storage.wObjectFID != GetObjectFID() && storage.wObjectFID != 0 &&
      !KeyPlaceOf(storage.wObjectFID, FID_PUBKEY_BASE, nullptr))
    return CKR_ATTRIBUTE_VALUE_INVALID;

  // The values must be stored before the switch: the card steps choose the slot, name the
  // container and fill the key information from the object, not from the working copies.
  SetStorageValues(storage);
  SetKeyValues(key);
  SetPublicKeyValues(pub);

  switch (*pulMode) {
    case SAFE_OBJ_ATTR_SET:
      return _UpdateAttrToSCard(pTemplate, pulCount);
    case SAFE_OBJ_ATTR_CREATE:
      // A create that already carries a card file id describes a key found on the card. Its
      // numbers and flags are read from there instead of from the template, and the object is
      // marked trusted only when that read succeeds.
      if (IsTokenObject() && GetObjectFID() != 0) {
        rv = _ReadFromSCard();
        SetTrusted(rv == CKR_OK ? 1 : 0);
        return rv;
      }
      return _CreateOnSCard(pTemplate, pulCount);
    case SAFE_OBJ_ATTR_GENERATE:
      // Generation leaves the object with a bit length and exponent but no modulus; the read that
      // follows fetches the numbers of the new key from the card.
      rv = _GenerateOnSCard(pTemplate, pulCount);
      return rv == CKR_OK ? _ReadFromSCard() : rv;
    case SAFE_OBJ_ATTR_COPY:
      return _CopyToSCard(pTemplate, pulCount);
    default:
      return CKR_ARGUMENTS_BAD;
  }
}

// Takes the modulus and exponent from the template into m_key and sets the card algorithm to
// match. Both attributes are required.
CK_RV CPublicKeyRSA::_ReadKeyFromTemplate(const CAttributeMap& map) {
  CTemplateValue n(map, CKA_MODULUS);
  if (!n.Found() || !TemplateHas(map, CKA_PUBLIC_EXPONENT)) return CKR_TEMPLATE_INCOMPLETE;
  CK_RV rv = CheckExponent(map, m_key.exponent, true);
  if (rv != CKR_OK) return rv;
  // The size comes from the byte count as given, with no leading zeros removed: 128 bytes make
  // 1024 and 256 make 2048, while 129 bytes make 1032 and are refused.
  const CK_ULONG ulBits = 8 * n.Len();
  if (ulBits == 1024)
    SetCardAlgID(CV_CARD_ALG_RSA1024);
  else if (ulBits == 2048)
    SetCardAlgID(CV_CARD_ALG_RSA2048);
  else
    return CKR_ATTRIBUTE_VALUE_INVALID;
  m_key.bits = static_cast<uint32_t>(ulBits);
  // The array is cleared first so that a shorter modulus has zeros in front of it and no bytes of
  // an earlier key. The size check above also bounds this copy, so it has to come first.
  std::memset(m_key.modulus, 0, sizeof(m_key.modulus));
  std::memcpy(m_key.modulus + MAX_RSA_MODULUS_LEN - n.Len(), n.Bytes(), n.Len());
  return CKR_OK;
}

// A session object is finished once its numbers are read. A token key without a label is tried in
// order against a stored key of the same modulus, a slot holding only its private half, and
// finally a new container; a key with a label goes to the container of that label.
CK_RV CPublicKeyRSA::_CreateOnSCard(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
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
    const WORD wOldFID = GetObjectFID();
    // The search gets the significant bytes only, the last ulModLen of the array, and yields the
    // record and slot from which the file id is built.
    if (FindContainerByModulus(file.records, m_key.modulus + MAX_RSA_MODULUS_LEN - ulModLen, &ulModLen, &ulRecord,
                               &ulKey) == CVR_OK) {
      // The key is on the card already: the object stands for it.
      SetObjectFID(KeyFileOf(FID_PUBKEY_BASE, ulRecord, ulKey));
      // _UpdateAttrToSCard locates the record through the object's file id, so the id is set
      // before the call and put back if the update fails.
      rv = _UpdateAttrToSCard(pTemplate, pulCount);
      if (rv != CKR_OK) {
        CVLOG_ERR("IContainer-_UpdateAttrToSCard failed! rv = 0x%08x", rv);
        SetObjectFID(wOldFID);
      }
      return rv;
    }
    // A private key stored alone whose public-key file holds this key takes it as its public half.
    CV_KEY_PLACE place;
    if (FindPrivateOnlySlot(pDevice, file, GetCardAlgID(), m_key.bits, m_key.modulus, m_key.exponent, &place)) {
      ContainerRecord& record = file.records[place.dwIndex];
      // The slot found is forced with place.k, because the key's own flags might select the other
      // one. No name is needed, as the container exists.
      rv = WritePubKeyToSCard(&record, 0, nullptr, 0, static_cast<CK_BYTE>(place.dwIndex), &m_key, place.k);
      if (rv != CKR_OK) CVLOG_ERR("IContainer-WritePubKeyToSCard(%.64s) failed! rv = 0x%08x", record.name, rv);
      return rv;
    }
    // No slot is forced here, so the encrypt and verify flags decide.
    return _WriteToNewUuidContainer("IContainer-CreateIContainer(UUID) failed! rv = 0x%08x", kAnySlot);
  }

  return WriteIntoLabelledContainer(pDevice, storage.label, sizeof(storage.label), &file, kLabelledCreateFailFormat,
                                    kWriteFailFormat,
                                    [&](ContainerRecord* pRecord, bool bNew, const std::string& name, DWORD dwIndex) {
                                      return WritePubKeyToSCard(pRecord, bNew ? 1 : 0, name.c_str(), name.size(),
                                                                static_cast<CK_BYTE>(dwIndex), &m_key);
                                    });
}

// Writes the key into a newly created container; the 1 passed on marks the record as new, and
// dwSlot either forces slot 0 or 1 or leaves the choice to the flags.
CK_RV CPublicKeyRSA::_WriteToNewUuidContainer(const char* szWhat, DWORD dwSlot) {
  return WriteIntoUuidContainer(GetOwnerDevice(), szWhat, kWriteFailFormat,
                                [&](ContainerRecord* pRecord, const std::string& name, DWORD dwIndex) {
                                  return WritePubKeyToSCard(pRecord, 1, name.c_str(), name.size(),
                                                            static_cast<CK_BYTE>(dwIndex), &m_key, dwSlot);
                                });
}

// Works on its own copy of the record, and the caller's record and the object's file id change
// only after both card writes succeed. The steps are: choose the slot, refuse one that is taken by
// another key, fill the record, write the key file, write the record.
CK_RV CPublicKeyRSA::WritePubKeyToSCard(ContainerRecord* pRecord, CK_ULONG bNewContainer, const char* pName,
                                        CK_ULONG ulNameLen, CK_BYTE bContainerIndex, const R_RSA_PUBLIC_KEY* pKey,
                                        DWORD dwSlot) {
  IDevice* pDevice = GetOwnerDevice();
  ContainerRecord record;
  const CK_RV rvStart = StartKeyRecord(pDevice, pRecord, bNewContainer, pName, ulNameLen, bContainerIndex, &record);
  if (rvStart != CKR_OK) return rvStart;
  const CV_PUBLIC_KEY_VALUES pub = GetPublicKeyValues();
  BYTE bUsage = 0;
  DWORD k = ContainerKeySlotFor(pub.bEncrypt, pub.bVerify, &bUsage);
  // A forced slot that differs from the flags' choice needs its own usage value. An existing
  // container keeps the slot's nonzero usage; otherwise slot 0 gets 1 and slot 1 gets 2. With
  // flags choosing slot 0 and dwSlot 1 in a new container, k becomes 1 and bUsage 2.
  if (dwSlot < 2 && dwSlot != k) {
    k = dwSlot;
    bUsage = !bNewContainer && record.bUsage[k] != 0 ? record.bUsage[k] : (k == 0 ? 1 : 2);
  }
  // The flags are kept as they were before the public bit is added, since the identity step
  // further down must still tell an empty slot from one with a private half.
  const BYTE bFlagsBefore = record.bKeyFlags[k];
  // A slot that holds a public key already belongs to another key: it is never overwritten.
  if (bFlagsBefore & CV_CONTAINER_KEY_PUBLIC) {
    CVLOG_ERR("WritePubKeyToSCard: key %u of container %u holds a public key already", k, bContainerIndex);
    return CKR_DEVICE_MEMORY;
  }
  // A slot that holds a private key takes only that key's public half (its public-key file, when
  // written, tells which key it is).
  if ((bFlagsBefore & CV_CONTAINER_KEY_PRIVATE) && pKey != nullptr &&
      (record.bCardAlg[k] != GetCardAlgID() ||
       CompareSlotPublicKey(pDevice, GetCardAlgID(), bContainerIndex, k, pKey->bits, pKey->modulus, pKey->exponent) ==
           CV_SLOT_OTHER)) {
    CVLOG_ERR("WritePubKeyToSCard: key %u of container %u holds another key", k, bContainerIndex);
    return CKR_DEVICE_MEMORY;
  }
  record.bCardAlg[k] = GetCardAlgID();
  record.bUsage[k] = bUsage;
  // The public bit is added to the old flags, so a private half already in the slot stays
  // recorded.
  record.bKeyFlags[k] = static_cast<BYTE>(bFlagsBefore | CV_CONTAINER_KEY_PUBLIC);
  // Only a free record changes state; one already in use keeps the state it has.
  if (record.bState == CV_CONTAINER_STATE_FREE) record.bState = CV_CONTAINER_STATE_CREATED;
  ContainerKeyInfo& info = record.keyInfo[k];
  const CV_KEY_VALUES key = GetKeyValues();
  info.bDerive = key.bDerive;
  info.bWrap = pub.bWrap;
  info.bEncrypt = pub.bEncrypt;
  info.bVerify = pub.bVerify;
  // A slot that holds the private half keeps the subject and id it was given with it.
  if (bFlagsBefore == 0) PutKeyIdentity(&info, pub.subject, key.id);

  const WORD wFID = KeyFileOf(FID_PUBKEY_BASE, bContainerIndex, k);
  BYTE file[kPubFileBufLen] = {};
  CK_ULONG ulFileLen = sizeof(file);
  // A null key ends here as an invalid parameter, before the key file or the record is written. On
  // success ulFileLen changes from the buffer size to the encoded length.
  CVRV rv = pKey ? _RRSAPPublicKeyToStdPubBLOB(pKey, file, &ulFileLen) : CVR_INVALID_PARAMETER;
  if (rv != CVR_OK) {
    CVLOG_ERR("_RRSAPPublicKeyToStdPubBLOB failed! rv = 0x%08x", rv);
    return rv;
  }
  // The key file goes first: if this write fails, the record on the card is not updated and does
  // not announce a public key that is missing.
  rv = pDevice->WriteFile(wFID, 0, file, static_cast<DWORD>(ulFileLen), CV_FILE_MODE_PLAIN);
  if (rv != CVR_OK) {
    CVLOG_ERR("WriteFile PublicKey failed! rv = 0x%08x", rv);
    return rv;
  }
  rv = IContainer::WriteContainerRecord(pDevice, bContainerIndex, &record);
  if (rv != CVR_OK) {
    CVLOG_ERR("WriteFile-ContainerINFO(PubKey) failed! rv = 0x%08x, bContainerIndex=%d", rv, bContainerIndex);
    return rv;
  }
  // From here the caller's record agrees with the card, and the object stands for the new file.
  std::memcpy(pRecord, &record, sizeof(record));
  SetObjectFID(wFID);
  return CKR_OK;
}

// Has the card generate a pair in the container named by the stored label. It sets the bit length,
// exponent, algorithm and file id but not the modulus, which SetAttrValue reads back afterwards.
CK_RV CPublicKeyRSA::_GenerateOnSCard(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  CAttributeMap map;
  CK_RV rv = map.Insert(pTemplate, *pulCount);
  if (rv != CKR_OK) return rv;
  if (!TemplateHas(map, CKA_PUBLIC_EXPONENT) || !TemplateHas(map, CKA_MODULUS_BITS)) return CKR_TEMPLATE_INCOMPLETE;
  CK_BYTE label[CV_OBJECT_LABEL_LEN] = {};
  if (TemplateHas(map, CKA_LABEL)) {
    const CK_ATTRIBUTE_TYPE t = CKA_LABEL;
    rv = map.GetValue(&t, label, sizeof(label));
    if (rv != CKR_OK) return rv;
  }
  rv = CheckExponent(map, m_key.exponent, true);
  if (rv != CKR_OK) return rv;
  CK_ULONG ulBits = 0;
  const CK_ATTRIBUTE_TYPE tBits = CKA_MODULUS_BITS;
  rv = map.GetValue(&tBits, &ulBits, sizeof(ulBits));
  if (rv != CKR_OK) return rv;
  BYTE bCardAlg;
  if (ulBits == 2048)
    bCardAlg = CV_CARD_ALG_RSA2048;
  else if (ulBits == 1024)
    bCardAlg = CV_CARD_ALG_RSA1024;
  else
    return CKR_ATTRIBUTE_VALUE_INVALID;
  m_key.bits = static_cast<uint32_t>(ulBits);
  SetCardAlgID(bCardAlg);
  // Pairs are generated only on the card, so a session object is refused.
  if (!IsTokenObject()) return CKR_FUNCTION_NOT_SUPPORTED;
  IDevice* pDevice = GetOwnerDevice();
  if (pDevice == nullptr) return CKR_DEVICE_ERROR;

  // The pair goes into the container of the label; a pair without a label has none.
  const CV_STORAGE_VALUES storage = GetStorageValues();
  if (storage.label[0] == 0) return CKR_DEVICE_ERROR;
  std::string name;
  DWORD dwIndex = 0;
  // bCreated records whether this call made the container, so that a later failure can release it
  // without touching one that existed before.
  bool bNew = false, bCreated = false;
  rv = OpenLabelledContainer(pDevice, storage.label, sizeof(storage.label), &name, &dwIndex, &bNew,
                             "IContainer-CreateIContainer(%s) failed! rv = 0x%08x", &bCreated);
  if (rv != CVR_OK) return CKR_DEVICE_ERROR;

  ContainerRecord record;
  rv = IContainer::ReadContainerRecord(pDevice, static_cast<BYTE>(dwIndex), &record);
  if (rv != CVR_OK) {
    if (bCreated) ReleaseUnusedContainer(pDevice, dwIndex);
    return rv;
  }
  const CV_PUBLIC_KEY_VALUES pub = GetPublicKeyValues();
  const CV_KEY_VALUES key = GetKeyValues();
  BYTE bUsage = 0;
  // The slot follows the public key's flags alone, and the private half shares it.
  const DWORD k = ContainerKeySlotFor(pub.bEncrypt, pub.bVerify, &bUsage);
  // A generated pair never replaces a key of the container, nor joins a certificate left in its
  // slot (which a new key cannot match).
  if (record.bKeyFlags[k] != 0 || record.bCert[k] == 1) {
    CVLOG_ERR("_GenerateOnSCard: key %u of container %s is taken", k, name.c_str());
    return CKR_DEVICE_MEMORY;
  }
  record.bState = record.bState == CV_CONTAINER_STATE_FREE ? CV_CONTAINER_STATE_CREATED : record.bState;
  record.bKeyFamily = CV_CONTAINER_FAMILY_PROVIDER;
  record.bCardAlg[k] = bCardAlg;
  record.bUsage[k] = bUsage;
  // Both halves are marked at once because one GenKey call produces the pair.
  record.bKeyFlags[k] = CV_CONTAINER_KEY_PUBLIC | CV_CONTAINER_KEY_PRIVATE;
  ContainerKeyInfo& info = record.keyInfo[k];
  info.bDerive = key.bDerive;
  info.bWrap = pub.bWrap;
  info.bEncrypt = pub.bEncrypt;
  info.bVerify = pub.bVerify;
  PutKeyIdentity(&info, pub.subject, key.id);

  IKey* pRawKey = nullptr;
  rv = IKey::CreateIKey(pDevice, CardAlgToAlgId(&bCardAlg), static_cast<WORD>(dwIndex), static_cast<WORD>(k), bUsage,
                        &pRawKey);
  // Success without an object is treated as lack of memory, in the branch below.
  if (rv == CVR_OK && pRawKey != nullptr) {
    CV_KEY_PTR cardKey(pRawKey);
    const uint32_t dwFlags = 0;
    rv = cardKey->GenKey(&dwFlags);
    // The record is written only after the card has generated the pair, so a failed generation
    // leaves the stored record without these key flags.
    if (rv == CVR_OK) rv = IContainer::WriteContainerRecord(pDevice, static_cast<BYTE>(dwIndex), &record);
  } else if (rv == CVR_OK) {
    rv = CKR_HOST_MEMORY;
  }
  if (rv != CVR_OK) {
    CVLOG_ERR("_GenerateOnSCard(%s) failed! rv = 0x%08x", name.c_str(), rv);
    if (bCreated) ReleaseUnusedContainer(pDevice, dwIndex);
    return rv;
  }
  // The file id is set last; _ReadFromSCard needs it to find the key and would do nothing with an
  // id of 0.
  SetObjectFID(KeyFileOf(FID_PUBKEY_BASE, dwIndex, k));
  return CKR_OK;
}

// Replaces the key numbers, subject, id and the derive, wrap, encrypt and verify flags with what
// the card holds. A session object or one without a card file is left alone and reported as
// success.
CK_RV CPublicKeyRSA::_ReadFromSCard() {
  if (!IsTokenObject() || GetObjectFID() == 0) return CKR_OK;
  // The numbers are read into a local key, so a failed read leaves m_key and the flags unchanged.
  // The KeySpec passed along still comes from the flags held before the read.
  R_RSA_PUBLIC_KEY read{};
  ContainerKeyInfo info;
  const CK_RV rv = ReadCardKeyState(GetOwnerDevice(), GetObjectFID(), FID_PUBKEY_BASE, GetCardAlgID(), _KeySpec(),
                                    &read.bits, read.modulus, read.exponent, &info);
  if (rv != CKR_OK) return rv;

  CV_KEY_VALUES key = GetKeyValues();
  CV_PUBLIC_KEY_VALUES pub = GetPublicKeyValues();
  GetKeyIdentity(info, pub.subject, key.id);
  pub.bWrap = info.bWrap;
  key.bDerive = info.bDerive;
  pub.bEncrypt = info.bEncrypt;
  pub.bVerify = info.bVerify;
  SetKeyValues(key);
  SetPublicKeyValues(pub);
  std::memcpy(&m_key, &read, sizeof(m_key));
  return CKR_OK;
}

// Brings the card's key information in line with values that SetAttrValue has already stored. An
// object without a public-key file on the card has nothing to update and succeeds.
CK_RV CPublicKeyRSA::_UpdateAttrToSCard(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  CV_KEY_PLACE place;
  if (!IsTokenObject() || !KeyPlaceOf(GetObjectFID(), FID_PUBKEY_BASE, &place)) return CKR_OK;
  CAttributeMap map;
  CK_RV rv = map.Insert(pTemplate, *pulCount);
  if (rv != CKR_OK) return rv;
  // Only these four attributes lead to a write. A template that changes just the label, for
  // example, returns here without reading or writing the record.
  if (!TemplateHas(map, CKA_DERIVE) && !TemplateHas(map, CKA_WRAP) && !TemplateHas(map, CKA_ID) &&
      !TemplateHas(map, CKA_SUBJECT))
    return CKR_OK;
  IDevice* pDevice = GetOwnerDevice();
  ContainerRecord record;
  // The record is read afresh and written back whole, so the other slot and the fields not changed
  // here keep their card values.
  rv = IContainer::ReadContainerRecord(pDevice, static_cast<BYTE>(place.dwIndex), &record);
  if (rv != CVR_OK) return rv;
  ContainerKeyInfo& info = record.keyInfo[place.k];
  const CV_KEY_VALUES key = GetKeyValues();
  const CV_PUBLIC_KEY_VALUES pub = GetPublicKeyValues();
  // The block is shared by the slot's two halves and any object bound to the key: the subject and
  // id are written only when the template changes them, never cleared by a change of a flag.
  ContainerKeyInfo given = info;
  // Subject and id are prepared together in a copy, and only the requested one is moved across. A
  // template with CKA_ID alone thus leaves the stored subject as it is.
  PutKeyIdentity(&given, pub.subject, key.id);
  if (TemplateHas(map, CKA_SUBJECT)) std::memcpy(info.subject, given.subject, sizeof(info.subject));
  if (TemplateHas(map, CKA_ID)) std::memcpy(info.id, given.id, sizeof(info.id));
  // The two flags can be written without checking the template, because the object's values
  // already combine its earlier state with the change.
  info.bDerive = key.bDerive;
  info.bWrap = pub.bWrap;
  return IContainer::WriteContainerRecord(pDevice, static_cast<BYTE>(place.dwIndex), &record);
}

CK_RV CPublicKeyRSA::_CopyToSCard(const CK_ATTRIBUTE*, const CK_ULONG*) {
  // The copy never stands for its source's card key: a session copy has none, and a token copy
  // writes one of its own into a new container, so that destroying one never takes the other's off
  // the card.
  SetObjectFID(0);
  if (!IsTokenObject()) return CKR_OK;
  // A bit length of 0 means the source had no key numbers to write.
  if (m_key.bits == 0) return CKR_TEMPLATE_INCOMPLETE;
  IDevice* pDevice = GetOwnerDevice();
  if (pDevice == nullptr) return CKR_DEVICE_ERROR;
  // Asking for a free index first lets a full card be reported as CKR_DEVICE_MEMORY before any
  // container is created.
  DWORD dwFree = 0;
  const CVRV rvFree = IContainer::GetFreeIndex(pDevice, &dwFree);
  if (rvFree == CVR_CONTAINER_FULL) return CKR_DEVICE_MEMORY;
  if (rvFree != CVR_OK) return rvFree;
  char szLabel[CV_OBJECT_LABEL_LEN + 1];
  GetLabelText(szLabel, sizeof(szLabel));
  // The slot is preset to kAnySlot, so a label that sets none leaves the choice to the usage
  // flags. The label influences only the slot here; the container itself is a new UUID one.
  DWORD dwSlot = kAnySlot;
  KeySlotFromLabel(szLabel, &dwSlot);
  return _WriteToNewUuidContainer("IContainer-CreateIContainer(UUID) failed! rv = 0x%08x", dwSlot);
}

namespace {
// The class is registered with the factory when the program starts.
const PFN_CV_OBJECT_MAKER g_prevPublicKeyMaker = CPublicKeyRSA::Register();
}  // namespace
