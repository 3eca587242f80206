/*
 * Prepares a token over a simulated card for the session tests and computes expected results with
 * OpenSSL. SetUp clears what is stored under the test serial, installs the PKCS#11 layer, then
 * makes the token, opens a read-write session and logs the user in; TearDown takes this apart from
 * the sessions down to the layer. Des3Key and RsaPair create keys through that session and give
 * handles, which Obj turns into object pointers. GenericSecret instead puts a hand-written object
 * straight into the token's list, where its attributes and key object answer the session's
 * questions.
 */
#include "SessionCryptoSupport.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "CVCache/CacheData.h"
#include "CVCache/ICache.h"
#include "CVCrypto/AlgID.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Object/ObjKeyPriRSA.h"
#include "ZUZudaRudiri/Object/ObjKeyPubRSA.h"
#include "ZUZudaRudiri/Object/ObjSecretKey.h"
#include "ZUZudaRudiri/Session/CPkcs11Layer.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"
#include "support/TestEnvironment.h"

namespace sesscryptotest {

const CK_BBOOL kTrue = 1, kFalse = 0;
// Three different 8-byte DES keys, so a cipher that swaps or reuses one of them gives another
// result. The length of 24 also makes GenericSecretObject take its device-key branch.
const Bytes kDes3Value = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
                          0x76, 0x54, 0x32, 0x10, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78};

namespace {
// Attributes hold pointers to these values, so they are named constants and not temporaries. The
// templates pass 4 as their length, the size this code takes a CK_ULONG to have.
const CK_ULONG kSecretClass = CKO_SECRET_KEY, kPublicClass = CKO_PUBLIC_KEY, kPrivateClass = CKO_PRIVATE_KEY;
const CK_ULONG kDes3 = CKK_DES3, kRsa = CKK_RSA;
// 65537, most significant byte first. RsaPair writes it into both halves of a pair, so a test key
// must have been made with this exponent.
const Bytes kE = {0x01, 0x00, 0x01};
}  // namespace

// The buffer starts at OpenSSL's largest digest size and is cut to the length that EVP_Digest
// reports, for example from 64 bytes to 20 for SHA1.
Bytes OsslDigest(const char* name, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EXPECT_NE(nullptr, md) << name;
  EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr));
  // A fetched digest is reference counted and belongs to the caller, so it is given back here.
  EVP_MD_free(md);
  out.resize(len);
  return out;
}

Bytes OsslHmac(const char* name, const Bytes& key, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EXPECT_NE(nullptr, HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len));
  EVP_MD_free(md);
  out.resize(len);
  return out;
}

// An empty iv is passed to OpenSSL as null, which is how ECB callers use it. Without padding, the
// input must be a multiple of 8 bytes, or the final step fails and the expectation there reports
// it.
Bytes OsslDes3(bool bCbc, bool bPad, bool bEncrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, bCbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb(), nullptr, key.data(),
                    iv.empty() ? nullptr : iv.data(), bEncrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, bPad ? 1 : 0);
  // Padding adds at most one 8-byte block, so 16 spare bytes are enough: 45 bytes of input become
  // 48.
  Bytes out(in.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size()));
  // The final block goes right behind the n1 bytes already written; with 45 padded bytes that is 8
  // bytes at offset 40.
  EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n1, &n2));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

