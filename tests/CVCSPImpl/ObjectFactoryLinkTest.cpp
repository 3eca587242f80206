// The object factory in a program that reaches the object classes only through it, as the
// provider module does: this test program refers to no class of its own, so a class whose
// registration lives only in its own source would be left out by the linker and the factory would
// refuse its templates. And the module itself: where it holds the factory, it holds the classes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ModuleTestSupport.h"
#include "ZUZudaRudiri/Object/IObject.h"
#include "support/TestEnvironment.h"

namespace {

IDevice* const kOwner = reinterpret_cast<IDevice*>(0x1000);

struct ObjectDeleter {
  void operator()(IObject* p) const { delete p; }
};
using ObjectPtr = std::unique_ptr<IObject, ObjectDeleter>;

ObjectPtr Make(CK_OBJECT_CLASS ulClass, CK_KEY_TYPE ulKeyType, CK_RV* pRv) {
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &ulClass, sizeof(ulClass)}, {CKA_KEY_TYPE, &ulKeyType, sizeof(ulKeyType)}};
  const CK_ULONG n = ulClass == CKO_SECRET_KEY ? 2 : 1;
  IObject* p = nullptr;
  *pRv = IObject::CreateIObject(kOwner, t, &n, &p);
  return ObjectPtr(p);
}

TEST(ObjectFactoryLink, TheFactoryMakesSecretKeysAndDataObjectsWithoutTheirNames) {
  ASSERT_FALSE(testsupport::NamePrefix().empty());
  CK_RV rv = 0;
  ObjectPtr key = Make(CKO_SECRET_KEY, CKK_DES, &rv);
  ASSERT_EQ(CKR_OK, rv) << "the secret-key class is not registered with the factory";
  ASSERT_NE(nullptr, key);
  // What only a secret key answers: no key object yet, and its value length.
  IKey* pKey = nullptr;
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, key->GetIKey(&pKey));
  CK_ULONG ulLen = 0xEEEEEEEE;
  CK_ATTRIBUTE q = {CKA_VALUE_LEN, &ulLen, sizeof(ulLen)};
  const CK_ULONG one = 1;
  EXPECT_EQ(CKR_OK, key->GetAttributeValue(&q, &one));
  EXPECT_EQ(0u, ulLen);

  ObjectPtr data = Make(CKO_DATA, 0, &rv);
  ASSERT_EQ(CKR_OK, rv) << "the data-object class is not registered with the factory";
  ASSERT_NE(nullptr, data);
  CK_ATTRIBUTE app = {CKA_APPLICATION, nullptr, 0};
  EXPECT_EQ(CKR_OK, data->GetAttributeValue(&app, &one));
}

// The module loaded as the front end loads it, and its symbol table read: the factory never comes
// without the classes it makes.
TEST(ObjectFactoryLink, TheModuleHoldsTheClassesWhereverItHoldsTheFactory) {
  const std::string path = moduletest::BinDir() + "libqpd310_cspimpl.so";
  std::string error;
  ASSERT_NE(nullptr, moduletest::LoadModule(path, &error)) << error;
  const std::string symbols = moduletest::RunCommand("nm -C --defined-only '" + path + "' 2>&1");
  ASSERT_NE(std::string::npos, symbols.find("CreateICSPImpl")) << symbols.substr(0, 500);
  if (symbols.find("IObject::CreateIObject(") == std::string::npos)
    GTEST_SKIP() << "nothing in the module makes objects yet, so it holds no object class";
  EXPECT_NE(std::string::npos, symbols.find("CSecretKeyObj::Make("));
  EXPECT_NE(std::string::npos, symbols.find("CData::Make("));
  EXPECT_NE(std::string::npos, symbols.find("CCerificateX509::Make("));
  EXPECT_NE(std::string::npos, symbols.find("CPrivateKeyRSA::Make("));
}

}  // namespace
