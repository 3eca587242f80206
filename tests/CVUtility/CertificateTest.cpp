// The certificate object: registration with the key-provider information, the store choice,
// removal, the attributes (compared with OpenSSL's parse of the same fixture) and the view.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>
#include <vector>

#include "CVPlatform/Settings.h"
#include "CVPlatform/WinBase.h"
#include "CVPlatform/WinCrypt.h"
#include "CVUtility/Certificate/CertStoreUtil.h"
#include "CVUtility/Certificate/ICertificate.h"
#include "CertFixtures.h"

namespace {

using certfixtures::Bytes;
using certfixtures::CertSpec;
using certfixtures::ListFolder;
using certfixtures::MakeCert;
using certfixtures::RecordView;
using certfixtures::ScopedStoreRoot;
using certfixtures::Sha1Hex;
using certfixtures::ViewRecord;

// Runs the certificate object from its factory to its removal and checks the results in store
// folders on disk. MakeCert turns a CertSpec into DER, Make wraps the object the factory gives in
// a CertPtr that calls Release, and the tests look for the files Register leaves, named after the
// SHA-1 of the DER. A ScopedStoreRoot has to exist before a certificate is registered, because the
// tests read the result from its folders. Attribute and Text carry the buffer and terminator rules
// of GetAttribute, so that attribute tests can compare plain byte vectors.
struct CertDeleter {
  void operator()(ICertificate* c) const { c->Release(); }
};
using CertPtr = std::unique_ptr<ICertificate, CertDeleter>;

// The factory does not decode its input, so bytes that are no certificate also give an object and
// fail later, in Register, GetAttribute or View. The object must hold its own DER: some callers
// pass a temporary that is gone before the object is used. The check is an EXPECT because ASSERT
// cannot stand in a function that returns a value.
CertPtr Make(const Bytes& der, DWORD type = CV_CERT_TYPE_USER) {
  ICertificate* cert = nullptr;
  DWORD len = static_cast<DWORD>(der.size());
  EXPECT_EQ(CVR_OK, ICertificate::CreateICertificate(&type, der.data(), &len, &cert));
  return CertPtr(cert);
}

std::string PropertyOf(const ScopedStoreRoot& root, const char* store, const Bytes& der) {
  return certfixtures::ReadText(root.Store("CurrentUser", store) + "/" + Sha1Hex(der) + ".properties");
}

TEST(Certificate, FactoryArguments) {
  const Bytes der = MakeCert(CertSpec());
  DWORD type = 1, len = static_cast<DWORD>(der.size()), zero = 0;
  // No object is at this address; the test only passes the variable on and never follows it.
  ICertificate* cert = reinterpret_cast<ICertificate*>(0x1);
  EXPECT_EQ(CVR_INVALID_PARAMETER, ICertificate::CreateICertificate(&type, nullptr, &len, &cert));
  EXPECT_EQ(CVR_INVALID_PARAMETER, ICertificate::CreateICertificate(&type, der.data(), &zero, &cert));
  EXPECT_EQ(CVR_INVALID_PARAMETER, ICertificate::CreateICertificate(&type, der.data(), &len, nullptr));
  // The temporary CertPtr lives to the end of the statement, so Reserved runs on a live object
  // that is released right after.
  EXPECT_EQ(CVR_OK, Make(der)->Reserved());
}

// In these rows a hint of 1 or 3 settles the key spec as 1 or 2, whatever the usage. With 0 or 2
// the usage decides: a signing use gives 2, even beside keyEncipherment, while keyEncipherment
// alone or no extension gives 1. Hint 2 therefore does not itself mean KeySpec 2.
TEST(Certificate, KeySpecFromHintOrKeyUsage) {
  ScopedStoreRoot root;
  const struct {
    DWORD hint;
    const char* keyUsage;
    const char* keySpec;
  } cases[] = {
      {1, "digitalSignature", "KeySpec = 1\n"},  // the hint wins over the usage
      {3, "keyEncipherment", "KeySpec = 2\n"},
      {2, "keyEncipherment", "KeySpec = 1\n"},
      {2, "nonRepudiation", "KeySpec = 2\n"},
      {2, "digitalSignature", "KeySpec = 2\n"},
      {2, "", "KeySpec = 1\n"},  // no key-usage extension
      {0, "digitalSignature,keyEncipherment", "KeySpec = 2\n"},
  };
  // Some rows share a key usage. A serial of its own gives each certificate another hash, and so
  // files of its own under the one root.
  int serial = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hint) + " " + c.keyUsage);
    CertSpec params;
    params.keyUsage = c.keyUsage;
    params.serial = {static_cast<uint8_t>(serial++)};
    const Bytes der = MakeCert(params);
    ASSERT_EQ(CVR_OK, Make(der)->Register(CV_CERT_PROVIDER_NAME, "\\\\@3\\KEY", c.hint));
    const std::string props = PropertyOf(root, "MY", der);
    EXPECT_NE(std::string::npos, props.find(c.keySpec)) << props;
    EXPECT_NE(std::string::npos, props.find("ContainerName = \\\\@3\\KEY\n"));
    // One search over three lines also fixes their order and that nothing stands between them.
    EXPECT_NE(std::string::npos, props.find("ProviderName = Calvorin Base CSP V1.0\nProviderType = 1\nFlags = 0\n"));
  }
}

