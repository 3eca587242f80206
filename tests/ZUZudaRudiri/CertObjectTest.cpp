// Certificate objects on a simulated card: X.509 certificates stored on the key of a container that
// the provider made (the key found by its modulus), the record, the user's certificate store, the
// cache and the change message; the refusals that leave the card as it was; certificates the
// provider stored read by the objects and the reverse; the root certificate; destruction and
// copies; attribute certificates in memory. Certificates are made with OpenSSL for the card's keys.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "CVPlatform/WinUser.h"
#include "CVUtility/CertFixtures.h"
#include "CVUtility/Certificate/CertCache.h"
#include "CVUtility/Certificate/ICertificate.h"
#include "KeyTestSupport.h"
#include "TestDevice.h"
#include "TokenTestSupport.h"
#include "ZUZudaRudiri/Container/CContainer.h"
#include "ZUZudaRudiri/ContainerBase/ContainerChangeNotify.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Object/ObjCertAttr.h"
#include "ZUZudaRudiri/Object/ObjCertPubKey.h"
#include "support/RsaOracle.h"

namespace {

using keytest::PublicBlob;
using Bytes = std::vector<uint8_t>;

// Drives certificate objects and the provider's own calls against one card and checks each effect
// where it lands: the container record, the card file, the store folder, the cache file and a
// window message. CertFor builds certificates for the public halves of the two keys that SetUp
// generates. MakeToken stores one through an object, Load opens a card file as an object, and
// ProviderStores and ProviderReads do the same through the key's parameter. An object ends in one
// of two ways: delete leaves the card alone, while Destroy also takes the certificate off its key,
// and no test calls both on one object.
const CK_ULONG kClassCert = CKO_CERTIFICATE, kX509 = CKC_X_509, kAttrCert = CKC_X_509_ATTR_CERT;
const CK_BBOOL kTrue = 1, kFalse = 0;

// The attribute only points at the caller's bytes, so these must outlive the template. The
// const_cast is there because CK_ATTRIBUTE has one pointer type for input and output.
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const void* pv, CK_ULONG len) {
  return CK_ATTRIBUTE{type, const_cast<void*>(pv), len};
}
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const Bytes& b) { return A(type, b.data(), static_cast<CK_ULONG>(b.size())); }
// The length leaves the terminator out, as the template gives labels by length. Binary values that
// may hold a zero byte need the form with an explicit length.
CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE type, const char* sz) { return A(type, sz, static_cast<CK_ULONG>(std::strlen(sz))); }

Bytes DerOf(X509_NAME* name) {
  unsigned char* p = nullptr;
  // With p null the encoder allocates the buffer, which is freed below. A negative result means
  // failure and gives an empty vector.
  const int n = i2d_X509_NAME(name, &p);
  Bytes out(p, p + (n > 0 ? n : 0));
  OPENSSL_free(p);
  return out;
}

// A certificate of the fields given for a public key, signed by a test key. The subject is
// C=US (a PrintableString), O=Org, CN=cn (UTF8String).
struct CertParts {
  // Each is a complete DER element with tag and length, in the form that the attributes take and
  // return.
  Bytes der, subject, issuer, serial;
};
// The optional arguments shape the test: commentLen pads the certificate to a wanted size, and an
// empty ski leaves the identifier extension out. The signature is by a fixed test key, not by the
// key in pub; what ties a certificate to the card is its public key alone.
CertParts CertFor(EVP_PKEY* pub, const std::string& cn, size_t commentLen = 0, const Bytes& ski = {}) {
  X509* x = X509_new();
  // The number 2 means X.509 version 3, the version that may carry the extensions added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1234567);
  X509_NAME* subject = X509_get_subject_name(x);
  // This is the only PrintableString in the subject, so "US" is the text that SubjectText finds
  // and the tests expect in the record.
  X509_NAME_add_entry_by_txt(subject, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("US"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Org"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_NAME* issuer = X509_get_issuer_name(x);
  // A long issuer Name, as real issuers have (more than 128 bytes).
  for (char unit : {'a', 'b', 'c'}) {
    const std::string ou(50, unit);
    X509_NAME_add_entry_by_txt(issuer, "OU", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(ou.c_str()), -1, -1,
                               0);
  }
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0);
  ASN1_TIME_set(X509_getm_notBefore(x), 1704067200);
  ASN1_TIME_set(X509_getm_notAfter(x), 1704067200 + 365L * 86400);
  X509_set_pubkey(x, pub);
  // The extension builder wants a context, although a plain comment takes nothing from it.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  if (commentLen) {
    const std::string comment(commentLen, 'c');
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_netscape_comment, comment.c_str());
    // The certificate takes a copy of the extension, so the original is freed here; the same holds
    // for the octet string below.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (!ski.empty()) {
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, ski.data(), static_cast<int>(ski.size()));
    X509_add1_ext_i2d(x, NID_subject_key_identifier, os, 0, 0);
    ASN1_OCTET_STRING_free(os);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  X509_sign(x, certfixtures::TestKey(0), EVP_sha256());
  CertParts parts;
  unsigned char* p = nullptr;
  const int n = i2d_X509(x, &p);
  parts.der.assign(p, p + (n > 0 ? n : 0));
  OPENSSL_free(p);
  parts.subject = DerOf(X509_get_subject_name(x));
  parts.issuer = DerOf(X509_get_issuer_name(x));
  // Set to null again so that the encoder allocates a new buffer and does not write into the one
  // just freed.
  p = nullptr;
  const int s = i2d_ASN1_INTEGER(X509_get_serialNumber(x), &p);
  parts.serial.assign(p, p + (s > 0 ? s : 0));
  OPENSSL_free(p);
  X509_free(x);
  return parts;
}

