/*
 * Maps a token RSA key to its card file and to its slot in a container record, and does the
 * reading, comparing and record changes that follow from that place. KeyPlaceOf and KeyFileOf
 * convert between file number and place, and the calls that take a file number go through
 * KeyPlaceOf before they touch the card. Writing a key starts by choosing a container, by label or
 * under a fresh UUID; if the write then fails, ReleaseUnusedContainer gives the record back.
 * Public numbers travel right-aligned in MAX_RSA_MODULUS_LEN fields, so keys of both sizes compare
 * with a plain memcmp. No state is kept here between calls: records are read from the card or
 * passed in by the caller.
 */
#include "ZUZudaRudiri/Object/RsaKeyStore.h"

#include <cstring>

#include "CVCommon/CVLog.h"
#include "CVCrypto/AlgID.h"
#include "CVCrypto/KeyBlob.h"
#include "CVPlatform/Rpc.h"
#include "CVPlatform/Shlwapi.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Object/ObjectHelpers.h"
#include "ZUZudaRudiri/Object/RsaKeyTemplate.h"

// The files of a kind run in pairs, two per record. With wFID = wBase + 5 the place is record 2, k
// 1; wBase + 12 is the first file past the kind. A null pPlace makes this a range check only.
bool KeyPlaceOf(WORD wFID, WORD wBase, CV_KEY_PLACE* pPlace) {
  if (wFID < wBase || wFID >= wBase + CV_KEY_FILES_PER_KIND) return false;
  if (pPlace) {
    pPlace->dwIndex = static_cast<DWORD>(wFID - wBase) / 2;
    pPlace->k = static_cast<DWORD>(wFID - wBase) % 2;
  }
  return true;
}

// Inverse of KeyPlaceOf: record 2, k 1 gives wBase + 5. Nothing is range-checked here, so dwIndex
// and k must already be valid.
WORD KeyFileOf(WORD wBase, DWORD dwIndex, DWORD k) { return static_cast<WORD>(wBase + 2 * dwIndex + k); }

CVRV OpenLabelledContainer(IDevice* pDevice, const CK_BYTE* pbLabel, DWORD cbLabel, std::string* pName, DWORD* pdwIndex,
                           bool* pbNew, const char* szCreateFailFormat, bool* pbCreated) {
  const char* psz = reinterpret_cast<const char*>(pbLabel);
  // The label need not end in a zero byte: the search stops at cbLabel, and the next line cuts the
  // name to what a record can hold.
  size_t len = strnlen(psz, cbLabel);
  if (len > CV_CONTAINER_RECORD_NAME_LEN) len = CV_CONTAINER_RECORD_NAME_LEN;
  pName->assign(psz, len);
  *pbNew = false;
  if (pbCreated) *pbCreated = false;
  // The container of exactly that name, as for certificates: a label "AB" never names the
  // container "ABC". A container made by name but holding nothing yet (its record names it in
  // state 0) is the one the key goes into, not a second container of the same name.
  ContainerFile file;
  DWORD dwRecords = 0;
  CVRV rv = IContainer::ReadContainerFile(pDevice, &file, &dwRecords);
  // A failed read must end here. Going on would look like "no such container" and create a second
  // one of the same name.
  if (rv != CVR_OK) return rv;
  // Bounded by both the reported count and the array, since the count comes from the card.
  for (DWORD i = 0; i < dwRecords && i < CV_CONTAINER_RECORD_COUNT; ++i) {
    if (ContainerNameEquals(file.records[i], pName->c_str())) {
      *pdwIndex = i;
      return CVR_OK;
    }
  }
  // A second pass, not a test inside the first, so that a match from ContainerNameEquals anywhere
  // in the table wins over a reserved record that stands earlier.
  for (DWORD i = 0; i < dwRecords && i < CV_CONTAINER_RECORD_COUNT; ++i) {
    const ContainerRecord& record = file.records[i];
    // A name may fill its whole field with no zero byte, hence strnlen and memcmp instead of
    // strcmp. Equal lengths come first: "AB" (2) against "ABC" (3) stops there.
    if (record.bState == CV_CONTAINER_STATE_FREE && !ContainerRecordIsFree(record) &&
        strnlen(record.name, sizeof(record.name)) == pName->size() &&
        std::memcmp(record.name, pName->data(), pName->size()) == 0) {
      *pdwIndex = i;
      *pbNew = true;
      return CVR_OK;
    }
  }
  rv = IContainer::CreateIContainer(pDevice, pName->c_str(), pdwIndex);
  if (rv != CVR_OK) {
    CVLOG_ERR(szCreateFailFormat, pName->c_str(), rv);
    return rv;
  }
  *pbNew = true;
  // Differs from *pbNew for a reserved record: that one is new to the key but was not made here,
  // so WriteIntoLabelledContainer leaves it in place when the write fails.
  if (pbCreated) *pbCreated = true;
  return CVR_OK;
}

