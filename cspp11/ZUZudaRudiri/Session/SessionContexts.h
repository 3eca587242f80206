#pragma once
// The contexts of a session's cryptographic operations, one per kind. A context is all zero while no
// operation of its kind runs.
#include "ZUZudaRudiri/Object/Pkcs11Types.h"

class IHash;
class IKey;

struct CV_DIGEST_CONTEXT {
  IHash* pHash;  // owned
  CK_BBOOL bActive;
  CK_BBOOL bUpdateStarted;
};

// Signing and verification.
struct CV_SIGN_CONTEXT {
  IHash* pHash;  // owned; none for the recover forms
  IKey* pKey;    // owned
  CK_MECHANISM_TYPE mechanism;
  CK_BYTE* pbParameter;  // owned copy of the mechanism parameter
  CK_ULONG ulParameterLen;
  CK_BBOOL bActive;
  CK_BBOOL bUpdateStarted;
  CK_BBOOL bRecover;     // begun by the recover form of the init
  CK_BBOOL bAsymmetric;  // RSA mechanisms; 0 for the MACs
  CK_BBOOL bMacStarted;  // the SSL3 MAC's key and first pad are in the inner digest
  CK_BBOOL bPrivateKey;  // the key object is private: the operation ends when the user logs out
};

// Encryption and decryption.
struct CV_CRYPT_CONTEXT {
  CK_BBOOL bUpdateStarted;
  CK_BBOOL bActive;
  IKey* pKey;  // owned
  CK_ULONG ulPad;
  CK_BBOOL bPrivateKey;  // the key object is private: the operation ends when the user logs out
};

// The checks a call of a running operation makes before its work: a removed device (answered with
// rvRemoved) or bad arguments (answered with rvBadArgs) end the operation with end().
template <typename End>
CK_RV CheckRunningCall(CK_ULONG ulDeviceError, CK_RV rvRemoved, bool bBadArgs, CK_RV rvBadArgs, End end) {
  CK_RV rv = CKR_OK;
  if (ulDeviceError == 1)
    rv = rvRemoved;
  else if (bBadArgs)
    rv = rvBadArgs;
  if (rv != CKR_OK) end();
  return rv;
}