// Types 1 and 7 go to MY whatever the names are. Type 2 goes to ROOT when subject and issuer are
// the same name and to CA otherwise; the common names are compared first, and whole names count
// when both lack one.
TEST(Certificate, StoreChoiceRegisterTwiceAndUnRegister) {
  CertSpec root1;
  root1.subjectCN = root1.issuerCN = "Root CA";
  CertSpec intermediate;
  intermediate.subjectCN = "Sub CA";
  intermediate.issuerCN = "Root CA";
  CertSpec noCnSelf;  // no common name, but the whole names are equal
  noCnSelf.subjectCN = noCnSelf.issuerCN = "";
  noCnSelf.subjectO = noCnSelf.issuerO = "Org";
  CertSpec noCnOther;  // no common name on either side: not the same name
  noCnOther.subjectCN = noCnOther.issuerCN = "";
  noCnOther.subjectO = "Org A";
  noCnOther.issuerO = "Org B";
  const struct {
    CertSpec params;
    DWORD type;
    const char* store;
  } cases[] = {
      {CertSpec(), 1, "MY"}, {root1, 1, "MY"},     {root1, 2, "ROOT"},      {intermediate, 2, "CA"},
      {noCnSelf, 2, "ROOT"}, {noCnOther, 2, "CA"}, {intermediate, 7, "MY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.store) + " type " + std::to_string(c.type));
    // A new root for each row keeps the count of store folders below at exactly one.
    ScopedStoreRoot root;
    const Bytes der = MakeCert(c.params);
    CertPtr cert = Make(der, c.type);
    const std::string folder = root.Store("CurrentUser", c.store);
    const std::string stem = Sha1Hex(der);
    EXPECT_EQ(CRYPT_E_NOT_FOUND, cert->IsInStore());
    ASSERT_EQ(CVR_OK, cert->Register(CV_CERT_PROVIDER_NAME, "\\\\@1\\C", 1));
    // Registering again succeeds and replaces: the folder still holds one pair of files.
    ASSERT_EQ(CVR_OK, cert->Register(CV_CERT_PROVIDER_NAME, "\\\\@1\\C", 1));
    EXPECT_EQ((std::vector<std::string>{stem + ".der", stem + ".properties"}), ListFolder(folder));
    EXPECT_EQ(1u, ListFolder(root.Root() + "/CurrentUser").size());  // no other store was touched
    EXPECT_EQ(der, certfixtures::ReadBytes(folder + "/" + stem + ".der"));
    EXPECT_EQ(CVR_OK, cert->IsInStore());
    EXPECT_EQ(CVR_OK, cert->UnRegister());
    EXPECT_TRUE(ListFolder(folder).empty());
    EXPECT_EQ(CRYPT_E_NOT_FOUND, cert->IsInStore());
    EXPECT_EQ(CVR_GENERAL_FAILURE, cert->UnRegister());  // nothing left to remove
  }
}

// Removal goes by the exact certificate, not by its key or container: the new serial changes the
// DER and so the file stem.
TEST(Certificate, UnRegisterLeavesAnotherCertificateOfTheSameKey) {
  ScopedStoreRoot root;
  CertSpec old;
  CertSpec renewed = old;
  renewed.serial = {0x42};
  const Bytes a = MakeCert(old), b = MakeCert(renewed);
  ASSERT_EQ(CVR_OK, Make(a)->Register(CV_CERT_PROVIDER_NAME, "\\\\@1\\C", 1));
  ASSERT_EQ(CVR_OK, Make(b)->Register(CV_CERT_PROVIDER_NAME, "\\\\@1\\C", 1));
  // This is a new object, so UnRegister finds the entry from the DER alone and needs nothing from
  // the earlier Register.
  EXPECT_EQ(CVR_OK, Make(a)->UnRegister());
  const std::string stem = Sha1Hex(b);
  EXPECT_EQ((std::vector<std::string>{stem + ".der", stem + ".properties"}),
            ListFolder(root.Store("CurrentUser", "MY")));
}

TEST(Certificate, RegisterFailures) {
  ScopedStoreRoot root;
  const Bytes der = MakeCert(CertSpec());
  EXPECT_EQ(CVR_INVALID_PARAMETER, Make(der)->Register(nullptr, "\\\\@1\\C", 1));
  EXPECT_EQ(CVR_INVALID_PARAMETER, Make(der)->Register(CV_CERT_PROVIDER_NAME, nullptr, 1));
  EXPECT_EQ(CVR_INVALID_PARAMETER, Make(Bytes(100, 0))->Register(CV_CERT_PROVIDER_NAME, "\\\\@1\\C", 1));
  // A longer input keeps its first 2048 bytes, which no longer decode.
  Bytes longer(2049, 0x11);
  // The header is a SEQUENCE of 0x07FD = 2045 content bytes, 2049 with its four header bytes. That
  // fits the whole input exactly, so cutting it to 2048 leaves the element one byte short.
  longer[0] = 0x30, longer[1] = 0x82, longer[2] = 0x07, longer[3] = 0xFD;
  EXPECT_EQ(CVR_CERT_INVALID, Make(longer)->Register(CV_CERT_PROVIDER_NAME, "\\\\@1\\C", 1));
  // This comes after the other Register checks because from here on even a good certificate cannot
  // be stored or deleted.
  cvplatform::SetSetting("CertStoreRoot", "");
  EXPECT_EQ(CVR_GENERAL_FAILURE, Make(der)->Register(CV_CERT_PROVIDER_NAME, "\\\\@1\\C", 1));
  EXPECT_EQ(CVR_GENERAL_FAILURE, DeleteCertFromStore(der.data(), static_cast<DWORD>(der.size()), 1, FALSE));
  BYTE version[4];
  DWORD cap = sizeof version;
  EXPECT_EQ(CVR_OK, Make(der)->GetAttribute(3, version, &cap, 0));  // fields need no store
  // The arguments are checked before the store is opened: the result is not the
  // CVR_GENERAL_FAILURE that the missing store gives above.
  EXPECT_EQ(CVR_INVALID_PARAMETER, DeleteCertFromStore(der.data(), 0, 1, FALSE));
  EXPECT_EQ(CVR_INVALID_PARAMETER, DeleteCertFromStore(nullptr, 10, 1, FALSE));
}

Bytes Attribute(ICertificate* cert, DWORD id, DWORD text, CVRV expect = CVR_OK, DWORD capacity = 4096) {
  // One byte more than the object is told of, so out[len] exists and still holds 0xEE even when
  // the value fills the whole capacity.
  std::vector<BYTE> out(capacity + 1, 0xEE);
  DWORD len = capacity;
  EXPECT_EQ(expect, cert->GetAttribute(id, out.data(), &len, text)) << "id " << id;
  if (expect != CVR_OK) return Bytes();
  EXPECT_EQ(0xEE, out[len]) << "id " << id;  // nothing behind the length
  return Bytes(out.begin(), out.begin() + len);
}

// Text attributes count their terminator, so "Issuer" is 7 bytes.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s) + 1); }

TEST(Certificate, EveryAttributeMatchesOpenSSL) {
  ScopedStoreRoot root;
  CertSpec params;
  params.issuerCN = "Issuer";
  params.keyUsage = "nonRepudiation,keyEncipherment";
  params.subjectKeyId = {0xAA, 0xBB, 0xCC};
  const Bytes der = MakeCert(params);
  X509* x = certfixtures::Parse(der);
  ASSERT_NE(nullptr, x);
  CertPtr cert = Make(der);

  EXPECT_EQ(Text("Test User"), Attribute(cert.get(), 1, 1));
  EXPECT_EQ(Text("Issuer"), Attribute(cert.get(), 2, 1));
  unsigned char* name = nullptr;
  int len = i2d_X509_NAME(X509_get_subject_name(x), &name);
  EXPECT_EQ(Bytes(name, name + len), Attribute(cert.get(), 1, 0));
  OPENSSL_free(name);
  // i2d_X509_NAME allocates only for a null pointer; left as it was, it would write into the freed
  // buffer.
  name = nullptr;
  len = i2d_X509_NAME(X509_get_issuer_name(x), &name);
  EXPECT_EQ(Bytes(name, name + len), Attribute(cert.get(), 2, 0));
  OPENSSL_free(name);
  // A little-endian DWORD; X.509 encodes version 3 as the number 2.
  EXPECT_EQ((Bytes{2, 0, 0, 0}), Attribute(cert.get(), 3, 0));
  EXPECT_EQ((Bytes{0x02, 0x03, 0x01, 0x02, 0x03}), Attribute(cert.get(), 4, 0));
  EXPECT_EQ((Bytes{0x05, 0x00}), Attribute(cert.get(), 5, 0));
  // Unix seconds become a FILETIME: shifted to its epoch by 11644473600 seconds, then counted in
  // units of 100 ns, which gives 133485408000000000, compared low byte first.
  const uint64_t notBefore = (1704067200ULL + 11644473600ULL) * 10000000ULL;
  Bytes expectTime(8);
  for (int i = 0; i < 8; ++i) expectTime[i] = static_cast<uint8_t>(notBefore >> (8 * i));
  EXPECT_EQ(expectTime, Attribute(cert.get(), 6, 0));
  EXPECT_EQ(8u, Attribute(cert.get(), 7, 0).size());
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
  // OpenSSL's data pointer starts behind the octet that counts unused bits, so the attribute must
  // leave that octet out too.
  EXPECT_EQ(Bytes(ASN1_STRING_get0_data(bits), ASN1_STRING_get0_data(bits) + ASN1_STRING_length(bits)),
            Attribute(cert.get(), 8, 0));
  // Key usage bits count from the top of the byte: nonRepudiation is bit 1 (0x40) and
  // keyEncipherment bit 2 (0x20).
  EXPECT_EQ((Bytes{0x60}), Attribute(cert.get(), 9, 0));
  // A length byte comes before the identifier itself.
  EXPECT_EQ((Bytes{0x03, 0xAA, 0xBB, 0xCC}), Attribute(cert.get(), 10, 0));
  X509_free(x);

  // Unknown ids write nothing; a null buffer is refused.
  BYTE guard = 0xEE;
  DWORD cap = 1;
  EXPECT_EQ(CVR_OK, cert->GetAttribute(11, &guard, &cap, 0));
  EXPECT_EQ(0xEE, guard);
  EXPECT_EQ(CVR_INVALID_PARAMETER, cert->GetAttribute(1, nullptr, &cap, 1));
  EXPECT_EQ(CVR_INVALID_PARAMETER, cert->GetAttribute(1, &guard, nullptr, 1));

  // Without key usage the byte is left alone; without a subject key identifier id 10 fails.
  CertPtr plain = Make(MakeCert(CertSpec()));
  // GetAttribute writes the length back through this variable, so the capacity is set anew.
  cap = 1;
  EXPECT_EQ(CVR_OK, plain->GetAttribute(9, &guard, &cap, 0));
  EXPECT_EQ(0xEE, guard);
  // A length of 0 with CVR_OK is how a caller learns that the extension is absent.
  EXPECT_EQ(0u, cap);
  Attribute(plain.get(), 10, 0, CVR_DATA_INVALID);
  // A certificate that does not decode gives the decoder's error.
  Attribute(Make(Bytes(64, 0x30)).get(), 3, 0, CRYPT_E_ASN1_CORRUPT);
}

TEST(Certificate, SerialsOfEveryLengthAreValidIntegers) {
  ScopedStoreRoot root;
  const struct {
    Bytes serial;
    Bytes head;  // the attribute's first bytes
    // Tag, length octets and content together: 300 content bytes need the length form 82 01 2C, so
    // 4 + 300 = 304.
    size_t length;
  } cases[] = {
      {{0x7F}, {0x02, 0x01, 0x7F}, 3},
      {{0x80, 0x01}, {0x02, 0x03, 0x00, 0x80, 0x01}, 5},  // the leading 00 content octet stays
      {Bytes(127, 0x11), {0x02, 0x7F, 0x11}, 129},
      {Bytes(128, 0x11), {0x02, 0x81, 0x80, 0x11}, 131},
      {Bytes(300, 0x22), {0x02, 0x82, 0x01, 0x2C, 0x22}, 304},
  };
  for (const auto& c : cases) {
    CertSpec params;
    params.serial = c.serial;
    const Bytes der = MakeCert(params);
    const Bytes attr = Attribute(Make(der).get(), 4, 0);
    // The size has to hold before the next line slices the first bytes off.
    ASSERT_EQ(c.length, attr.size()) << c.serial.size();
    EXPECT_EQ(c.head, Bytes(attr.begin(), attr.begin() + c.head.size()));
    // OpenSSL reads the attribute back as the certificate's serial.
    const unsigned char* p = attr.data();
    // d2i_ASN1_INTEGER moves the pointer it is given, hence the separate p.
    ASN1_INTEGER* i = d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(attr.size()));
    X509* x = certfixtures::Parse(der);
    ASSERT_NE(nullptr, i);
    EXPECT_EQ(0, ASN1_INTEGER_cmp(i, X509_get0_serialNumber(x)));
    ASN1_INTEGER_free(i);
    X509_free(x);
  }
}