CVRV CreateUuidContainer(IDevice* pDevice, std::string* pName, DWORD* pdwIndex, const char* szFailFormat) {
  UUID uuid;
  RPC_CSTR psz = nullptr;
  // Stands as the result when either UUID call returns something other than RPC_S_OK, so that case
  // is logged and returned like a failed creation.
  CVRV rv = CVR_GENERAL_FAILURE;
  if (UuidCreate(&uuid) == RPC_S_OK && UuidToStringA(&uuid, &psz) == RPC_S_OK) {
    pName->assign(reinterpret_cast<const char*>(psz));
    RpcStringFreeA(&psz);
    rv = IContainer::CreateIContainer(pDevice, pName->c_str(), pdwIndex);
  }
  if (rv != CVR_OK) CVLOG_ERR(szFailFormat, rv);
  return rv;
}

void ReleaseUnusedContainer(IDevice* pDevice, DWORD dwIndex) {
  ContainerRecord record;
  const BYTE bIndex = static_cast<BYTE>(dwIndex);
  if (IContainer::ReadContainerRecord(pDevice, bIndex, &record) != CVR_OK) return;
  // The record is read afresh from the card because the failed write may still have left an object
  // in it; such a record is kept.
  if (ContainerRecordHoldsObjects(record)) return;
  std::memset(&record, 0, sizeof(record));
  IContainer::WriteContainerRecord(pDevice, bIndex, &record);
}

// Copies as many bytes as the record's fields hold, so both sources must be at least that long;
// anything beyond is dropped.
void PutKeyIdentity(ContainerKeyInfo* pInfo, const CK_BYTE* pbSubject, const CK_BYTE* pbIdField) {
  std::memcpy(pInfo->subject, pbSubject, sizeof(pInfo->subject));
  std::memcpy(pInfo->id, pbIdField, sizeof(pInfo->id));
}

void GetKeyIdentity(const ContainerKeyInfo& info, CK_BYTE* pbSubject, CK_BYTE* pbIdField) {
  std::memset(pbSubject, 0, CV_KEY_SUBJECT_FIELD_LEN);
  std::memset(pbIdField, 0, CV_KEY_ID_FIELD_BYTES);
  std::memcpy(pbSubject, info.subject, sizeof(info.subject));
  std::memcpy(pbIdField, info.id, sizeof(info.id));
  // The record keeps 23 bytes of an ID: a length byte that claims more (written by another
  // program) is cut to what is there.
  if (pbIdField[0] > sizeof(info.id) - 1) pbIdField[0] = sizeof(info.id) - 1;
}

// A substring search, so "my rsakey1 backup" selects key 0. A label with both names also gives 0,
// as that test comes first. *pk is left alone when false is returned.
bool KeySlotFromLabel(const char* szLabel, DWORD* pk) {
  if (StrStrIA(szLabel, "RSAKey1") != nullptr) {
    *pk = 0;
    return true;
  }
  if (StrStrIA(szLabel, "RSAKey2") != nullptr) {
    *pk = 1;
    return true;
  }
  return false;
}

CVRV ReadCardPublicKey(IKey* pKey, uint32_t bits, BYTE* pbModulus, BYTE* pbExponent) {
  std::memset(pbModulus, 0, MAX_RSA_MODULUS_LEN);
  std::memset(pbExponent, 0, MAX_RSA_MODULUS_LEN);
  BYTE blob[512] = {};
  uint32_t len = sizeof(blob);
  const uint32_t type = STD_KEY_TYPE_PUB;
  CVRV rv = pKey->Export(&type, blob, &len);
  if (rv != CVR_OK) return rv;
  // Export rewrites len, so it is checked against the buffer before the parser relies on it.
  if (len > sizeof(blob)) return CVR_DATA_INVALID;
  const BYTE *n = nullptr, *e = nullptr;
  uint32_t nLen = 0, eLen = 0;
  rv = ReadExportPubBLOB(blob, len, &n, &nLen, &e, &eLen);
  if (rv != CVR_OK) return rv;
  // The second test keeps the offset below from wrapping round if bits is ever above the largest
  // supported size.
  if (nLen != bits / 8 || nLen > MAX_RSA_MODULUS_LEN) return CVR_DATA_INVALID;
  // A 1024-bit modulus is 128 bytes and lands at offset 128 of 256, with zeros before it; a
  // 2048-bit one fills the field.
  std::memcpy(pbModulus + MAX_RSA_MODULUS_LEN - nLen, n, nLen);
  std::memcpy(pbExponent + MAX_RSA_MODULUS_LEN - eLen, e, eLen);
  return CVR_OK;
}