// Counts the change messages posted to a window of this thread while it lives.
class ChangeReceiver {
 public:
  // The message number comes from the shared name CV_CHANGE_NOTIFY_MESSAGE, so the receiver agrees
  // with the sender without a fixed number. A window that could not be made is noticed in Take.
  ChangeReceiver() {
    m_uMsg = RegisterWindowMessageA(CV_CHANGE_NOTIFY_MESSAGE);
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "cert-change-receiver";
    RegisterClassA(&wc);
    m_hWnd = CreateWindowA("cert-change-receiver", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  }
  ~ChangeReceiver() {
    if (m_hWnd) DestroyWindow(m_hWnd);
  }
  // The change messages (wParam 1, lParam 0) queued since the last call.
  int Take() {
    // GetMessageA waits for ever on an empty queue, so a 20 ms timer marks the end. Windows
    // delivers posted messages before WM_TIMER, so those already queued are counted first. The
    // result -1 matches no expected count, which makes a missing window or timer fail the test.
    if (m_hWnd == nullptr || SetTimer(m_hWnd, 7, 20, nullptr) == 0) return -1;
    int n = 0;
    MSG msg;
    while (GetMessageA(&msg, m_hWnd, 0, 0) == 1 && msg.message != WM_TIMER)
      if (msg.message == m_uMsg && msg.wParam == 1 && msg.lParam == 0) ++n;
    // A timer left running could end the next call too early.
    KillTimer(m_hWnd, 7);
    return n;
  }

 private:
  UINT m_uMsg = 0;
  HWND m_hWnd = nullptr;
};

// Holds a card with the container "keys", which is container 0 and has an exchange and a signature
// key. In the record's arrays index 0 belongs to the exchange key and index 1 to the signature
// key. Its certificate files are 0xEF31 and 0xEF32.
class CertObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    // All tests use the same serial, so what is kept under it is dropped before the token is made
    // and once more in TearDown.
    tokentest::ForgetSerial(tokentest::kSerial);
    tokentest::PrepareDevCache(tokentest::kSerial);
    token = tokentest::MakeToken(card);
    token->ReLogin(1);
    container = Open("keys", CV_CRYPT_NEWKEYSET);
    ASSERT_NE(nullptr, container);
    const char* pin = tokentest::kUserPIN;
    // The user PIN is given to the container before any key is generated in it.
    ASSERT_EQ(CVR_OK, container->SetProvParam(PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0));
    DWORD rsa = CV_ALGID_RSA1024, exch = AT_KEYEXCHANGE, sig = AT_SIGNATURE;
    ASSERT_EQ(CVR_OK, container->GenKeyPair(&rsa, &exch, &exchKey));
    ASSERT_EQ(CVR_OK, container->GenKeyPair(&rsa, &sig, &sigKey));
    // The certificates are made from the keys' exported public halves, so that their modulus
    // matches a key on the card.
    exchPub = testsupport::RsaPublicKeyFromExportBlob(PublicBlob(exchKey));
    sigPub = testsupport::RsaPublicKeyFromExportBlob(PublicBlob(sigKey));
    ASSERT_TRUE(exchPub && sigPub);
    // A second device on the same card: the objects work through it, and the tests read records
    // and files with it without asking the container.
    device.reset(card.NewDevice());
    char name[260];
    GetCertCacheFileName(name, tokentest::kSerial);
    cacheFile = name;
    ClearCertCache(tokentest::kSerial);
  }
  void TearDown() override {
    ClearCertCache(tokentest::kSerial);
    // Containers were opened through the token, so they are closed before it is released.
    for (IContainer* c : opened) token->CloseContainer(c);
    token->Release();
    tokentest::ForgetSerial(tokentest::kSerial);
  }
  // Each container is noted in opened, which TearDown closes; callers must not close it
  // themselves.
  IContainer* Open(const char* name, DWORD flags = 0) { return keytest::OpenContainer(token, name, flags, &opened); }
  ContainerRecord Record(BYTE i = 0) {
    ContainerRecord r;
    EXPECT_EQ(CVR_OK, IContainer::ReadContainerRecord(device.get(), i, &r));
    return r;
  }
  // The ASSERT leaves only this helper; a test that calls it runs on after a failure.
  void SetRecord(const ContainerRecord& r, BYTE i = 0) {
    ASSERT_EQ(CVR_OK, IContainer::WriteContainerRecord(device.get(), i, &r));
  }
  // The raw bytes of the record show a change in any field, also in those that a test does not
  // name.
  Bytes RecordBytes(BYTE i = 0) {
    const ContainerRecord r = Record(i);
    const BYTE* p = reinterpret_cast<const BYTE*>(&r);
    return Bytes(p, p + sizeof(r));
  }
  // A card file's length-prefixed contents.
  Bytes CardFile(WORD fid) { return keytest::PrefixedFile(device.get(), fid); }
  // Looks for the DER anywhere in the raw file, so the check does not depend on the layout of the
  // cache.
  bool InCache(const Bytes& der) {
    const Bytes file = certfixtures::ReadBytes(cacheFile);
    return std::search(file.begin(), file.end(), der.begin(), der.end()) != file.end();
  }
  // An empty result serves as the sign that the certificate is not registered in that store.
  std::string Properties(const Bytes& der, const char* storeName = "MY") {
    return certfixtures::ReadText(store.Store("CurrentUser", storeName) + "/" + certfixtures::Sha1Hex(der) +
                                  ".properties");
  }

  // An object made by the factory and created from the template (deleted again when that fails).
  template <class T>
  CK_RV Make(std::vector<CK_ATTRIBUTE> tmpl, T** pp, bool bInternal = false) {
    *pp = nullptr;
    IObject* pObject = nullptr;
    CK_ULONG n = tmpl.size();
    CK_RV rv = IObject::CreateIObject(device.get(), tmpl.data(), &n, &pObject);
    if (rv != CKR_OK) return rv;
    // The cast checks that the factory chose the class which the template calls for.
    T* p = dynamic_cast<T*>(pObject);
    EXPECT_NE(nullptr, p);
    QPD310::CObject* pBase = dynamic_cast<QPD310::CObject*>(pObject);
    // The internal path accepts CKA_CV_OBJECT_FID, which Create refuses from an application. The
    // loader tests need it to point an object at an existing card file.
    rv = bInternal ? pBase->FillFromInternalTemplate(SAFE_OBJ_ATTR_CREATE, tmpl.data(), &n)
                   : pObject->Create(tmpl.data(), &n);
    if (rv != CKR_OK) {
      // A failed object is deleted here and *pp is still null, so callers have nothing to free.
      delete pObject;
      return rv;
    }
    *pp = p;
    return CKR_OK;
  }
  // A token X.509 certificate labelled with a container (or a place in it).
  CK_RV MakeToken(const CertParts& c, const char* label, CCerificateX509** pp, CK_BBOOL bToken = 1) {
    return Make({A(CKA_CLASS, &kClassCert, 4), A(CKA_CERTIFICATE_TYPE, &kX509, 4), A(CKA_TOKEN, &bToken, 1),
                 A(CKA_LABEL, label), A(CKA_SUBJECT, c.subject), A(CKA_VALUE, c.der), A(CKA_ID, "\x01\x02", 2)},
                pp);
  }
  // What the object loader makes of a certificate file.
  CK_RV Load(const char* label, WORD fid, CCerificateX509** pp) {
    // The file id goes in as a 4-byte value, though the object gives it back as 2 bytes. The
    // template has no value or subject, since these come from the card.
    const CK_ULONG ulFid = fid;
    return Make({A(CKA_CLASS, &kClassCert, 4), A(CKA_CERTIFICATE_TYPE, &kX509, 4), A(CKA_TOKEN, &kTrue, 1),
                 A(CKA_LABEL, label), A(CKA_CV_OBJECT_FID, &ulFid, 4)},
                pp, true);
  }
  static Bytes Read(IObject* p, CK_ATTRIBUTE_TYPE type, CK_RV expect = CKR_OK) {
    CK_ATTRIBUTE a = A(type, nullptr, 0);
    const CK_ULONG one = 1;
    // The first call has a null pointer and only asks for the length. When a failure is expected,
    // this is the call that has to give it.
    EXPECT_EQ(expect, p->GetAttributeValue(&a, &one));
    if (expect != CKR_OK) return {};
    Bytes out(a.ulValueLen);
    a.pValue = out.data();
    EXPECT_EQ(CKR_OK, p->GetAttributeValue(&a, &one));
    // The second call may report a shorter length than the first, and the result follows it.
    out.resize(a.ulValueLen);
    return out;
  }
  // Anything but a 2-byte value gives 0, which is also what a session object without a card file
  // reads as.
  static WORD Fid(IObject* p) {
    const Bytes b = Read(p, CKA_CV_OBJECT_FID);
    WORD w = 0;
    if (b.size() == 2) std::memcpy(&w, b.data(), 2);
    return w;
  }
  // The container passed in is the one from SetUp, so k has to be one of its keys.
  CVRV ProviderStores(IKey* k, const Bytes& der) {
    DWORD param = KP_CERTIFICATE;
    return container->SetKeyParam(k, &param, der.data(), static_cast<DWORD>(der.size()));
  }
  // The certificate the provider reads for a key, through a container opened anew.
  Bytes ProviderReads(DWORD keySpec) {
    // A container opened anew has to take the certificate from the card, not from what the first
    // one remembers. A failure at any step gives empty bytes, which equal no certificate.
    IContainer* c = Open("keys");
    IKey* k = nullptr;
    if (c == nullptr || c->GetUserKey(&keySpec, &k) != CVR_OK) return {};
    DWORD param = KP_CERTIFICATE, len = 0;
    if (c->GetKeyParam(k, &param, nullptr, &len) != CVR_OK) return {};
    Bytes out(len);
    if (c->GetKeyParam(k, &param, out.data(), &len) != CVR_OK) return {};
    out.resize(len);
    return out;
  }

  // Declared before device, so that the device made from this card is destroyed first.
  tokentest::Card card;
  CToken* token = nullptr;
  std::vector<IContainer*> opened;
  // Also listed in opened, and closed from there.
  IContainer* container = nullptr;
  IKey* exchKey = nullptr;
  IKey* sigKey = nullptr;
  testsupport::Pkey exchPub, sigPub;
  std::unique_ptr<tokentest::SimDevice> device;
  // As a member it exists before SetUp runs, so every registration of a test lands in its folder.
  certfixtures::ScopedStoreRoot store;
  std::string cacheFile;
};

