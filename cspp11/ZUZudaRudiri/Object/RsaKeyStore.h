#pragma once
// Where a token RSA key lives on the card, shared by the public- and private-key objects: key k of
// container record i, its key files, the container it goes into (named by the key's label, or a
// new one under a UUID name), the identity a container record keeps of it, and the removal of one
// half of it from its record.
#include <string>

#include "CVCommon/CVLog.h"
#include "CVCommon/CVRV.h"
#include "CVCrypto/RSARef.h"
#include "CVPlatform/WinTypes.h"
#include "ZUZudaRudiri/ContainerBase/ContainerRecord.h"
#include "ZUZudaRudiri/Object/CObjKey.h"
#include "ZUZudaRudiri/Object/Pkcs11Types.h"

class IDevice;
class IKey;

// The card algorithm bytes of the RSA key sizes.
constexpr BYTE CV_CARD_ALG_RSA1024 = 0xA1;
constexpr BYTE CV_CARD_ALG_RSA2048 = 0xA2;

// Key k (0 exchange, 1 signature) of container record i.
struct CV_KEY_PLACE {
  DWORD dwIndex;
  DWORD k;
};

// The key files of one kind (public EF21, private EF11) number 2 * 6.
constexpr DWORD CV_KEY_FILES_PER_KIND = 2 * CV_CONTAINER_RECORD_COUNT;

// The place of a key file of the kind whose first file is wBase; false for a file outside the kind.
bool KeyPlaceOf(WORD wFID, WORD wBase, CV_KEY_PLACE* pPlace);
WORD KeyFileOf(WORD wBase, DWORD dwIndex, DWORD k);

// The container that a token key with this label goes into: the label's first 64 bytes name it
// exactly (the label field is 260 bytes, text up to its first zero byte). Found: its index. A record that
// names it but holds nothing yet (state 0): its index and *pbNew true. Not found: it is created
// (*pbNew and *pbCreated true). Another failure of the search is returned; a failed creation is
// logged with szCreateFailFormat (one %s for the name, one 0x%08x for the code) and returned.
CVRV OpenLabelledContainer(IDevice* pDevice, const CK_BYTE* pbLabel, DWORD cbLabel, std::string* pName, DWORD* pdwIndex,
                           bool* pbNew, const char* szCreateFailFormat, bool* pbCreated = nullptr);
// A new container under a new UUID name (36 characters); a failure is logged with szFailFormat
// (one 0x%08x) and returned.
CVRV CreateUuidContainer(IDevice* pDevice, std::string* pName, DWORD* pdwIndex, const char* szFailFormat);
// Frees the record of a container that was created for a key whose write then failed, so that the
// record does not stay taken with nothing in it.
void ReleaseUnusedContainer(IDevice* pDevice, DWORD dwIndex);

// The identity a record keeps of a key: the first 64 bytes of the 128-byte subject field, and the
// first 24 bytes of the CKA_ID field (its length byte and up to 23 bytes).
constexpr DWORD CV_KEY_SUBJECT_FIELD_LEN = CV_KEY_SUBJECT_LEN;
constexpr DWORD CV_KEY_ID_FIELD_BYTES = CV_KEY_ID_FIELD_LEN;
void PutKeyIdentity(ContainerKeyInfo* pInfo, const CK_BYTE* pbSubject, const CK_BYTE* pbIdField);
// The reverse: the fields are cleared and receive what the record keeps.
void GetKeyIdentity(const ContainerKeyInfo& info, CK_BYTE* pbSubject, CK_BYTE* pbIdField);

// The key slot a label asks for: "RSAKey1" (letter case ignored) the exchange key, "RSAKey2" the
// signature key; false when it names neither.
bool KeySlotFromLabel(const char* szLabel, DWORD* pk);

// The public part of a card key (IKey::Export of an ExportPubBLOB): the modulus, which must be
// bits / 8 bytes, and the public exponent from the key file, right-aligned into the 256-byte
// fields (both cleared first). CVR_DATA_INVALID for a blob of another size or form.
CVRV ReadCardPublicKey(IKey* pKey, uint32_t bits, BYTE* pbModulus, BYTE* pbExponent);

// What the public-key file of key k of record index holds, compared with a key of `bits` bits
// (modulus and exponent right-aligned in 256-byte fields): CV_SLOT_SAME for that key,
// CV_SLOT_OTHER for another key, CV_SLOT_EMPTY when the file holds no key of this size (never
// written, or unreadable).
enum CV_SLOT_PUBLIC { CV_SLOT_EMPTY, CV_SLOT_SAME, CV_SLOT_OTHER };
CV_SLOT_PUBLIC CompareSlotPublicKey(IDevice* pDevice, BYTE bCardAlg, DWORD dwIndex, DWORD k, uint32_t bits,
                                    const BYTE* pbModulus, const BYTE* pbExponent);