CV_SLOT_PUBLIC CompareSlotPublicKey(IDevice* pDevice, BYTE bCardAlg, DWORD dwIndex, DWORD k, uint32_t bits,
                                    const BYTE* pbModulus, const BYTE* pbExponent) {
  IKey* pRawKey = nullptr;
  if (IKey::CreateIKey(pDevice, CardAlgToAlgId(&bCardAlg), static_cast<WORD>(dwIndex), static_cast<WORD>(k), 3,
                       &pRawKey) != CVR_OK ||
      pRawKey == nullptr)
    return CV_SLOT_EMPTY;
  BYTE modulus[MAX_RSA_MODULUS_LEN], exponent[MAX_RSA_MODULUS_LEN];
  const CVRV rv = ReadCardPublicKey(pRawKey, bits, modulus, exponent);
  // Released before the result is looked at, so the failure path does not leak the key object.
  pRawKey->Release();
  if (rv != CVR_OK) return CV_SLOT_EMPTY;
  // An export can succeed and still yield a modulus of nothing but zeros; that counts as no key,
  // not as a different one.
  BYTE any = 0;
  for (BYTE b : modulus) any |= b;
  if (any == 0) return CV_SLOT_EMPTY;
  return std::memcmp(modulus, pbModulus, sizeof(modulus)) == 0 &&
                 std::memcmp(exponent, pbExponent, sizeof(exponent)) == 0
             ? CV_SLOT_SAME
             : CV_SLOT_OTHER;
}

// Walks the full array and takes no count, so entries that were not read must be in the free
// state. The first match in record order wins.
bool FindPrivateOnlySlot(IDevice* pDevice, const ContainerFile& file, BYTE bCardAlg, uint32_t bits,
                         const BYTE* pbModulus, const BYTE* pbExponent, CV_KEY_PLACE* pPlace) {
  for (DWORD i = 0; i < CV_CONTAINER_RECORD_COUNT; ++i) {
    const ContainerRecord& record = file.records[i];
    if (record.bState == CV_CONTAINER_STATE_FREE) continue;
    for (DWORD k = 0; k < 2; ++k) {
      // Both flags are masked so that a slot already holding the public half is passed over. These
      // tests use the table in memory and spare a card export for slots that cannot match.
      if ((record.bKeyFlags[k] & (CV_CONTAINER_KEY_PUBLIC | CV_CONTAINER_KEY_PRIVATE)) != CV_CONTAINER_KEY_PRIVATE ||
          record.bCardAlg[k] != bCardAlg)
        continue;
      if (CompareSlotPublicKey(pDevice, bCardAlg, i, k, bits, pbModulus, pbExponent) == CV_SLOT_SAME) {
        pPlace->dwIndex = i;
        pPlace->k = k;
        return true;
      }
    }
  }
  return false;
}

CVRV RemoveKeyFromRecord(IDevice* pDevice, const CV_KEY_PLACE& place, BYTE bFlag, const char* szWho) {
  ContainerRecord record;
  const BYTE bIndex = static_cast<BYTE>(place.dwIndex);
  CVRV rv = IContainer::ReadContainerRecord(pDevice, bIndex, &record);
  if (rv == CVR_OK) {
    // Only the flag bFlag of slot place.k is taken off, so the other half of the key and the other
    // slot keep their entries.
    ContainerRecordRemoveKey(&record, place.k, bFlag);
    rv = IContainer::WriteContainerRecord(pDevice, bIndex, &record);
  }
  if (rv != CVR_OK)
    CVLOG_ERR("%s: removing key %u of container %u failed. rv = 0x%08x", szWho, place.k, place.dwIndex, rv);
  return rv;
}

CK_RV OpenCardKey(IDevice* pDevice, WORD wFID, WORD wBase, BYTE bCardAlg, uint32_t dwKeySpec, IKey** ppKey) {
  CV_KEY_PLACE place;
  if (!KeyPlaceOf(wFID, wBase, &place)) return CKR_KEY_HANDLE_INVALID;
  IKey* pKey = nullptr;
  const CVRV rv = IKey::CreateIKey(pDevice, CardAlgToAlgId(&bCardAlg), static_cast<WORD>(place.dwIndex),
                                   static_cast<WORD>(place.k), dwKeySpec, &pKey);
  // Any failure of CreateIKey becomes the same code, and *ppKey is not written.
  if (rv != CVR_OK || pKey == nullptr) return CKR_HOST_MEMORY;
  *ppKey = pKey;
  return CKR_OK;
}

