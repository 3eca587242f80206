#pragma once
// The data object (CKO_DATA): an application name, an object identifier and a value on the storage
// level. A token data object is kept on the card as one data-object record in a data file of its
// own (0xEF61 + i, i marked in the data-object table 0xEF60). A token data object labelled
// "CONTAINER" stands for the key container named by its value: creating it creates the container,
// destroying it deletes the container, and it has no record.
#include <vector>

#include "ZUZudaRudiri/Object/CStorage.h"

class CData : public CStorage {
 public:
  explicit CData(IDevice* pOwner);
  ~CData() override;
  // The factory's maker for CKO_DATA, and its registration (the previous maker out).
  static IObject* Make(IDevice* pOwner);
  static PFN_CV_OBJECT_MAKER Register();

  void Destroy() override;
  bool Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV GetObjectSize(CK_ULONG* pulSize) override;
  CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  // A copy has storage of its own: the clone has no card file, and a token copy is written to a
  // data file of its own (or creates the container its value names).
  CK_RV Clone(IObject** ppObject) override;
  CK_RV IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  // Stores the template; in modes 2 and 4 a token object without a card file writes itself to the
  // card. Mode 1 changes the object in memory only.
  CK_RV SetAttrValue(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;

  // The first free data file by the data-object table, and the record size of the object.
  CK_RV GetFreeDataIndex(CK_ULONG* pulIndex);
  CK_RV GetRecordSize(CK_ULONG* pulSize);

  // True for a label of "CONTAINER" with its terminating zero.
  bool IsContainerObject() const;

 private:
  CK_RV _ReadDataTable(BYTE* pbTable, DWORD* pdwLen);
  CK_RV _WriteDataToSCard();
  CK_RV _CreateContainer();

  std::vector<CK_BYTE> m_application;
  std::vector<CK_BYTE> m_objectId;
  std::vector<CK_BYTE> m_value;
  WORD m_wLabelLen;
};