namespace {

// A key object that holds a value of any length and only exports it (the SSL 3.0 secrets have no
// session-key algorithm of their own).
class ValueKey : public IKey {
 public:
  explicit ValueKey(const Bytes& value) : m_value(value) {}
  // The copy has its own value and its own lifetime: whoever asked for it must release it.
  CVRV Duplicate(IKey** ppKey) override {
    *ppKey = new ValueKey(m_value);
    return CVR_OK;
  }
  // There is no reference count, so one call ends the object and it must have been made with new.
  void Release() override { delete this; }
  stdAlgID GetAlgID() override { return CV_ALGID_NONE; }
  WORD GetKeyIndex() override { return CV_KEY_NO_INDEX; }
  uint32_t GetKeySpec() override { return CV_KEYSPEC_SESSION; }
  CVRV SetParam(const uint32_t*, const BYTE*) override { return CVR_NOT_SUPPORTED; }
  CVRV GetParam(const uint32_t*, BYTE*, uint32_t*) override { return CVR_NOT_SUPPORTED; }
  CVRV GenKey(const uint32_t*) override { return CVR_NOT_SUPPORTED; }
  CVRV Import(const uint32_t*, const BYTE*, const uint32_t*, const uint32_t*) override { return CVR_NOT_SUPPORTED; }
  // A null pbOut is a length query. A buffer that is too short is refused before anything is
  // copied, and *pulLen then keeps the caller's number.
  CVRV Export(const uint32_t* pdwType, BYTE* pbOut, uint32_t* pulLen) override {
    if (*pdwType != 0) return CVR_INVALID_PARAMETER;
    const uint32_t ulLen = static_cast<uint32_t>(m_value.size());
    if (pbOut != nullptr && *pulLen < ulLen) return CVR_BUFFER_TOO_SMALL;
    if (pbOut != nullptr) std::memcpy(pbOut, m_value.data(), ulLen);
    *pulLen = ulLen;
    return CVR_OK;
  }
  CVRV GetOperationState(uint32_t, uint32_t*) override { return CVR_NOT_SUPPORTED; }
  CVRV EncryptInit(uint32_t) override { return CVR_NOT_SUPPORTED; }
  CVRV EncryptUpdate(const BYTE*, const uint32_t*, BYTE*, uint32_t*, uint32_t) override { return CVR_NOT_SUPPORTED; }
  CVRV EncryptFinal(const BYTE*, const uint32_t*, BYTE*, uint32_t*, uint32_t) override { return CVR_NOT_SUPPORTED; }
  CVRV DecryptInit() override { return CVR_NOT_SUPPORTED; }
  CVRV DecryptUpdate(const BYTE*, const uint32_t*, BYTE*, uint32_t*, uint32_t) override { return CVR_NOT_SUPPORTED; }
  CVRV DecryptFinal(const BYTE*, const uint32_t*, BYTE*, uint32_t*, uint32_t) override { return CVR_NOT_SUPPORTED; }
  CVRV Sign(const BYTE*, const uint32_t*, BYTE*, uint32_t*) override { return CVR_NOT_SUPPORTED; }
  CVRV Verify(const BYTE*, const uint32_t*, const BYTE*, const uint32_t*) override { return CVR_NOT_SUPPORTED; }
  CVRV Encrypt(const BYTE*, const uint32_t*, BYTE*, uint32_t*, uint32_t) override { return CVR_NOT_SUPPORTED; }
  CVRV Decrypt(const BYTE*, const uint32_t*, BYTE*, uint32_t*, uint32_t) override { return CVR_NOT_SUPPORTED; }

 private:
  Bytes m_value;
};

}  // namespace

// The handle is registered before the key object is made, so it exists on both paths. The
// destructor removes it again.
GenericSecretObject::GenericSecretObject(IDevice* pDevice, const Bytes& value) {
  m_hObject = CTokenMgr::GetInstance()->AddObjectHandle(this);
  if (value.size() != 24) {
    m_pKey = new ValueKey(value);
    return;
  }
  EXPECT_EQ(CVR_OK, IKey::CreateIKey(pDevice, CV_ALGID_3DES, 0, 0, 0, &m_pKey));
  // Import needs the exportable flag because the MAC operations read the key's value back through
  // Export.
  const uint32_t type = 0, len = static_cast<uint32_t>(value.size()), flags = CV_CRYPT_EXPORTABLE;
  if (m_pKey) {
    EXPECT_EQ(CVR_OK, m_pKey->Import(&type, value.data(), &len, &flags));
  }
}

// The object owns its key object, so pointers handed out by GetIKey end with it.
GenericSecretObject::~GenericSecretObject() {
  if (m_pKey) m_pKey->Release();
  CTokenMgr::GetInstance()->RemoveObjectHandle(m_hObject);
}