// ---- The subject text ------------------------------------------------------------------------------

TEST(CertSubjectText, WalkOfTheName) {
  struct Case {
    const char* name;
    Bytes der;
    Bytes text;
  };
  const Bytes noPrintable = {0x30, 0x0B, 0x31, 0x09, 0x30, 0x07, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x00};
  // The lengths nest: 0x7F = 127 letters with a 2-byte header and a 5-byte type make 0x86 = 134,
  // and each further level adds its own 3 bytes, to 0x89 = 137 and 0x8C = 140.
  Bytes longName = {0x30, 0x81, 0x8C, 0x31, 0x81, 0x89, 0x30, 0x81, 0x86, 0x06, 0x03, 0x55, 0x04, 0x03, 0x13, 0x7F};
  longName.insert(longName.end(), 0x7F, 'x');
  const Case cases[] = {
      {"country first",
       {0x30, 0x0D, 0x31, 0x0B, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x06, 0x13, 0x02, 'U', 'S'},
       {'U', 'S'}},
      {"a UTF8String is stepped over",
       {0x30, 0x15, 0x31, 0x08, 0x30, 0x06, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C,
        0x01, 'a',  0x31, 0x07, 0x30, 0x05, 0x06, 0x01, 0x00, 0x13, 0x01, 'Z'},
       {'Z'}},
      {"no PrintableString: the whole Name", noPrintable, noPrintable},
      {"long-form lengths", longName, Bytes(0x7F, 'x')},
      // A PrintableString that claims more than the Name holds is not read past the bytes.
      {"element past the end",
       {0x30, 0x06, 0x13, 0x10, 'a', 'b', 'c', 'd'},
       {0x30, 0x06, 0x13, 0x10, 'a', 'b', 'c', 'd'}},
      {"empty", {}, {}},
  };
  // The function is static and needs no card. When the walk meets no usable PrintableString, the
  // result is the input itself.
  for (const Case& c : cases)
    EXPECT_EQ(c.text, CCerificateX509::SubjectText(c.der.data(), static_cast<CK_ULONG>(c.der.size()))) << c.name;
}

// ---- Storing ---------------------------------------------------------------------------------------

TEST_F(CertObjects, TokenCertificateGoesOnTheKeyOfItsModulusAndTheProviderReadsIt) {
  ChangeReceiver changes;
  // Shows that the receiver works and that nothing is queued, so the single message counted later
  // comes from the store.
  ASSERT_EQ(0, changes.Take());
  const CertParts sig = CertFor(sigPub.get(), "Signer");
  CCerificateX509* p = nullptr;
  ASSERT_EQ(CKR_OK, MakeToken(sig, "keys", &p));
  // The label says only "keys"; the signature key's file was chosen because the modulus matched.
  EXPECT_EQ(0xEF32, Fid(p));
  EXPECT_EQ(sig.der, CardFile(0xEF32));
  ContainerRecord r = Record();
  EXPECT_EQ(CV_CONTAINER_STATE_CERT, r.bState);
  EXPECT_EQ(0, r.bCert[0]);
  EXPECT_EQ(1, r.bCert[1]);
  // The field may fill all its 64 bytes without a terminator, hence strnlen.
  EXPECT_EQ(std::string("US"), std::string(r.keyInfo[1].subject, strnlen(r.keyInfo[1].subject, 64)));
  const std::string props = Properties(sig.der);
  EXPECT_NE(std::string::npos, props.find("KeySpec = 2\n")) << props;
  EXPECT_NE(std::string::npos, props.find("ContainerName = \\\\@1\\keys\n")) << props;
  EXPECT_NE(std::string::npos, props.find(CV_CERT_PROVIDER_NAME)) << props;
  EXPECT_TRUE(InCache(sig.der));
  // One store posts one message, although it changes the file, the record, the store and the
  // cache.
  EXPECT_EQ(1, changes.Take());
  // The provider's own reading of the key's certificate.
  EXPECT_EQ(sig.der, ProviderReads(AT_SIGNATURE));
  CK_ULONG size = 0;
  EXPECT_EQ(CKR_OK, p->GetObjectSize(&size));
  EXPECT_EQ(sig.der.size(), size);
  // Deleting frees only the memory: the second half of the test still finds bCert[1] set.
  delete p;

  // The exchange key's certificate goes to its own file, registered as an exchange key's.
  const CertParts exch = CertFor(exchPub.get(), "Exchanger");
  ASSERT_EQ(CKR_OK, MakeToken(exch, "keys", &p));
  EXPECT_EQ(0xEF31, Fid(p));
  EXPECT_EQ(exch.der, CardFile(0xEF31));
  r = Record();
  EXPECT_EQ(1, r.bCert[0]);
  EXPECT_EQ(1, r.bCert[1]);
  EXPECT_NE(std::string::npos, Properties(exch.der).find("KeySpec = 1\n"));
  EXPECT_EQ(exch.der, ProviderReads(AT_KEYEXCHANGE));
  delete p;
}