// The slot among the used records of the table that holds only a private key (key flags 0x10, the
// card algorithm byte bCardAlg) whose public-key file holds this key: true and its place.
bool FindPrivateOnlySlot(IDevice* pDevice, const ContainerFile& file, BYTE bCardAlg, uint32_t bits,
                         const BYTE* pbModulus, const BYTE* pbExponent, CV_KEY_PLACE* pPlace);

// Takes the key flag bFlag of a key off its record (read, changed, written back); the record is
// freed when nothing is left in the container. A failure is logged and returned.
CVRV RemoveKeyFromRecord(IDevice* pDevice, const CV_KEY_PLACE& place, BYTE bFlag, const char* szWho);

// The card key of a token key object whose card file is wFID (a file of the kind whose first file
// is wBase), as a new key object released by the caller: CKR_KEY_HANDLE_INVALID for a file outside
// the kind, CKR_HOST_MEMORY when no key object can be made.
CK_RV OpenCardKey(IDevice* pDevice, WORD wFID, WORD wBase, BYTE bCardAlg, uint32_t dwKeySpec, IKey** ppKey);

// What the card keeps of the token key in file wFID: the public numbers of its key (bits from the
// card algorithm byte, modulus and exponent right-aligned into 256-byte fields) and the
// key-information block of its record. CKR_ATTRIBUTE_VALUE_INVALID for a file outside the kind.
CK_RV ReadCardKeyState(IDevice* pDevice, WORD wFID, WORD wBase, BYTE bCardAlg, uint32_t dwKeySpec, uint32_t* pBits,
                       BYTE* pbModulus, BYTE* pbExponent, ContainerKeyInfo* pInfo);

// Takes the token key in file wFID off its record (see RemoveKeyFromRecord); nothing to do for a
// file outside the kind or without a device.
CVRV RemoveCardKey(IDevice* pDevice, WORD wFID, WORD wBase, BYTE bFlag, const char* szWho);

// The record a key is written into: a new one made from the name (at most the record's name field;
// else CKR_DATA_INVALID), or a copy of *pRecord. CKR_ARGUMENTS_BAD without a record, a device or a
// valid container index.
CK_RV StartKeyRecord(IDevice* pDevice, const ContainerRecord* pRecord, CK_ULONG bNewContainer, const char* pName,
                     CK_ULONG ulNameLen, CK_BYTE bContainerIndex, ContainerRecord* pOut);

// Whether attr is one of the public numbers of an RSA key (CKA_MODULUS, CKA_MODULUS_BITS,
// CKA_PUBLIC_EXPONENT); if so, *pbMatch tells whether it matches the key of `bits` bits whose
// modulus and exponent stand right-aligned in 256-byte fields.
bool MatchRsaPublicNumber(const CK_ATTRIBUTE& attr, uint32_t bits, const BYTE* pbModulus, const BYTE* pbExponent,
                          bool* pbMatch);

// A new container under a UUID name (a failed creation logged with szCreateFailFormat, one 0x%08x)
// with a key written into it by write(&record, name, index); a failed write is logged with
// szWriteFailFormat (one %s for the name, one 0x%08x for the code) and frees the record.
template <typename Write>
CK_RV WriteIntoUuidContainer(IDevice* pDevice, const char* szCreateFailFormat, const char* szWriteFailFormat,
                             Write write) {
  std::string name;
  DWORD dwIndex = 0;
  CK_RV rv = CreateUuidContainer(pDevice, &name, &dwIndex, szCreateFailFormat);
  if (rv != CVR_OK) return rv;
  ContainerRecord record;
  rv = write(&record, name, dwIndex);
  if (rv != CKR_OK) {
    CVLOG_ERR(szWriteFailFormat, name.c_str(), rv);
    ReleaseUnusedContainer(pDevice, dwIndex);
  }
  return rv;
}

// The container the label names (see OpenLabelledContainer; pFile the container table as read
// before) with a key written into it by write(&record, bNew, name, index); a failed write is logged
// with szWriteFailFormat (one %s for the name, one 0x%08x for the code) and frees the record of a
// container made for it.
template <typename Write>
CK_RV WriteIntoLabelledContainer(IDevice* pDevice, const CK_BYTE* pbLabel, DWORD cbLabel, ContainerFile* pFile,
                                 const char* szCreateFailFormat, const char* szWriteFailFormat, Write write) {
  std::string name;
  DWORD dwIndex = 0;
  bool bNew = false, bCreated = false;
  CK_RV rv = OpenLabelledContainer(pDevice, pbLabel, cbLabel, &name, &dwIndex, &bNew, szCreateFailFormat, &bCreated);
  if (rv != CVR_OK) return rv;
  rv = write(&pFile->records[dwIndex], bNew, name, dwIndex);
  if (rv != CKR_OK) {
    CVLOG_ERR(szWriteFailFormat, name.c_str(), rv);
    if (bCreated) ReleaseUnusedContainer(pDevice, dwIndex);
  }
  return rv;
}