// Reads each requested attribute through GetAttributeValue and compares it. An attribute this
// object does not know, such as a label, makes the match fail, and an empty template matches.
bool GenericSecretObject::Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    Bytes mine(8);
    CK_ATTRIBUTE a = {pTemplate[i].type, mine.data(), 8};
    const CK_ULONG one = 1;
    // Comparing the lengths first keeps memcmp within the template's value. The 8-byte scratch
    // buffer suffices because the values here have 1 or 4 bytes.
    if (GetAttributeValue(&a, &one) != CKR_OK || a.ulValueLen != pTemplate[i].ulValueLen ||
        std::memcmp(mine.data(), pTemplate[i].pValue, a.ulValueLen) != 0)
      return false;
  }
  return true;
}

// The pointer is lent without a copy; the caller must not release it.
CK_RV GenericSecretObject::GetIKey(IKey** ppKey) {
  *ppKey = m_pKey;
  return m_pKey ? CKR_OK : CKR_GENERAL_ERROR;
}

// Stops at the first attribute that fails, leaving the earlier ones filled in. A null pValue is
// answered as a short buffer and not as a length query.
CK_RV GenericSecretObject::GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) {
  for (CK_ULONG i = 0; i < *pulCount; ++i) {
    CK_ATTRIBUTE& a = pTemplate[i];
    const void* src = nullptr;
    CK_ULONG len = 1;
    const CK_BBOOL bToken = 1, bPrivate = 0;
    switch (a.type) {
      case CKA_CLASS:
        src = &kSecretClass;
        len = 4;
        break;
      case CKA_KEY_TYPE:
        src = &ulKeyType;
        len = 4;
        break;
      // One flag serves both usages, so a test that clears bSign forbids signing and verifying
      // together.
      case CKA_SIGN:
      case CKA_VERIFY:
        src = &bSign;
        break;
      case CKA_DERIVE:
        src = &bDerive;
        break;
      case CKA_TOKEN:
        src = &bToken;
        break;
      case CKA_PRIVATE:
        src = &bPrivate;
        break;
      default:
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (a.pValue == nullptr || a.ulValueLen < len) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(a.pValue, src, len);
    a.ulValueLen = len;
  }
  return CKR_OK;
}

void SessionCryptoTest::SetUp() {
  // A fatal check placed first: without a name prefix nothing below is cleared or created.
  ASSERT_FALSE(testsupport::NamePrefix().empty());
  CSecretKeyObj::Register();
  CPublicKeyRSA::Register();
  CPrivateKeyRSA::Register();
  // Done here as well as in TearDown, so that a run that broke off earlier leaves no state for
  // this one.
  tokentest::ForgetSerial(tokentest::kSerial);
  tokentest::PrepareDevCache(tokentest::kSerial);
  tokentest::PrepareFormatInfo(tokentest::kSerial, 3);
  uint32_t kind = CV_CACHE_KIND_SESSIONKEY;
  ICache* cache = ICache::CreateCache(CV_CACHE_NAME_SESSIONKEY, &kind);
  ASSERT_NE(nullptr, cache);
  ASSERT_EQ(CVR_OK, cache->Clear());
  cache->Release();
  // The layer is in place before the token is made and is taken out only after the token is
  // released.
  SetTokenPkcs11Layer(CPkcs11Layer::Instance());
  token = tokentest::MakeToken(card);
  token->GetObjectList(1);
  // Read-write, because PKCS#11 does not let a read-only session create token objects, which
  // RsaPair does.
  ASSERT_EQ(CKR_OK, Facade::OpenSession(token, CKF_SERIAL_SESSION | CKF_RW_SESSION, &hSession));
  ASSERT_EQ(CKR_OK, Facade::Login(hSession, CKU_USER, tokentest::kUserPIN));
}

// The order matters: sessions may still refer to objects, and the objects, including those from
// GenericSecret, belong to the token.
void SessionCryptoTest::TearDown() {
  token->CloseAllSessions();
  token->ClearObjects();
  token->Release();
  SetTokenPkcs11Layer(nullptr);
  tokentest::ForgetSerial(tokentest::kSerial);
}

IObject* SessionCryptoTest::Obj(CK_OBJECT_HANDLE h) { return CTokenMgr::GetInstance()->GetObject(h); }

CK_OBJECT_HANDLE SessionCryptoTest::Des3Key(std::vector<CK_ATTRIBUTE> extra) {
  std::vector<CK_ATTRIBUTE> t = {Attr(CKA_CLASS, &kSecretClass, 4), Attr(CKA_KEY_TYPE, &kDes3, 4),
                                 Attr(CKA_VALUE, kDes3Value.data(), 24)};
  // Extra attributes follow the three fixed ones, so callers add only usage flags or CKA_TOKEN.
  t.insert(t.end(), extra.begin(), extra.end());
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(CKR_OK, Facade::CreateObject(hSession, t, &h));
  return h;
}

// Both halves carry the same label and modulus. The private half also gets the CRT values, and the
// expectations do not stop the test if a creation fails.
void SessionCryptoTest::RsaPair(const RsaTestKey& key, const char* label, CK_OBJECT_HANDLE* phPub,
                                CK_OBJECT_HANDLE* phPriv) {
  const CK_ULONG ulLabel = static_cast<CK_ULONG>(std::strlen(label));
  std::vector<CK_ATTRIBUTE> pub = {Attr(CKA_CLASS, &kPublicClass, 4),
                                   Attr(CKA_KEY_TYPE, &kRsa, 4),
                                   Attr(CKA_TOKEN, &kTrue, 1),
                                   Attr(CKA_LABEL, label, ulLabel),
                                   Attr(CKA_ENCRYPT, &kTrue, 1),
                                   Attr(CKA_VERIFY, &kTrue, 1),
                                   Attr(CKA_WRAP, &kTrue, 1),
                                   Attr(CKA_MODULUS, key.n.data(), static_cast<CK_ULONG>(key.n.size())),
                                   Attr(CKA_PUBLIC_EXPONENT, kE.data(), 3)};
  std::vector<CK_ATTRIBUTE> priv = {Attr(CKA_CLASS, &kPrivateClass, 4),
                                    Attr(CKA_KEY_TYPE, &kRsa, 4),
                                    Attr(CKA_TOKEN, &kTrue, 1),
                                    Attr(CKA_PRIVATE, &kTrue, 1),
                                    Attr(CKA_LABEL, label, ulLabel),
                                    Attr(CKA_SIGN, &kTrue, 1),
                                    Attr(CKA_DECRYPT, &kTrue, 1),
                                    Attr(CKA_UNWRAP, &kTrue, 1),
                                    Attr(CKA_MODULUS, key.n.data(), static_cast<CK_ULONG>(key.n.size())),
                                    Attr(CKA_PUBLIC_EXPONENT, kE.data(), 3),
                                    Attr(CKA_PRIVATE_EXPONENT, key.d.data(), static_cast<CK_ULONG>(key.d.size())),
                                    Attr(CKA_PRIME_1, key.p.data(), static_cast<CK_ULONG>(key.p.size())),
                                    Attr(CKA_PRIME_2, key.q.data(), static_cast<CK_ULONG>(key.q.size())),
                                    Attr(CKA_EXPONENT_1, key.dp.data(), static_cast<CK_ULONG>(key.dp.size())),
                                    Attr(CKA_EXPONENT_2, key.dq.data(), static_cast<CK_ULONG>(key.dq.size())),
                                    Attr(CKA_COEFFICIENT, key.qinv.data(), static_cast<CK_ULONG>(key.qinv.size()))};
  EXPECT_EQ(CKR_OK, Facade::CreateObject(hSession, pub, phPub));
  EXPECT_EQ(CKR_OK, Facade::CreateObject(hSession, priv, phPriv));
}

// The logout comes first and also ends private-key operations in progress, so call this before
// starting any. Without CKF_RW_SESSION the new session is read-only.
CSession* SessionCryptoTest::SecondSession() {
  CK_ULONG h = 0;
  EXPECT_EQ(CKR_OK, Facade::Logout(hSession));
  EXPECT_EQ(CKR_OK, Facade::OpenSession(token, CKF_SERIAL_SESSION, &h));
  EXPECT_EQ(CKR_OK, Facade::Login(hSession, CKU_USER, tokentest::kUserPIN));
  return dynamic_cast<CSession*>(Facade::Session(h));
}

// The caller may still change the public fields, for example bSign, but must not delete the
// object.
GenericSecretObject* SessionCryptoTest::GenericSecret(const Bytes& value) {
  GenericSecretObject* p = new GenericSecretObject(token->GetDevice(), value);
  token->AddObject(p);
  return p;
}

}  // namespace sesscryptotest