// Each template is good but for one point, so the expected code names the check that refused it.
// The refusal has to come before the first write to the card; reading is allowed, since the key is
// found by reading.
TEST_F(CertObjects, RefusedCertificatesLeaveTheCardAsItWas) {
  const CertParts sig = CertFor(sigPub.get(), "Signer");
  const CertParts foreign = CertFor(certfixtures::TestKey(1), "Someone");
  // A certificate the provider stored on the exchange key stays there and registered.
  const CertParts exch = CertFor(exchPub.get(), "Exchanger");
  // Fills the exchange key's place before the record is saved, for the row where the key already
  // holds a certificate.
  ASSERT_EQ(CVR_OK, ProviderStores(exchKey, exch.der));
  CertParts big = CertFor(sigPub.get(), "Big", 2100);
  ASSERT_GT(big.der.size(), CV_CERT_MAX_LEN);
  // The header claims 0x7FFF content bytes and one follows.
  const Bytes notDer = {0x30, 0x82, 0x7F, 0xFF, 0x01};
  struct Case {
    const char* what;
    std::vector<CK_ATTRIBUTE> tmpl;
    CK_RV rv;
  };
  // The attributes point into the arguments, so labels and certificates must live as long as the
  // case list. Literals and the named certificates above do.
  auto T = [&](const char* label, const CertParts& c) {
    return std::vector<CK_ATTRIBUTE>{A(CKA_CLASS, &kClassCert, 4), A(CKA_CERTIFICATE_TYPE, &kX509, 4),
                                     A(CKA_TOKEN, &kTrue, 1),      A(CKA_LABEL, label),
                                     A(CKA_SUBJECT, c.subject),    A(CKA_VALUE, c.der)};
  };
  std::vector<Case> cases = {
      {"no key of that modulus", T("keys", foreign), CKR_DATA_INVALID},
      {"no such container", T("nobody", sig), CVR_CONTAINER_NOT_FOUND},
      {"a prefix of the name", T("key", sig), CVR_CONTAINER_NOT_FOUND},
      {"the place named is a key of another modulus", T("keysCert2", foreign), CKR_DATA_INVALID},
      {"the place named is the other key", T("keysCert2", exch), CKR_DATA_INVALID},
      {"the key holds a certificate", T("keys", exch), CKR_ATTRIBUTE_VALUE_INVALID},
      {"longer than the store keeps", T("keys", big), CKR_ATTRIBUTE_VALUE_INVALID},
  };
  cases.push_back({"no label",
                   {A(CKA_CLASS, &kClassCert, 4), A(CKA_CERTIFICATE_TYPE, &kX509, 4), A(CKA_TOKEN, &kTrue, 1),
                    A(CKA_SUBJECT, sig.subject), A(CKA_VALUE, sig.der)},
                   CVR_INVALID_PARAMETER});
  cases.push_back({"no subject",
                   {A(CKA_CLASS, &kClassCert, 4), A(CKA_CERTIFICATE_TYPE, &kX509, 4), A(CKA_TOKEN, &kTrue, 1),
                    A(CKA_LABEL, "keys"), A(CKA_VALUE, sig.der)},
                   CKR_TEMPLATE_INCOMPLETE});
  cases.push_back({"no value",
                   {A(CKA_CLASS, &kClassCert, 4), A(CKA_CERTIFICATE_TYPE, &kX509, 4), A(CKA_TOKEN, &kTrue, 1),
                    A(CKA_LABEL, "keys"), A(CKA_SUBJECT, sig.subject)},
                   CKR_TEMPLATE_INCOMPLETE});
  cases.push_back({"a value that is no DER element",
                   {A(CKA_CLASS, &kClassCert, 4), A(CKA_CERTIFICATE_TYPE, &kX509, 4), A(CKA_TOKEN, &kTrue, 1),
                    A(CKA_LABEL, "keys"), A(CKA_SUBJECT, sig.subject), A(CKA_VALUE, notDer)},
                   CKR_ATTRIBUTE_VALUE_INVALID});
  // Taken after the provider's store, so it is the state that each refusal has to leave.
  const Bytes before = RecordBytes();
  for (Case& c : cases) {
    // Clearing the log for each row makes the counts below belong to that row alone.
    card.ClearLog();
    CCerificateX509* p = nullptr;
    EXPECT_EQ(c.rv, Make(c.tmpl, &p)) << c.what;
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0u, card.CountCommands("80E0")) << c.what;
    // 00D6 is UPDATE BINARY in ISO 7816-4: no file contents may have been written.
    EXPECT_EQ(0u, card.CountCommands("00D6")) << c.what;
    EXPECT_EQ(before, RecordBytes()) << c.what;
  }
  EXPECT_EQ(exch.der, CardFile(0xEF31));
  EXPECT_NE(std::string::npos, Properties(exch.der).find("KeySpec = 1\n"));
  // Either no file was made for the signature key or the record does not count it as a
  // certificate.
  EXPECT_TRUE(CardFile(0xEF32).empty() || Record().bCert[1] == 0);
}

// The record's bCert flag, not the presence of a file, says whether a place is taken. The file in
// the way has 40 bytes, too few for the certificate, so writing into it would not be enough.
TEST_F(CertObjects, StaleFileInTheWayIsReplaced) {
  // A file the record does not note (left by a destroyed certificate, or written by hand).
  ASSERT_EQ(CVR_OK, device->CreateBinaryFile(0xEF32, 40));
  // Two bytes of length, high byte first, and then the three bytes they announce.
  const Bytes junk = {0x00, 0x03, 'a', 'b', 'c'};
  ASSERT_EQ(CVR_OK, device->WriteFile(0xEF32, 0, junk.data(), 5, CV_FILE_MODE_PLAIN));
  const CertParts sig = CertFor(sigPub.get(), "Signer");
  CCerificateX509* p = nullptr;
  ASSERT_EQ(CKR_OK, MakeToken(sig, "keys", &p));
  EXPECT_EQ(sig.der, CardFile(0xEF32));
  EXPECT_EQ(1, Record().bCert[1]);
  delete p;
}

