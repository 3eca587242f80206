#pragma once
// Fixtures of the RSA key-object tests: a personalised simulated card with a token and a device,
// the user logged in, the card's own files read back with its commands, templates of OpenSSL keys,
// and the loader's internal template.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CVCrypto/RsaTestKeys.h"
#include "TokenTestSupport.h"
#include "ZUZudaRudiri/ContainerBase/ContainerRecord.h"
#include "ZUZudaRudiri/Object/CObject.h"

namespace rsakeytest {

using tokentest::Card;
using tokentest::SimDevice;

inline CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const void* pv, CK_ULONG len) {
  return CK_ATTRIBUTE{type, const_cast<void*>(pv), len};
}
Bytes Tail(const Bytes& b, size_t n);  // the last n bytes
Bytes Head(const Bytes& b, size_t n);  // the first n bytes

extern const CK_ULONG kClassPublic, kClassPrivate, kKeyRsa;
extern const CK_BBOOL kTrue, kFalse;
extern const Bytes kE65537;

class RsaKeyObjectTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  ContainerRecord Record(DWORD i);
  void PutRecord(DWORD i, const ContainerRecord& record);
  // Fills the content of a file from its start.
  void PutFile(WORD fid, const Bytes& content);
  // The object's attribute, read with a buffer of 512 bytes; the code out.
  Bytes Read(IObject* p, CK_ATTRIBUTE_TYPE type, CK_RV* pRv = nullptr);
  // Makes an object of the template by the factory and creates it (mode 2); deleted on failure.
  CK_RV Make(std::vector<CK_ATTRIBUTE> tmpl, IObject** ppObject);
  // The loader's rebuild of a token key from its card file.
  CK_RV Load(CK_OBJECT_CLASS cls, WORD fid, BYTE bCardAlg, IObject** ppObject);
  // A new container made on the card the way an application would, by name.
  DWORD NewContainer(const char* name);

  Card card;
  CToken* token = nullptr;
  std::unique_ptr<SimDevice> device;
};

// The container index and key of a public or private key file.
inline DWORD IndexOf(WORD fid) { return (fid & 0x0F) >= 1 ? ((fid & 0x0F) - 1) / 2 : 0; }

}  // namespace rsakeytest