CK_RV ReadCardKeyState(IDevice* pDevice, WORD wFID, WORD wBase, BYTE bCardAlg, uint32_t dwKeySpec, uint32_t* pBits,
                       BYTE* pbModulus, BYTE* pbExponent, ContainerKeyInfo* pInfo) {
  CV_KEY_PLACE place;
  // Checked here although OpenCardKey checks it too, because this caller needs a different error
  // code for a foreign file.
  if (!KeyPlaceOf(wFID, wBase, &place)) return CKR_ATTRIBUTE_VALUE_INVALID;
  IKey* pRawKey = nullptr;
  CK_RV rv = OpenCardKey(pDevice, wFID, wBase, bCardAlg, dwKeySpec, &pRawKey);
  if (rv != CKR_OK) return rv;
  // From here the smart pointer owns the key, so the early returns below release it.
  CV_KEY_PTR cardKey(pRawKey);
  // Any other algorithm byte is taken as 1024 bits; if the card key has another size,
  // ReadCardPublicKey refuses it by its modulus length.
  const uint32_t bits = bCardAlg == CV_CARD_ALG_RSA2048 ? 2048 : 1024;
  rv = ReadCardPublicKey(cardKey.get(), bits, pbModulus, pbExponent);
  if (rv != CVR_OK) return rv;
  ContainerRecord record;
  rv = IContainer::ReadContainerRecord(pDevice, static_cast<BYTE>(place.dwIndex), &record);
  if (rv != CVR_OK) return rv;
  *pBits = bits;
  *pInfo = record.keyInfo[place.k];
  return CKR_OK;
}

CVRV RemoveCardKey(IDevice* pDevice, WORD wFID, WORD wBase, BYTE bFlag, const char* szWho) {
  CV_KEY_PLACE place;
  if (!KeyPlaceOf(wFID, wBase, &place) || pDevice == nullptr) return CVR_OK;
  return RemoveKeyFromRecord(pDevice, place, bFlag, szWho);
}

// Prepares *pOut in memory only; the caller writes it to the card. pRecord must be non-null even
// for a new container, where its content is not used.
CK_RV StartKeyRecord(IDevice* pDevice, const ContainerRecord* pRecord, CK_ULONG bNewContainer, const char* pName,
                     CK_ULONG ulNameLen, CK_BYTE bContainerIndex, ContainerRecord* pOut) {
  if (pRecord == nullptr || pDevice == nullptr || bContainerIndex >= CV_CONTAINER_RECORD_COUNT)
    return CKR_ARGUMENTS_BAD;
  if (bNewContainer) {
    if (pName == nullptr || ulNameLen > CV_CONTAINER_RECORD_NAME_LEN) return CKR_DATA_INVALID;
    ContainerRecordInitNew(pOut, pName, static_cast<DWORD>(ulNameLen));
  } else {
    std::memcpy(pOut, pRecord, sizeof(*pOut));
  }
  return CKR_OK;
}

// The return value says whether the attribute type was handled, *pbMatch whether it agrees. For
// other types *pbMatch stays untouched.
bool MatchRsaPublicNumber(const CK_ATTRIBUTE& attr, uint32_t bits, const BYTE* pbModulus, const BYTE* pbExponent,
                          bool* pbMatch) {
  const CK_ULONG ulModLen = bits / 8;
  switch (attr.type) {
    // The length must be exact: for 1024 bits 128 bytes are compared from offset 128, and a
    // modulus sent with an extra leading zero (129 bytes) does not match.
    case CKA_MODULUS:
      *pbMatch = attr.pValue != nullptr && attr.ulValueLen == ulModLen && ulModLen != 0 &&
                 std::memcmp(attr.pValue, pbModulus + MAX_RSA_MODULUS_LEN - ulModLen, ulModLen) == 0;
      return true;
    case CKA_MODULUS_BITS: {
      CK_ULONG ulBits = 0;
      *pbMatch = ReadTemplateU32(attr, &ulBits) && ulBits == bits;
      return true;
    }
    // Unlike the modulus, the exponent is compared as a number, so 01 00 01 and 00 01 00 01 both
    // match 65537.
    case CKA_PUBLIC_EXPONENT:
      *pbMatch = attr.pValue != nullptr && attr.ulValueLen <= MAX_RSA_MODULUS_LEN &&
                 SameNumber(static_cast<const BYTE*>(attr.pValue), attr.ulValueLen, pbExponent, MAX_RSA_MODULUS_LEN);
      return true;
    default:
      return false;
  }
}