TEST_F(CertObjects, SessionCertificateKeepsItsValueAndSubjectAndSendsNothing) {
  const CertParts sig = CertFor(sigPub.get(), "Signer");
  card.ClearLog();
  CCerificateX509* p = nullptr;
  ASSERT_EQ(CKR_OK, MakeToken(sig, "keys", &p, kFalse));
  EXPECT_EQ(sig.der, Read(p, CKA_VALUE));
  // The subject reads back as the text found in the Name, with its terminator, and not as the DER
  // that was put in.
  EXPECT_EQ((Bytes{'U', 'S', 0}), Read(p, CKA_SUBJECT));
  EXPECT_EQ(0, Fid(p));
  p->Destroy();
  // The log was cleared before the object was made, so this covers making, reading and destroying
  // it.
  EXPECT_TRUE(card.Commands().empty());
}

TEST_F(CertObjects, FullCardFailsEachWriterWithItsOwnLogLine) {
  // Files fill the card until no certificate file fits.
  WORD fid = 0xEE00;
  // Each size is used until it no longer fits and is then halved, from 32768 down to 8 bytes, so
  // only gaps too small for a certificate remain. The id moves on only after a success.
  for (DWORD size = 0x8000; size >= 8; size /= 2)
    while (device->CreateBinaryFile(fid, size) == CVR_OK) ++fid;
  // Status 6A84 is the card's answer for too little space. It comes through unchanged as
  // 0xc0006a84, the number in both log lines.
  const CVRV kNoRoom = CVR_CARD_STATUS(0x6A, 0x84);
  const CertParts exch = CertFor(exchPub.get(), "Exchanger");
  EXPECT_EQ(kNoRoom, ProviderStores(exchKey, exch.der));
  EXPECT_NE(std::string::npos, devtest::ReadLog().find("CreateCert failed! rv = 0xc0006a84"));
  const CertParts sig = CertFor(sigPub.get(), "Signer");
  CCerificateX509* p = nullptr;
  EXPECT_EQ(kNoRoom, MakeToken(sig, "keys", &p));
  // The wording differs from the provider's line above, so the log tells which of the two writers
  // failed.
  EXPECT_NE(std::string::npos, devtest::ReadLog().find("CreateCert return failed. rv = 0xc0006a84"));
  const ContainerRecord r = Record();
  // The record is not marked when the file cannot be made; otherwise it would name a certificate
  // that is not there.
  EXPECT_EQ(0, r.bCert[0]);
  EXPECT_EQ(0, r.bCert[1]);
}

// ---- Reading -----------------------------------------------------------------------------------------

TEST_F(CertObjects, LoadedCertificateReadsWhatTheProviderStored) {
  const CertParts sig = CertFor(sigPub.get(), "Signer", 0, {0xAA, 0xBB, 0xCC});
  ASSERT_EQ(CVR_OK, ProviderStores(sigKey, sig.der));
  CCerificateX509* p = nullptr;
  ASSERT_EQ(CKR_OK, Load("keys", 0xEF32, &p));
  EXPECT_EQ(sig.der, Read(p, CKA_VALUE));
  EXPECT_EQ(sig.issuer, Read(p, CKA_ISSUER));
  // Makes sure that the issuer just compared is longer than 128 bytes, so a reader with a buffer
  // of that size would have failed.
  ASSERT_GT(sig.issuer.size(), 128u);
  EXPECT_EQ(sig.serial, Read(p, CKA_SERIAL_NUMBER));
  EXPECT_EQ(0x02, Read(p, CKA_SERIAL_NUMBER)[0]);
  // The provider notes the common name and the subject key identifier.
  EXPECT_EQ((Bytes{'S', 'i', 'g', 'n', 'e', 'r', 0}), Read(p, CKA_SUBJECT));
  EXPECT_EQ((Bytes{0xAA, 0xBB, 0xCC}), Read(p, CKA_ID));
  EXPECT_EQ((Bytes{1}), Read(p, CKA_TRUSTED));
  // Matching by value prefix and issuer, and by exact ID.
  CK_ATTRIBUTE m[] = {A(CKA_VALUE, sig.der.data(), 10), A(CKA_ISSUER, sig.issuer), A(CKA_ID, "\xAA\xBB\xCC", 3)};
  CK_ULONG n = 3;
  EXPECT_TRUE(p->Match(m, &n));
  // The first two bytes of a 3-byte ID are not a match: the ID is compared whole.
  m[2].ulValueLen = 2;
  EXPECT_FALSE(p->Match(m, &n));
  delete p;
}

TEST_F(CertObjects, CertificatesUpToTheLongestTheStoreKeepsReadWhole) {
  // A certificate of exactly 2048 bytes needs a file of 2050 bytes: it is read by its length.
  CertParts c;
  // Each step adds one letter to the comment and so lengthens the certificate, until it has
  // exactly the size wanted. The ASSERT after the loop catches a search that passes it by.
  for (size_t comment = 1000; comment < 1800 && c.der.size() != CV_CERT_MAX_LEN; ++comment)
    c = CertFor(sigPub.get(), "Full", comment);
  ASSERT_EQ(CV_CERT_MAX_LEN, c.der.size());
  CCerificateX509* p = nullptr;
  ASSERT_EQ(CKR_OK, MakeToken(c, "keys", &p));
  // The object is dropped and loaded again so that the value has to come from the card file.
  delete p;
  ASSERT_EQ(CKR_OK, Load("keys", 0xEF32, &p));
  EXPECT_EQ(c.der, Read(p, CKA_VALUE));
  CK_ULONG size = 0;
  EXPECT_EQ(CKR_OK, p->GetObjectSize(&size));
  EXPECT_EQ(CV_CERT_MAX_LEN, size);
  delete p;
}

TEST_F(CertObjects, LoaderFilesAreBoundedAndChecked) {
  // A length prefix that claims more than the file holds is not read past the file.
  ASSERT_EQ(CVR_OK, device->CreateBinaryFile(0xEF31, 64));
  // The prefix claims 0x7FF0 = 32752 bytes in a file of 64.
  const Bytes prefix = {0x7F, 0xF0, 0x30, 0x82};
  ASSERT_EQ(CVR_OK, device->WriteFile(0xEF31, 0, prefix.data(), 4, CV_FILE_MODE_PLAIN));
  CCerificateX509* p = nullptr;
  EXPECT_NE(CKR_OK, Load("keys", 0xEF31, &p));
  // File ids other than the certificate and root-certificate files are refused, and an
  // application's template never sets one.
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, Load("keys", FID_CONTAINERINFO, &p));
  // These two ids lie near the certificate files but are refused in the same way as the container
  // record's file.
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, Load("keys", 0xEF3D, &p));
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, Load("keys", 0xEF47, &p));
  const CK_ULONG fid = 0xEF32;
  EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID,
            Make({A(CKA_CLASS, &kClassCert, 4), A(CKA_CERTIFICATE_TYPE, &kX509, 4), A(CKA_TOKEN, &kTrue, 1),
                  A(CKA_LABEL, "keys"), A(CKA_CV_OBJECT_FID, &fid, 4)},
                 &p));
}

// ---- Places named by the label -------------------------------------------------------------------------

