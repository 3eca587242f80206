#pragma once
// The object base: the owner device, the object class and the handle, the fill sequence of the
// attribute modes, Copy, and the base level of validation, storing, reading and matching
// (CKA_CLASS).
//
// Levels: each class handles the attribute types it owns and hands every other attribute to its
// base alone, as a template of one element; an attribute no level owns ends here. Validation stops
// at the first failure; reading and matching go through every attribute.
//
// The card file id CKA_CV_OBJECT_FID and the card algorithm byte CKA_CV_CARD_ALGID are taken only
// from the system's own templates (FillFromInternalTemplate): an application's template that holds
// either is refused with CKR_ATTRIBUTE_TYPE_INVALID in every mode, so that it cannot point an
// object at a card file.
#include "ZUZudaRudiri/Object/CAttributeMap.h"
#include "ZUZudaRudiri/Object/IObject.h"

// One step of a level's loop over a template: the attribute alone as a template of one element.
inline const CK_ULONG* CV_ONE_ATTRIBUTE() {
  static const CK_ULONG ulOne = 1;
  return &ulOne;
}

namespace QPD310 {

class CObject : public IObject {
 public:
  ~CObject() override;

  void Destroy() override;
  bool Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV GetIKey(IKey** ppKey) override;
  CK_RV Create(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV Generate(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV CreateWithoutValue(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV Copy(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount, IObject** ppObject) override;
  CK_RV GetObjectSize(CK_ULONG* pulSize) override;
  CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV SetAttributeValue(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_OBJECT_HANDLE GetHandle() override;
  /* 12 */ virtual CK_RV Clone(IObject** ppObject);
  /* 13 */ virtual CK_RV IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate,
                                             const CK_ULONG* pulCount);
  /* 14 */ virtual CK_RV SetAttrValue(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount);

  // The fill sequence for a template of the system's own (the object loader, key-pair generation):
  // as Create, Generate or SetAttributeValue by the mode, with the vendor attributes allowed.
  CK_RV FillFromInternalTemplate(CK_ULONG ulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount);

  IDevice* GetOwnerDevice() const { return m_pIDev; }
  CK_OBJECT_CLASS GetObjectClass() const { return m_ulClass; }

 protected:
  // Takes a handle from the token manager (0 when none is left; the factory refuses such an
  // object). Only the classes of the tree are made.
  explicit CObject(IDevice* pOwner);
  // The template's own values, read each with the map (a template that failed the map's checks
  // never gets here).
  CK_RV ReadClassFrom(const CAttributeMap& map, CK_OBJECT_CLASS* pulClass) const;
  void SetObjectClass(CK_OBJECT_CLASS ulClass) { m_ulClass = ulClass; }
  // The end of a Destroy with card storage: the object goes, and the storage removal's result
  // rvStorage is left as the thread's last error for the caller (Destroy returns nothing).
  void FinishDestroy(CVRV rvStorage);

 private:
  CK_RV __Fill(CK_ULONG ulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount, bool bInternal,
               const char* szLogName);

  IDevice* m_pIDev;
  CK_OBJECT_CLASS m_ulClass;
  CK_OBJECT_HANDLE m_ulHandle;
};

}  // namespace QPD310

// The map checks of every fill: unknown and repeated types, and the vendor attributes of the
// system's own templates when bInternal is false.
CK_RV CheckTemplateWithMap(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount, bool bInternal,
                           CK_RV* pMapCode = nullptr);
// A u32 read from a template element only when its value is set and exactly four bytes long.
bool ReadTemplateU32(const CK_ATTRIBUTE& attr, CK_ULONG* pulValue);