// The buffers of the callers: 128-byte name texts, a 24-byte identifier, 512 bytes of key bits.
TEST(Certificate, AttributesThatDoNotFitAreRefusedWithTheirSize) {
  ScopedStoreRoot root;
  CertSpec params;
  params.subjectCN = std::string(200, 'N');
  params.issuerCN = std::string(127, 'I');
  params.subjectKeyId = Bytes(32, 0x5C);
  params.keyIndex = 2;  // RSA-4096: 526 bytes of key bits
  CertPtr cert = Make(MakeCert(params));
  const struct {
    DWORD id;
    DWORD text;
    DWORD capacity;
    // The full size of the value, which a caller can use to try again: 200 letters and a
    // terminator make 201, a length byte and 32 identifier bytes make 33.
    DWORD needed;
  } cases[] = {{1, 1, 128, 201}, {10, 0, 24, 33}, {8, 0, 512, 526}, {3, 0, 3, 4}, {6, 0, 7, 8}};
  for (const auto& c : cases) {
    // The fill shows a partial write: on refusal no byte of the buffer may change.
    std::vector<BYTE> out(c.capacity, 0xEE);
    DWORD len = c.capacity;
    EXPECT_EQ(CVR_BUFFER_TOO_SMALL, cert->GetAttribute(c.id, out.data(), &len, c.text)) << c.id;
    EXPECT_EQ(c.needed, len) << c.id;
    EXPECT_EQ(std::vector<BYTE>(c.capacity, 0xEE), out) << c.id;
  }
  EXPECT_EQ(Text(std::string(127, 'I').c_str()), Attribute(cert.get(), 2, 1, CVR_OK, 128));  // just fits
}

