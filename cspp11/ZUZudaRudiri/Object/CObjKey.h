#pragma once
// The key level of the object tree, below the public-key, private-key and secret-key levels:
// CKA_KEY_TYPE, CKA_ID, the two dates, CKA_DERIVE, CKA_LOCAL and the card algorithm byte
// (CKA_CV_CARD_ALGID). It also finds the stored RSA key of a modulus in the token's containers and
// turns the toolkit's RSA key records into the card's key-file contents.
//
// The level stores nothing from a template by itself: the concrete classes read the values with
// ReadKeyValues into a working copy and commit it with SetKeyValues.
#include "CVCrypto/RSARef.h"
#include "ZUZudaRudiri/ContainerBase/ContainerRecord.h"
#include "ZUZudaRudiri/Object/CStorage.h"

// CKA_ID: a length byte and up to 127 bytes.
constexpr CK_ULONG CV_KEY_ID_FIELD_LEN = 128;
constexpr CK_ULONG CV_KEY_ID_MAX_LEN = CV_KEY_ID_FIELD_LEN - 1;
// What a container record keeps of a key's CKA_ID: a length byte and 23 bytes.
constexpr CK_ULONG CV_CARD_KEY_ID_MAX_LEN = sizeof(ContainerKeyInfo::id) - 1;
static_assert(CV_CARD_KEY_ID_MAX_LEN == 23, "container record id field");
constexpr CK_ULONG CV_KEY_DATE_LEN = 8;  // a CK_DATE: YYYYMMDD digits
// CKA_SUBJECT of public and private keys: text up to its first zero byte, or the whole field.
constexpr CK_ULONG CV_KEY_SUBJECT_LEN = 128;

// The key level's values as a class reads them from a template.
struct CV_KEY_VALUES {
  CK_KEY_TYPE ulKeyType;
  CK_BYTE id[CV_KEY_ID_FIELD_LEN];  // id[0] the length, then the bytes
  CK_BYTE startDate[CV_KEY_DATE_LEN];
  CK_BYTE endDate[CV_KEY_DATE_LEN];
  CK_BBOOL bDerive;
  CK_BYTE bCardAlgID;
};

class CObjKey : public CStorage {
 public:
  bool Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;

  CK_KEY_TYPE GetKeyType() const { return m_ulKeyType; }
  CK_BYTE GetCardAlgID() const { return m_bCardAlgID; }
  // The ID's length and bytes.
  CK_ULONG GetIDLength() const { return m_ID[0]; }
  const CK_BYTE* GetIDBytes() const { return m_ID + 1; }

  // Looks for the stored key whose public modulus begins with the given bytes among the keys of
  // the container table (six records; NULL: the table is read from the card) whose public key is
  // stored and whose card algorithm byte is this object's. Found: 0, the record and key index, the
  // object's card file becomes the key's private-key file, and *pbKeyFlags (when given) the key's
  // flags byte of the record, so that a caller sees whether the private half is on the card. Not
  // found (a failed read, key object or export counts as no match; so does an empty modulus):
  // CVR_CONTAINER_NOT_FOUND and the card file as it was.
  CVRV FindContainerByModulus(const ContainerRecord* pTable, const BYTE* pbModulus, const CK_ULONG* pulModulusLen,
                              CK_ULONG* pulRecord, CK_ULONG* pulKey, BYTE* pbKeyFlags = nullptr);

  // The contents of a card public-key file (StdPubBLOB) and private-key file (StdPrivBLOB, without
  // the private exponent) of an RSA key record of 1024 or 2048 bits. *pulOutLen is the capacity in
  // and the length out; a NULL output asks for the length; a short one gives CVR_BUFFER_TOO_SMALL
  // with the length. A NULL key or another size: CVR_INVALID_PARAMETER.
  static CVRV _RRSAPPublicKeyToStdPubBLOB(const R_RSA_PUBLIC_KEY* pKey, BYTE* pbOut, CK_ULONG* pulOutLen);
  static CVRV _RRSAPPrivateKeyToStdPrivBLOB(const R_RSA_PRIVATE_KEY* pKey, BYTE* pbOut, CK_ULONG* pulOutLen);

  // A token key's CKA_ID must fit the container record (23 bytes), or it would come back from the
  // card changed: CKR_ATTRIBUTE_VALUE_INVALID for a longer one, 0 otherwise.
  static CK_RV CheckCardKeyID(CK_BBOOL bToken, const CV_KEY_VALUES& values);

 protected:
  explicit CObjKey(IDevice* pOwner);

  CV_KEY_VALUES GetKeyValues() const;
  // Reads CKA_KEY_TYPE (4 bytes), CKA_ID (up to 127 bytes), CKA_START_DATE, CKA_END_DATE (8 each),
  // CKA_DERIVE and CKA_CV_CARD_ALGID (1 each) into pValues; an absent value leaves the field. The
  // map's code of the first failure (an empty value CKR_ATTRIBUTE_VALUE_INVALID, a longer one
  // CKR_BUFFER_TOO_SMALL).
  CK_RV ReadKeyValues(const CAttributeMap& map, CV_KEY_VALUES* pValues) const;
  void SetKeyValues(const CV_KEY_VALUES& values);
  void SetKeyType(CK_KEY_TYPE ulKeyType) { m_ulKeyType = ulKeyType; }
  void SetCardAlgID(CK_BYTE bCardAlgID) { m_bCardAlgID = bCardAlgID; }
  // The fields of this level and below, for Clone.
  void CopyKeyFrom(const CObjKey& other);

  // CKA_SUBJECT of the public and private levels: read from the map into the field (absent: the
  // field stays; the map's codes), and the length of the text held.
  static CK_RV ReadSubjectValue(const CAttributeMap& map, CK_BYTE subject[CV_KEY_SUBJECT_LEN]);
  static CK_ULONG SubjectTextLength(const CK_BYTE subject[CV_KEY_SUBJECT_LEN]);

 private:
  CK_KEY_TYPE m_ulKeyType;
  CK_BYTE m_ID[CV_KEY_ID_FIELD_LEN];
  CK_BYTE m_StartDate[CV_KEY_DATE_LEN];
  CK_BYTE m_EndDate[CV_KEY_DATE_LEN];
  CK_BBOOL m_bDerive;
  CK_BBOOL m_bLocal;
  CK_BYTE m_bCardAlgID;
};