TEST_F(CertObjects, LabelsEndingInAPlaceName) {
  // "Cert2" is the signature key's place, "Cert1" the exchange key's.
  const CertParts sig = CertFor(sigPub.get(), "Signer");
  CCerificateX509* p = nullptr;
  // The ending is recognised whatever the case of its letters.
  ASSERT_EQ(CKR_OK, MakeToken(sig, "keysCERT2", &p));
  EXPECT_EQ(0xEF32, Fid(p));
  EXPECT_EQ(sig.der, ProviderReads(AT_SIGNATURE));
  EXPECT_NE(std::string::npos, Properties(sig.der).find("KeySpec = 2\n"));
  delete p;
  const CertParts exch = CertFor(exchPub.get(), "Exchanger");
  ASSERT_EQ(CKR_OK, MakeToken(exch, "keysCert1", &p));
  EXPECT_EQ(0xEF31, Fid(p));
  delete p;

  // A container whose name itself ends so takes its certificates by that name.
  IContainer* named = Open("sigCert1", CV_CRYPT_NEWKEYSET);
  ASSERT_NE(nullptr, named);
  DWORD rsa = CV_ALGID_RSA1024, keySpec = AT_SIGNATURE;
  IKey* namedKey = nullptr;
  ASSERT_EQ(CVR_OK, named->GenKeyPair(&rsa, &keySpec, &namedKey));
  // The temporary public key lives until the statement ends, and the certificate has its own copy
  // by then.
  const CertParts namedCert = CertFor(testsupport::RsaPublicKeyFromExportBlob(PublicBlob(namedKey)).get(), "Named");
  ASSERT_EQ(CKR_OK, MakeToken(namedCert, "sigCert1", &p));
  // Each container has two files in a row from 0xEF31 on: container 1 with its signature key gives
  // 0xEF31 + 2 + 1 = 0xEF34.
  EXPECT_EQ(0xEF34, Fid(p));
  EXPECT_EQ(1, Record(1).bCert[1]);
  delete p;

  // "Cert0": the container's root certificate, in its data file, cached but not registered.
  const CertParts root = CertFor(certfixtures::TestKey(0), "Root");
  ChangeReceiver changes;
  ASSERT_EQ(CKR_OK, MakeToken(root, "keysCert0", &p));
  EXPECT_EQ(0xEF41, Fid(p));
  EXPECT_EQ(1, changes.Take());
  delete p;
  EXPECT_EQ(root.der, CardFile(0xEF41));
  EXPECT_EQ(1, Record().bDataFile);
  EXPECT_TRUE(InCache(root.der));
  EXPECT_TRUE(Properties(root.der, "ROOT").empty() && Properties(root.der, "CA").empty() &&
              Properties(root.der).empty());
  // The provider exports it as the container's data; a second root certificate is refused.
  IContainer* c = Open("keys");
  DWORD what = CV_EXPORT_DATA, which = 0, len = 0;
  // The first call asks for the length and the second fetches the data.
  ASSERT_EQ(CVR_OK, c->ExportCert(&what, &which, nullptr, &len));
  Bytes buf(len);
  ASSERT_EQ(CVR_OK, c->ExportCert(&what, &which, buf.data(), &len));
  buf.resize(len);
  EXPECT_EQ(root.der, buf);
  // The data-file byte is set by now, so the place counts as taken.
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, MakeToken(root, "keysCert0", &p));

  // The loader's object for it reads it back; destroying it clears the data-file byte only.
  ASSERT_EQ(CKR_OK, Load("keysCert0", 0xEF41, &p));
  EXPECT_EQ(root.der, Read(p, CKA_VALUE));
  // No subject text is kept for a root certificate, so only the terminator is read.
  EXPECT_EQ((Bytes{0}), Read(p, CKA_SUBJECT));
  p->Destroy();
  const ContainerRecord r = Record();
  EXPECT_EQ(0, r.bDataFile);
  EXPECT_EQ(1, r.bCert[0]);
  EXPECT_EQ(1, r.bCert[1]);
  // The certificates stored on both keys earlier in this test keep the container in the
  // certificate state.
  EXPECT_EQ(CV_CONTAINER_STATE_CERT, r.bState);
}

// ---- Destroying and copying --------------------------------------------------------------------------

TEST_F(CertObjects, DestroyTakesTheCertificateOffItsKey) {
  struct Case {
    const char* what;
    BYTE flags0, flags1, cert0, dataFile;
    BYTE state;
  };
  const Case cases[] = {
      {"the other key keeps a certificate", 0x11, 0x11, 1, 0, CV_CONTAINER_STATE_CERT},
      {"key pairs, no other certificate", 0x11, 0x11, 0, 0, CV_CONTAINER_STATE_CREATED},
      // A container that still holds a key or its root certificate stays in use.
      {"only a public key", 0x00, 0x01, 0, 0, CV_CONTAINER_STATE_CREATED},
      {"only the root certificate", 0x00, 0x00, 0, 1, CV_CONTAINER_STATE_CREATED},
      {"nothing left", 0x00, 0x00, 0, 0, CV_CONTAINER_STATE_FREE},
  };
  const CertParts sig = CertFor(sigPub.get(), "Signer");
  // Saved before any certificate is stored, with both keys present.
  const ContainerRecord original = Record();
  for (const Case& c : cases) {
    // The earlier row left altered key flags; without the original record the next store would not
    // find its key. The old card file stays and is replaced.
    SetRecord(original);
    CCerificateX509* p = nullptr;
    ASSERT_EQ(CKR_OK, MakeToken(sig, "keys", &p)) << c.what;
    ASSERT_FALSE(Properties(sig.der).empty());
    ContainerRecord r = Record();
    // The record is changed only after the store, which needs the real keys, and just before
    // Destroy reads it.
    r.bKeyFlags[0] = c.flags0;
    r.bKeyFlags[1] = c.flags1;
    r.bCert[0] = c.cert0;
    r.bDataFile = c.dataFile;
    SetRecord(r);
    // Made after the store, so the message of that store is not counted.
    ChangeReceiver changes;
    p->Destroy();
    r = Record();
    EXPECT_EQ(0, r.bCert[1]) << c.what;
    EXPECT_EQ(c.state, r.bState) << c.what;
    EXPECT_EQ(1, changes.Take()) << c.what;
    // The file keeps its contents; the store entry goes.
    EXPECT_EQ(sig.der, CardFile(0xEF32)) << c.what;
    EXPECT_TRUE(Properties(sig.der).empty()) << c.what;
  }
}