TEST(Certificate, ViewShowsTheCertificateOverItsParent) {
  const Bytes der = MakeCert(CertSpec());
  ViewRecord record;
  // The viewer is a process-wide hook, so the test sees the call without a dialog.
  CVSetCertificateViewer(RecordView, &record);
  HWND parent = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x777));
  EXPECT_EQ(CVR_OK, Make(der)->View(parent));
  EXPECT_EQ(1, record.calls);
  EXPECT_EQ(parent, record.parent);
  EXPECT_EQ(CRYPTUI_DISABLE_EDITPROPERTIES, record.flags);
  EXPECT_EQ(der, record.der);
  EXPECT_EQ(CVR_INVALID_PARAMETER, Make(der)->View(nullptr));
  EXPECT_EQ(CVR_INVALID_PARAMETER, Make(Bytes(10, 0))->View(parent));
  EXPECT_EQ(CRYPT_E_ASN1_CORRUPT, Make(Bytes(10, 0x30))->View(parent));
  EXPECT_EQ(CVR_INVALID_PARAMETER, ViewCertificate(parent, der.data(), 0));
  // None of the refused calls above reached the viewer.
  EXPECT_EQ(1, record.calls);
  // The hook holds the address of a local variable and must be taken out before the test returns.
  CVSetCertificateViewer(nullptr, nullptr);
}

