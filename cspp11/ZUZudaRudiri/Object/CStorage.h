#pragma once
// The storage level every object class derives from: CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE,
// CKA_LABEL and the card file of a token object (CKA_CV_OBJECT_FID; 0: no card file). A token
// object whose card file is set is already on the card: in mode 2 it is not written again (this is
// how the object loader rebuilds its objects).
#include "CVPlatform/WinTypes.h"
#include "ZUZudaRudiri/Object/CObject.h"

constexpr CK_ULONG CV_OBJECT_LABEL_LEN = 260;

// The storage values as a class reads them from a template: a working copy that the class commits
// with SetStorageValues once all of its own values were read.
struct CV_STORAGE_VALUES {
  CK_OBJECT_CLASS ulClass;
  CK_BBOOL bToken;
  CK_BBOOL bPrivate;
  CK_BBOOL bModifiable;
  CK_BYTE label[CV_OBJECT_LABEL_LEN];
  WORD wObjectFID;
};

// The mode masks of CStorage::CheckValidateCall.
constexpr CK_ULONG CV_MODE_BIT(CK_ULONG ulMode) { return 1UL << ulMode; }
constexpr CK_ULONG CV_VALIDATE_ANY_MODE = CV_MODE_BIT(SAFE_OBJ_ATTR_SET) | CV_MODE_BIT(SAFE_OBJ_ATTR_CREATE) |
                                          CV_MODE_BIT(SAFE_OBJ_ATTR_GENERATE) | CV_MODE_BIT(SAFE_OBJ_ATTR_COPY) |
                                          CV_MODE_BIT(SAFE_OBJ_ATTR_NOVALUE);
constexpr CK_ULONG CV_VALIDATE_CERT_MODES =
    CV_MODE_BIT(SAFE_OBJ_ATTR_SET) | CV_MODE_BIT(SAFE_OBJ_ATTR_CREATE) | CV_MODE_BIT(SAFE_OBJ_ATTR_COPY);

class CStorage : public QPD310::CObject {
 public:
  bool Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;

  CK_BBOOL IsTokenObject() const { return m_bToken; }
  CK_BBOOL IsPrivateObject() const { return m_bPrivate; }
  CK_BBOOL IsModifiable() const { return m_bModifiable; }
  WORD GetObjectFID() const { return m_wObjectFID; }
  // The label as text (up to its first zero byte), at most cbLabel - 1 bytes, terminated.
  void GetLabelText(char* szLabel, CK_ULONG cbLabel) const;

 protected:
  explicit CStorage(IDevice* pOwner);

  CV_STORAGE_VALUES GetStorageValues() const;
  // Reads CKA_CLASS (4 bytes), CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE (1 byte each), CKA_LABEL (260)
  // and CKA_CV_OBJECT_FID (up to cbFidWidth bytes, 2 or 4; the low 16 bits are kept) into pValues;
  // an absent value leaves the field. The map's code of the first failure.
  CK_RV ReadStorageValues(const CAttributeMap& map, CV_STORAGE_VALUES* pValues, CK_ULONG cbFidWidth) const;
  void SetStorageValues(const CV_STORAGE_VALUES& values);
  void SetObjectFID(WORD wFID) { m_wObjectFID = wFID; }
  // The fields of this level and the class, for Clone.
  void CopyStorageFrom(const CStorage& other);
  // The first checks of a class's IsValidateAttribute: the arguments given and the mode one of
  // ulModes (a mask of 1 << mode), else CKR_ARGUMENTS_BAD; a SET on an object that is not
  // modifiable: CKR_ATTRIBUTE_READ_ONLY.
  CK_RV CheckValidateCall(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount,
                          CK_ULONG ulModes) const;

 private:
  CK_BBOOL m_bToken;
  CK_BBOOL m_bPrivate;
  CK_BBOOL m_bModifiable;
  CK_BYTE m_Label[CV_OBJECT_LABEL_LEN];
  WORD m_wObjectFID;
};