TEST_F(CertObjects, CopiesHaveStorageOfTheirOwn) {
  const CertParts sig = CertFor(sigPub.get(), "Signer");
  CCerificateX509* p = nullptr;
  ASSERT_EQ(CKR_OK, MakeToken(sig, "keys", &p));
  // A session copy reads the same certificate and has no card file; destroying it leaves the
  // source's certificate on the card.
  CK_ATTRIBUTE session[] = {A(CKA_TOKEN, &kFalse, 1)};
  CK_ULONG n = 1;
  IObject* pCopy = nullptr;
  ASSERT_EQ(CKR_OK, p->Copy(session, &n, &pCopy));
  EXPECT_EQ(sig.der, Read(pCopy, CKA_VALUE));
  // The text is compared with the source's own reading, which ties the copy to it whatever the
  // text is.
  EXPECT_EQ(Read(p, CKA_SUBJECT), Read(pCopy, CKA_SUBJECT));
  EXPECT_EQ((Bytes{1, 2}), Read(pCopy, CKA_ID));
  EXPECT_EQ(0, Fid(pCopy));
  // The copy has no file id, so destroying it touches no record.
  pCopy->Destroy();
  EXPECT_EQ(1, Record().bCert[1]);
  // A token copy would need the same key's place, which the source holds: it is refused.
  CK_ATTRIBUTE relabel[] = {A(CKA_LABEL, "keys")};
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, p->Copy(relabel, &n, &pCopy));
  // A refused copy leaves a null pointer and no object to delete.
  EXPECT_EQ(nullptr, pCopy);
  EXPECT_EQ(1, Record().bCert[1]);
  // Frees the key's place on the card, which the token copy below needs.
  p->Destroy();
  // A session certificate copied as a token object stores itself.
  ASSERT_EQ(CKR_OK, MakeToken(sig, "keys", &p, kFalse));
  CK_ATTRIBUTE toToken[] = {A(CKA_TOKEN, &kTrue, 1)};
  ASSERT_EQ(CKR_OK, p->Copy(toToken, &n, &pCopy));
  EXPECT_EQ(0xEF32, Fid(pCopy));
  EXPECT_EQ(1, Record().bCert[1]);
  // Both are only deleted: the certificate that the copy stored stays on the card.
  delete pCopy;
  delete p;
}

TEST_F(CertObjects, SetAndReadRules) {
  const CertParts sig = CertFor(sigPub.get(), "Signer");
  CCerificateX509* p = nullptr;
  ASSERT_EQ(CKR_OK, MakeToken(sig, "keys", &p, kFalse));
  CK_ULONG n = 1;
  CK_ATTRIBUTE value[] = {A(CKA_VALUE, sig.der)};
  // Value and subject are fixed at creation, even for a session object that has no card file.
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, p->SetAttributeValue(value, &n));
  CK_ATTRIBUTE subject[] = {A(CKA_SUBJECT, sig.subject)};
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, p->SetAttributeValue(subject, &n));
  CK_ATTRIBUTE label[] = {A(CKA_LABEL, "other")};
  EXPECT_EQ(CKR_OK, p->SetAttributeValue(label, &n));
  EXPECT_EQ((Bytes{1, 2}), Read(p, CKA_ID));
  // Fields never set read as an empty DER element, or with length 0; the subject text with its
  // terminator.
  CK_ATTRIBUTE noId = A(CKA_ID, nullptr, 99);
  // With a null pointer the call replaces the 99 with the real length.
  EXPECT_EQ(CKR_OK, p->GetAttributeValue(&noId, &n));
  EXPECT_EQ(2u, noId.ulValueLen);
  EXPECT_EQ((Bytes{0, 0}), Read(p, CKA_ISSUER));
  EXPECT_EQ((Bytes{'U', 'S', 0}), Read(p, CKA_SUBJECT));
  // Unlike the subject, issuer and serial number may be set later, here both in one call.
  CK_ATTRIBUTE issuer[] = {A(CKA_ISSUER, sig.issuer), A(CKA_SERIAL_NUMBER, sig.serial)};
  CK_ULONG two = 2;
  EXPECT_EQ(CKR_OK, p->SetAttributeValue(issuer, &two));
  EXPECT_EQ(sig.issuer, Read(p, CKA_ISSUER));
  EXPECT_EQ(sig.serial, Read(p, CKA_SERIAL_NUMBER));
  // One byte short, so the outer length claims more than is there. The check of this length
  // refuses it, and the old issuer stays.
  const Bytes cut(sig.issuer.begin(), sig.issuer.end() - 1);
  CK_ATTRIBUTE bad[] = {A(CKA_ISSUER, cut)};
  EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, p->SetAttributeValue(bad, &n));
  EXPECT_EQ(sig.issuer, Read(p, CKA_ISSUER));
  CK_ATTRIBUTE trusted[] = {A(CKA_TRUSTED, &kTrue, 1)};
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, p->SetAttributeValue(trusted, &n));
  delete p;
  // The same attribute gives another code at creation: inconsistent in a template, read-only in a
  // later change.
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT,
            Make({A(CKA_CLASS, &kClassCert, 4), A(CKA_CERTIFICATE_TYPE, &kX509, 4), A(CKA_TRUSTED, &kTrue, 1)}, &p));
  // An object that is not modifiable refuses every change.
  ASSERT_EQ(
      CKR_OK,
      Make({A(CKA_CLASS, &kClassCert, 4), A(CKA_CERTIFICATE_TYPE, &kX509, 4), A(CKA_MODIFIABLE, &kFalse, 1)}, &p));
  // The label was changed without trouble above, so the refusal comes from CKA_MODIFIABLE.
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, p->SetAttributeValue(label, &n));
  // Without a value, CKA_VALUE and CKA_ID have length 0 also for a NULL value pointer.
  CK_ATTRIBUTE none[] = {A(CKA_VALUE, nullptr, 99), A(CKA_ID, nullptr, 99)};
  EXPECT_EQ(CKR_OK, p->GetAttributeValue(none, &two));
  EXPECT_EQ(0u, none[0].ulValueLen);
  EXPECT_EQ(0u, none[1].ulValueLen);
  delete p;
}

TEST_F(CertObjects, ProviderStoresOverTheFileADestroyedObjectLeft) {
  // Destroying an object keeps its file; the provider's next certificate for that key replaces it.
  const CertParts first = CertFor(exchPub.get(), "First");
  CCerificateX509* p = nullptr;
  ASSERT_EQ(CKR_OK, MakeToken(first, "keys", &p));
  p->Destroy();
  // Checks the starting point: the record is clear while the file still holds the first
  // certificate.
  ASSERT_EQ(0, Record().bCert[0]);
  ASSERT_EQ(first.der, CardFile(0xEF31));
  const CertParts second = CertFor(exchPub.get(), "Second");
  // A new container reads the record as Destroy left it.
  IContainer* c = Open("keys");
  DWORD keySpec = AT_KEYEXCHANGE, param = KP_CERTIFICATE;
  IKey* k = nullptr;
  ASSERT_EQ(CVR_OK, c->GetUserKey(&keySpec, &k));
  ASSERT_EQ(CVR_OK, c->SetKeyParam(k, &param, second.der.data(), static_cast<DWORD>(second.der.size())));
  // The file of the first certificate did not stop the provider, as a clear record flag means a
  // free place for it too.
  EXPECT_EQ(second.der, CardFile(0xEF31));
  EXPECT_EQ(second.der, ProviderReads(AT_KEYEXCHANGE));
  // And the object loader's object reads the provider's certificate.
  ASSERT_EQ(CKR_OK, Load("keys", 0xEF31, &p));
  EXPECT_EQ(second.der, Read(p, CKA_VALUE));
  delete p;
}

