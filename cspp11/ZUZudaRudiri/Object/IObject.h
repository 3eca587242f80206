#pragma once
// Every PKCS#11 object of the system: an owner device, an object class and a handle from the token
// manager. Objects are made only by CreateIObject and then filled from a template in one of the
// attribute modes.
//
// The order of the operations is the object's slot order: slot N is the N-th declared operation
// (the virtual destructor is slot 0). Do not reorder, insert or remove. Every operation that takes
// a template answers CKR_ARGUMENTS_BAD for a NULL template or a count of 0, except Match, for
// which a count of 0 matches.
#include "CVCommon/CVRV.h"
#include "ZUZudaRudiri/Object/Pkcs11Types.h"

class IDevice;
class IKey;

// Attribute modes.
constexpr CK_ULONG SAFE_OBJ_ATTR_SET = 1;
constexpr CK_ULONG SAFE_OBJ_ATTR_CREATE = 2;
constexpr CK_ULONG SAFE_OBJ_ATTR_GENERATE = 3;
constexpr CK_ULONG SAFE_OBJ_ATTR_COPY = 4;
constexpr CK_ULONG SAFE_OBJ_ATTR_NOVALUE = 5;

class IObject {
 public:
  // Picks the class from the template's CKA_CLASS, CKA_CERTIFICATE_TYPE and CKA_KEY_TYPE (the last
  // of each counts; each must be a 4-byte value) and constructs the object on the owner device. It
  // does not fill the object: the caller runs Create or Generate and deletes the object when that
  // fails. A secret key of type 0x201 or 0x202 has its type in the caller's template rewritten to
  // 0x80000001 first.
  static CK_RV CreateIObject(IDevice* pOwner, CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount, IObject** ppObject);

  /* 0 */ virtual ~IObject() {}
  // An application destroys the object: the card storage goes, then the object. The result of
  // the storage removal is left as the thread's last error (GetLastError): a class with card
  // storage sets it, ERROR_SUCCESS or the card's code; a class without storage leaves it alone.
  /* 1 */ virtual void Destroy() = 0;
  /* 2 */ virtual bool Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) = 0;
  /* 3 */ virtual CK_RV GetIKey(IKey** ppKey) = 0;
  /* 4 */ virtual CK_RV Create(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) = 0;
  /* 5 */ virtual CK_RV Generate(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) = 0;
  /* 6 */ virtual CK_RV CreateWithoutValue(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) = 0;
  // A clone with the template applied; the object itself never changes.
  /* 7 */ virtual CK_RV Copy(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount, IObject** ppObject) = 0;
  /* 8 */ virtual CK_RV GetObjectSize(CK_ULONG* pulSize) = 0;
  // Every attribute is processed; the first failure is the result.
  /* 9 */ virtual CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) = 0;
  /* 10 */ virtual CK_RV SetAttributeValue(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) = 0;
  /* 11 */ virtual CK_OBJECT_HANDLE GetHandle() = 0;
};

// The classes the factory makes. Each class registers the function that constructs it on an owner
// device (NULL without memory); until a class is registered the factory answers
// CKR_FUNCTION_NOT_SUPPORTED for templates of that class. The factory itself registers the classes
// it is built with (data objects, secret keys) on its first use, where no maker is set yet.
enum CV_OBJECT_KIND {
  CV_OBJ_DATA = 0,
  CV_OBJ_CERT_X509,
  CV_OBJ_CERT_ATTR,
  CV_OBJ_PUBLIC_KEY_RSA,
  CV_OBJ_PRIVATE_KEY_RSA,
  CV_OBJ_SECRET_KEY,
  CV_OBJ_KIND_COUNT
};
typedef IObject* (*PFN_CV_OBJECT_MAKER)(IDevice* pOwner);
// The previous maker of the kind; NULL unregisters.
PFN_CV_OBJECT_MAKER SetObjectMaker(CV_OBJECT_KIND kind, PFN_CV_OBJECT_MAKER pfnMaker);
// The kind a template asks for (the factory's class rules), without making anything. Like the
// factory it rewrites a secret key type 0x201 or 0x202 in the template to 0x80000001.
CK_RV SelectObjectKind(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CV_OBJECT_KIND* pKind);
