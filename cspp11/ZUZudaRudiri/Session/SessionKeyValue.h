#pragma once
// Small reads the session's key operations share: one attribute of a key object, a one-byte usage
// flag, and a secret key's value exported into a wiped buffer.
#include "CVKeyMgr/Device/DeviceCrypto.h"
#include "ZUZudaRudiri/Object/Pkcs11Types.h"

class IObject;
class IKey;

// The longest key value the MACs and the derivations take.
constexpr CK_ULONG CV_SESSION_KEY_VALUE_MAX = 512;
typedef CWipedBytes<CV_SESSION_KEY_VALUE_MAX> CSessionKeyValue;

// The attribute into the caller's buffer of ulLen bytes; the object's result, and
// CKR_ATTRIBUTE_VALUE_INVALID when the value is not exactly ulLen bytes long.
CK_RV ReadKeyAttr(IObject* pObject, CK_ATTRIBUTE_TYPE type, void* pValue, CK_ULONG ulLen);
// A four-byte attribute, or ulDefault when it cannot be read.
CK_ULONG ReadKeyU32Or(IObject* pObject, CK_ATTRIBUTE_TYPE type, CK_ULONG ulDefault);
// A one-byte flag that reads as 1 (a failed read or another value: false).
bool KeyFlagSet(IObject* pObject, CK_ATTRIBUTE_TYPE type);
// The key's plain value (IKey export of type 0), at most CV_SESSION_KEY_VALUE_MAX bytes.
CK_RV ExportKeyValue(IKey* pKey, CSessionKeyValue* pValue, CK_ULONG* pulLen);

class IHash;
// The digest length of a hash object (HP_HASHSIZE); nothing is fed or finished.
CK_RV HashValueSize(IHash* pHash, CK_ULONG* pulSize);
// Reads the hash value (HP_HASHVAL) after checking the capacity against the digest length, so that
// a short buffer leaves the hash open: *pulLen is the capacity in and the length out.
CK_RV ReadHashValue(IHash* pHash, CK_BYTE* pbOut, CK_ULONG* pulLen);