// ---- Attribute certificates -----------------------------------------------------------------------------

TEST_F(CertObjects, AttributeCertificatesLiveInMemory) {
  const Bytes owner = {0x30, 0x03, 0x02, 0x01, 0x05}, acIssuer = {0x30, 0x02, 0x05, 0x00}, serial = {0x02, 0x01, 0x07},
              types = {0x30, 0x03, 0x06, 0x01, 0x2A}, value = {0x30, 0x03, 0x01, 0x01, 0xFF};
  // The attributes point at constants of the file, so the lists stay valid after the lambda
  // returns.
  auto Base = [&](bool bToken) {
    return std::vector<CK_ATTRIBUTE>{A(CKA_CLASS, &kClassCert, 4), A(CKA_CERTIFICATE_TYPE, &kAttrCert, 4),
                                     A(CKA_TOKEN, bToken ? &kTrue : &kFalse, 1)};
  };
  // Cleared once, so that the last line can show that the whole test sent nothing to the card.
  card.ClearLog();
  CObjCertAttr* p = nullptr;
  std::vector<CK_ATTRIBUTE> full = Base(false);
  for (CK_ATTRIBUTE a :
       {A(CKA_OWNER, owner), A(CKA_VALUE, value), A(CKA_AC_ISSUER, acIssuer), A(CKA_SERIAL_NUMBER, serial)})
    full.push_back(a);
  ASSERT_EQ(CKR_OK, Make(full, &p));
  EXPECT_EQ(acIssuer, Read(p, CKA_AC_ISSUER));
  EXPECT_EQ(serial, Read(p, CKA_SERIAL_NUMBER));
  EXPECT_EQ(owner, Read(p, CKA_OWNER));
  EXPECT_EQ(value, Read(p, CKA_VALUE));
  // A DER field that was never set reads as the two bytes 00 00, not as length 0.
  EXPECT_EQ((Bytes{0, 0}), Read(p, CKA_ATTR_TYPES));
  CK_ULONG size = 0;
  EXPECT_EQ(CKR_OK, p->GetObjectSize(&size));
  // The object's size is that of its value alone; the other fields do not count.
  EXPECT_EQ(value.size(), size);

  // SET: the holder and the value are fixed; the other fields change one at a time.
  CK_ULONG n = 1;
  CK_ATTRIBUTE setOwner[] = {A(CKA_OWNER, owner)};
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, p->SetAttributeValue(setOwner, &n));
  CK_ATTRIBUTE setTypes[] = {A(CKA_ATTR_TYPES, types)};
  EXPECT_EQ(CKR_OK, p->SetAttributeValue(setTypes, &n));
  const Bytes serial2 = {0x02, 0x01, 0x08};
  CK_ATTRIBUTE setSerial[] = {A(CKA_SERIAL_NUMBER, serial2)};
  EXPECT_EQ(CKR_OK, p->SetAttributeValue(setSerial, &n));
  EXPECT_EQ(serial2, Read(p, CKA_SERIAL_NUMBER));
  // Setting one field must leave its neighbours as they were.
  EXPECT_EQ(acIssuer, Read(p, CKA_AC_ISSUER));
  EXPECT_EQ(types, Read(p, CKA_ATTR_TYPES));
  // The value needs only its first 2 bytes to match, and the attribute types are given whole.
  CK_ATTRIBUTE match[] = {A(CKA_VALUE, value.data(), 2), A(CKA_ATTR_TYPES, types)};
  CK_ULONG two = 2;
  EXPECT_TRUE(p->Match(match, &two));

  // Copies with and without a value.
  IObject* pCopy = nullptr;
  CK_ATTRIBUTE relabel[] = {A(CKA_LABEL, "copy")};
  ASSERT_EQ(CKR_OK, p->Copy(relabel, &n, &pCopy));
  EXPECT_EQ(value, Read(pCopy, CKA_VALUE));
  EXPECT_EQ(owner, Read(pCopy, CKA_OWNER));
  delete pCopy;
  delete p;
  ASSERT_EQ(CKR_OK, Make(Base(false), &p));
  EXPECT_TRUE(Read(p, CKA_VALUE).empty());
  EXPECT_EQ((Bytes{0, 0}), Read(p, CKA_OWNER));
  CK_ATTRIBUTE matchValue[] = {A(CKA_VALUE, value.data(), 1)};
  // An object without a value does not match even a single byte of one.
  EXPECT_FALSE(p->Match(matchValue, &n));
  ASSERT_EQ(CKR_OK, p->Copy(relabel, &n, &pCopy));
  EXPECT_TRUE(Read(pCopy, CKA_VALUE).empty());
  delete pCopy;
  // Nothing on the card holds an attribute certificate: a token copy is refused.
  CK_ATTRIBUTE toToken[] = {A(CKA_TOKEN, &kTrue, 1)};
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, p->Copy(toToken, &n, &pCopy));
  EXPECT_EQ(nullptr, pCopy);
  delete p;

  struct Case {
    const char* what;
    std::vector<CK_ATTRIBUTE> tmpl;
    CK_RV rv;
  };
  const Bytes longOwner = {0x30, 0x82, 0x01, 0x00, 0x05};  // claims 256 bytes, holds 1
  std::vector<CK_ATTRIBUTE> token = full;
  // Relies on Base putting CKA_TOKEN third. The local name hides the fixture's token until the
  // test ends.
  token[2] = A(CKA_TOKEN, &kTrue, 1);
  std::vector<CK_ATTRIBUTE> trusted = Base(false), badOwner = Base(false), badTypes = Base(false);
  trusted.push_back(A(CKA_TRUSTED, &kTrue, 1));
  badOwner.push_back(A(CKA_OWNER, longOwner));
  badTypes.push_back(A(CKA_ATTR_TYPES, longOwner));
  const Case cases[] = {
      {"token object", token, CKR_FUNCTION_NOT_SUPPORTED},
      {"CKA_TRUSTED", trusted, CKR_TEMPLATE_INCONSISTENT},
      {"holder past its bytes", badOwner, CKR_ATTRIBUTE_VALUE_INVALID},
      {"attribute types past their bytes", badTypes, CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rv, Make(c.tmpl, &p)) << c.what;
    // Make hands out no object after a refusal, so the loop has nothing to free.
    EXPECT_EQ(nullptr, p) << c.what;
  }
  EXPECT_TRUE(card.Commands().empty());
}

}  // namespace