TEST(Certificate, RootStoreAndWideCopies) {
  ScopedStoreRoot root;
  const Bytes der = MakeCert(CertSpec());
  const DWORD len = static_cast<DWORD>(der.size());
  const DWORD zero = 0;
  EXPECT_EQ(CVR_OK, AddCertToRootStore(der.data(), &len));
  // Adding the same certificate twice succeeds and leaves one file. There is no .properties file,
  // since no key is attached.
  EXPECT_EQ(CVR_OK, AddCertToRootStore(der.data(), &len));
  EXPECT_EQ((std::vector<std::string>{Sha1Hex(der) + ".der"}), ListFolder(root.Store("CurrentUser", "ROOT")));
  EXPECT_EQ(CVR_INVALID_PARAMETER, AddCertToRootStore(der.data(), &zero));
  EXPECT_EQ(CVR_INVALID_PARAMETER, AddCertToRootStore(nullptr, &len));
  const Bytes junk(20, 0x30);
  const DWORD junkLen = 20;
  // Bytes that do not decode give the general failure here, not the decoder's own error.
  EXPECT_EQ(CVR_GENERAL_FAILURE, AddCertToRootStore(junk.data(), &junkLen));

  // The two bytes C3 A9 are one UTF-8 character and must become the single wide character U+00E9.
  CoTaskWideString wide(AnsiToWideAlloc("\\\\@1\\Caf\xC3\xA9"));
  ASSERT_TRUE(wide);
  EXPECT_STREQ(L"\\\\@1\\Caf\u00e9", wide.get());
  EXPECT_EQ(nullptr, AnsiToWideAlloc(nullptr));
}

}  // namespace
