#pragma once
// Fixtures of the tests of a session's cryptographic and key operations: a token on a simulated
// card with the session layer, a read-write session through the test front end with the user
// logged in, key objects made by the session from templates (triple-DES secret keys, RSA pairs
// from OpenSSL keys written to the card), a generic secret key that the object classes cannot make
// (a stand-in object over a real session key), and OpenSSL helpers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CVCrypto/RsaTestKeys.h"
#include "SessionFacade.h"
#include "TokenTestSupport.h"
#include "ZUZudaRudiri/Object/IObject.h"
#include "ZUZudaRudiri/Session/CSession.h"

namespace sesscryptotest {

using Bytes = std::vector<uint8_t>;
using sessiontest::Attr;
using sessiontest::Facade;

extern const CK_BBOOL kTrue, kFalse;
extern const Bytes kDes3Value;  // 24 bytes

// OpenSSL as the oracle.
Bytes OsslDigest(const char* name, const Bytes& data);
Bytes OsslHmac(const char* name, const Bytes& key, const Bytes& data);
// Triple DES (three keys) in ECB or CBC, with or without PKCS#5 padding.
Bytes OsslDes3(bool bCbc, bool bPad, bool bEncrypt, const Bytes& key, const Bytes& iv, const Bytes& in);

// A generic secret key: the session sees its attributes, and its key object is a real triple-DES
// session key of the device, imported exportable (the MACs export its value), for a 24-byte value;
// for another length a key object that only exports it.
class GenericSecretObject : public IObject {
 public:
  GenericSecretObject(IDevice* pDevice, const Bytes& value);
  ~GenericSecretObject() override;
  void Destroy() override { delete this; }
  // Each element's bytes equal the object's value of its type.
  bool Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV GetIKey(IKey** ppKey) override;
  CK_RV Create(const CK_ATTRIBUTE*, const CK_ULONG*) override { return CKR_GENERAL_ERROR; }
  CK_RV Generate(const CK_ATTRIBUTE*, const CK_ULONG*) override { return CKR_GENERAL_ERROR; }
  CK_RV CreateWithoutValue(const CK_ATTRIBUTE*, const CK_ULONG*) override { return CKR_GENERAL_ERROR; }
  CK_RV Copy(const CK_ATTRIBUTE*, const CK_ULONG*, IObject**) override { return CKR_GENERAL_ERROR; }
  CK_RV GetObjectSize(CK_ULONG*) override { return CKR_GENERAL_ERROR; }
  CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV SetAttributeValue(const CK_ATTRIBUTE*, const CK_ULONG*) override { return CKR_GENERAL_ERROR; }
  CK_OBJECT_HANDLE GetHandle() override { return m_hObject; }

  CK_BBOOL bSign = 1, bDerive = 1;
  CK_ULONG ulKeyType = CKK_GENERIC_SECRET;

 private:
  IKey* m_pKey = nullptr;
  CK_OBJECT_HANDLE m_hObject = 0;
};

class SessionCryptoTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  CSession* S() { return dynamic_cast<CSession*>(Facade::Session(hSession)); }
  IObject* Obj(CK_OBJECT_HANDLE h);
  // A session triple-DES key with the value and the usage flags given as extra attributes.
  CK_OBJECT_HANDLE Des3Key(std::vector<CK_ATTRIBUTE> extra = {});
  // A token RSA pair from the OpenSSL key: *phPub and *phPriv; the private key is private.
  void RsaPair(const RsaTestKey& key, const char* label, CK_OBJECT_HANDLE* phPub, CK_OBJECT_HANDLE* phPriv);
  // A generic secret key in the token's list (the token owns it).
  GenericSecretObject* GenericSecret(const Bytes& value);
  // A read-only session of the token, logged in as the main one is (the user logs in again so that
  // the token gives both sessions the user's state).
  CSession* SecondSession();
  size_t Count(const char* prefix) { return card.CountCommands(prefix); }

  tokentest::Card card;
  CToken* token = nullptr;
  CK_ULONG hSession = 0;
};

}  // namespace sesscryptotest
