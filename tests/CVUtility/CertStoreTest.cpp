// The platform's certificate store: contexts compared with OpenSSL's parse of the same fixture, and
// the store folders inspected after each operation.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CVPlatform/Settings.h"
#include "CVPlatform/WinBase.h"
#include "CVPlatform/WinCrypt.h"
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

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Lets a unique_ptr own the parsed certificate, so that it is freed even when an ASSERT leaves the
// test early.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The caller owns the returned context and frees it with CertFreeCertificateContext; the result is
// null when the bytes are refused.
PCCERT_CONTEXT Context(const Bytes& der) {
  return CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size()));
}

Bytes BlobBytes(const CRYPT_INTEGER_BLOB& b) { return Bytes(b.pbData, b.pbData + b.cbData); }

// The provider is the narrow-string one, so the store name is a char string. The flags choose the
// location and may add open options.
HCERTSTORE OpenMy(DWORD flags = CERT_SYSTEM_STORE_CURRENT_USER) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, kEnc, 0, flags, "MY");
}

// The struct borrows the container pointer, so the string must outlive it. Fields not set here
// stay zero, which is why the stored file later shows "Flags = 0".
CRYPT_KEY_PROV_INFO ProvInfo(const wchar_t* container, DWORD keySpec) {
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = const_cast<wchar_t*>(container);
  info.pwszProvName = const_cast<wchar_t*>(L"Calvorin Base CSP V1.0");
  info.dwProvType = PROV_RSA_FULL;
  info.dwKeySpec = keySpec;
  return info;
}

// Checks the decoded context field by field against the fixture's inputs and OpenSSL's own
// encoding, then the helper calls that read names, key usage and octet strings from it.
TEST(CertContext, FieldsMatchOpenSSL) {
  CertSpec params;
  params.serial = {0x80, 0x11, 0x22};  // the high bit set: the content octets begin with 00
  params.keyUsage = "digitalSignature,keyEncipherment";
  params.subjectKeyId = {1, 2, 3, 4};
  params.issuerCN = "Issuer CA";
  const Bytes der = MakeCert(params);
  X509Ptr x(certfixtures::Parse(der));
  ASSERT_TRUE(x);

  Bytes withTrail = der;
  withTrail.insert(withTrail.end(), {0xDE, 0xAD});
  PCCERT_CONTEXT c = Context(withTrail);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(der, Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded));  // the trailing bytes are not its
  EXPECT_EQ(nullptr, c->hCertStore);
  const CERT_INFO* info = c->pCertInfo;
  EXPECT_EQ(2u, info->dwVersion);
  // The blob holds the integer with its lowest byte first: the content octets 00 80 11 22 come out
  // as 22 11 80 00, and the sign octet is kept.
  EXPECT_EQ((Bytes{0x22, 0x11, 0x80, 0x00}), BlobBytes(info->SerialNumber));
  EXPECT_STREQ("1.2.840.113549.1.1.11", info->SignatureAlgorithm.pszObjId);
  // The RSA signature algorithm carries an explicit NULL parameter, which is 05 00 in DER.
  EXPECT_EQ((Bytes{0x05, 0x00}), BlobBytes(info->SignatureAlgorithm.Parameters));
  unsigned char* name = nullptr;
  int len = i2d_X509_NAME(X509_get_subject_name(x.get()), &name);
  EXPECT_EQ(Bytes(name, name + len), BlobBytes(info->Subject));
  OPENSSL_free(name);
  // i2d_X509_NAME allocates a buffer only when the pointer is null; without this reset it would
  // write into the memory just freed.
  name = nullptr;
  len = i2d_X509_NAME(X509_get_issuer_name(x.get()), &name);
  EXPECT_EQ(Bytes(name, name + len), BlobBytes(info->Issuer));
  OPENSSL_free(name);
  // 2024-01-01T00:00:00Z and a year later, in 100 ns units since 1601.
  const uint64_t notBefore = (1704067200ULL + 11644473600ULL) * 10000000ULL;
  // The start is 13348540800 seconds after 1601, or 133485408000000000 units, and the default
  // validity adds 315360000000000.
  const uint64_t notAfter = notBefore + 365ULL * 86400ULL * 10000000ULL;
  // The time comes as two 32-bit halves; the high one is widened before the shift so that no bits
  // are lost.
  EXPECT_EQ(notBefore, (static_cast<uint64_t>(info->NotBefore.dwHighDateTime) << 32) | info->NotBefore.dwLowDateTime);
  EXPECT_EQ(notAfter, (static_cast<uint64_t>(info->NotAfter.dwHighDateTime) << 32) | info->NotAfter.dwLowDateTime);
  // OpenSSL's data leaves out the leading octet that counts unused bits, and the context's
  // PublicKey blob is expected to do the same.
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x.get());
  EXPECT_EQ(Bytes(ASN1_STRING_get0_data(bits), ASN1_STRING_get0_data(bits) + ASN1_STRING_length(bits)),
            Bytes(info->SubjectPublicKeyInfo.PublicKey.pbData,
                  info->SubjectPublicKeyInfo.PublicKey.pbData + info->SubjectPublicKeyInfo.PublicKey.cbData));
  EXPECT_STREQ("1.2.840.113549.1.1.1", info->SubjectPublicKeyInfo.Algorithm.pszObjId);
  ASSERT_EQ(2u, info->cExtension);
  EXPECT_NE(nullptr, CertFindExtension(szOID_KEY_USAGE, info->cExtension, info->rgExtension));
  // The result is used as a borrowed pointer into the context's extensions, so it must not be used
  // once the context is freed.
  CERT_EXTENSION* ski = CertFindExtension(szOID_SUBJECT_KEY_IDENTIFIER, info->cExtension, info->rgExtension);
  ASSERT_NE(nullptr, ski);
  // The extension value is itself a DER OCTET STRING: tag 04, length 04, then the four identifier
  // bytes.
  EXPECT_EQ((Bytes{0x04, 0x04, 1, 2, 3, 4}), BlobBytes(ski->Value));

  // The filler shows that both bytes are written. digitalSignature is bit 0 (0x80) and
  // keyEncipherment bit 2 (0x20), together 0xA0, and the unused second byte must be cleared to 0.
  BYTE usage[2] = {0xEE, 0xEE};
  EXPECT_TRUE(CertGetIntendedKeyUsage(kEnc, c->pCertInfo, usage, 2));
  EXPECT_EQ(0xA0, usage[0]);
  EXPECT_EQ(0x00, usage[1]);

  // The names as text: the first common name, cut to the buffer with its NUL.
  char text[64];
  // The count includes the NUL: nine characters of "Test User" and one more.
  EXPECT_EQ(10u, CertGetNameStringA(c, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), text, 64));
  EXPECT_STREQ("Test User", text);
  // A null buffer asks for the size needed: "Issuer CA" is nine characters and the NUL.
  EXPECT_EQ(10u, CertGetNameStringA(c, CERT_NAME_ATTR_TYPE, CERT_NAME_ISSUER_FLAG, const_cast<char*>(szOID_COMMON_NAME),
                                    nullptr, 0));
  // A buffer of five takes four characters and the NUL, and the return value is what was written,
  // not the full ten.
  EXPECT_EQ(5u, CertGetNameStringA(c, CERT_NAME_ATTR_TYPE, CERT_NAME_ISSUER_FLAG, const_cast<char*>(szOID_COMMON_NAME),
                                   text, 5));
  EXPECT_STREQ("Issu", text);
  // The fixture sets no organisation, so the result is an empty string, counted as 1 for its NUL.
  EXPECT_EQ(1u, CertGetNameStringA(c, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>("2.5.4.10"), text, 64));
  EXPECT_STREQ("", text);

  // The identifier through the decoder, with the caller-buffer protocol.
  DWORD size = 0;
  // A null output buffer asks for the size, which covers the blob struct and the four bytes it
  // points to.
  ASSERT_TRUE(CryptDecodeObject(kEnc, X509_OCTET_STRING, ski->Value.pbData, ski->Value.cbData, 0, nullptr, &size));
  EXPECT_EQ(sizeof(CRYPT_DATA_BLOB) + 4, size);
  std::vector<BYTE> decoded(size);
  // One byte too few must fail, yet still report the full size in the same variable.
  DWORD shortSize = size - 1;
  EXPECT_FALSE(
      CryptDecodeObject(kEnc, X509_OCTET_STRING, ski->Value.pbData, ski->Value.cbData, 0, decoded.data(), &shortSize));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
  EXPECT_EQ(size, shortSize);
  ASSERT_TRUE(
      CryptDecodeObject(kEnc, X509_OCTET_STRING, ski->Value.pbData, ski->Value.cbData, 0, decoded.data(), &size));
  CRYPT_DATA_BLOB blob;
  // The struct is copied out of the byte buffer, but its pbData refers to bytes stored behind it
  // there, so decoded has to stay alive for the comparison.
  std::memcpy(&blob, decoded.data(), sizeof blob);
  EXPECT_EQ((Bytes{1, 2, 3, 4}), Bytes(blob.pbData, blob.pbData + blob.cbData));
  // A well-formed INTEGER of value 1, refused because the decoder was asked for an OCTET STRING.
  const BYTE notOctets[] = {0x02, 0x01, 0x01};
  EXPECT_FALSE(CryptDecodeObject(kEnc, X509_OCTET_STRING, notOctets, 3, 0, nullptr, &size));
  EXPECT_EQ(CRYPT_E_ASN1_CORRUPT, GetLastError());
  // info and ski point into this context, so it is freed after their last use.
  CertFreeCertificateContext(c);
}

// Malformed input must give a null context and a specific error, and the related calls must cope
// with a context that has no extensions or was never created by the library.
TEST(CertContext, RefusesWhatIsNoCertificate) {
  const Bytes der = MakeCert(CertSpec());
  // The second case is valid DER, a SEQUENCE holding the INTEGER 1, but has no certificate
  // structure. Empty input counts as a bad argument rather than as corrupt data.
  const struct {
    Bytes in;
    DWORD error;
  } cases[] = {
      {Bytes(der.begin(), der.end() - 1), CRYPT_E_ASN1_CORRUPT},  // cut short
      {Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, CRYPT_E_ASN1_CORRUPT},
      {Bytes(16, 0), CRYPT_E_ASN1_CORRUPT},
      {Bytes(), E_INVALIDARG},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nullptr, CertCreateCertificateContext(kEnc, c.in.data(), static_cast<DWORD>(c.in.size())));
    // Read straight after the call, before anything else can change the last error.
    EXPECT_EQ(c.error, GetLastError());
  }
  // With no key usage extension the call returns FALSE and sets the last error to 0, which tells
  // an absent extension from a failure.
  CERT_INFO noUsage{};
  EXPECT_FALSE(CertGetIntendedKeyUsage(kEnc, &noUsage, nullptr, 0));
  EXPECT_EQ(0u, GetLastError());
  CERT_CONTEXT forged{};
  EXPECT_FALSE(CertFreeCertificateContext(&forged));  // not one of ours
}

TEST(CertStore, OpeningMakesNoFolderAndChecksNames) {
  ScopedStoreRoot root;
  HCERTSTORE s = CertOpenStore(sz_CERT_STORE_PROV_SYSTEM, kEnc, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  ASSERT_NE(nullptr, s);
  // Opening leaves the disk untouched; the first add below creates the folders.
  EXPECT_FALSE(std::filesystem::exists(root.Root()));
  PCCERT_CONTEXT c = Context(MakeCert(CertSpec()));
  ASSERT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(1u, ListFolder(root.Store("LocalMachine", "ROOT")).size());  // "Root" and "ROOT" are one store
  EXPECT_TRUE(CertCloseStore(s, 0));
  CertFreeCertificateContext(c);

  // In order: a name that leaves its location folder, an empty name, no location, a location value
  // that is refused, another provider, and an existing-only open of a store that has no folder.
  const struct {
    LPCSTR provider;
    DWORD flags;
    const char* name;
    DWORD error;
  } cases[] = {
      {CERT_STORE_PROV_SYSTEM_A, CERT_SYSTEM_STORE_CURRENT_USER, "../MY", ERROR_INVALID_PARAMETER},
      {CERT_STORE_PROV_SYSTEM_A, CERT_SYSTEM_STORE_CURRENT_USER, "", ERROR_INVALID_PARAMETER},
      {CERT_STORE_PROV_SYSTEM_A, 0, "MY", ERROR_INVALID_PARAMETER},
      {CERT_STORE_PROV_SYSTEM_A, 0x30000, "MY", ERROR_INVALID_PARAMETER},
      {reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(2)), CERT_SYSTEM_STORE_CURRENT_USER, "MY",
       ERROR_INVALID_PARAMETER},
      {CERT_STORE_PROV_SYSTEM_A, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, "CA",
       ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nullptr, CertOpenStore(c.provider, kEnc, 0, c.flags, c.name)) << c.name;
    EXPECT_EQ(c.error, GetLastError()) << c.name;
  }
  // Overrides the value set by root, which shows that the setting is looked up when a store is
  // opened. The destructor of root clears the setting and still removes its own folder.
  cvplatform::SetSetting("CertStoreRoot", "");
  EXPECT_EQ(nullptr, OpenMy());
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
}

// Follows one certificate through the store folder: add, add again, replace, set a property, close
// and delete, checking the files after the steps that matter.
TEST(CertStore, AddKeepsOneFileWithItsProperties) {
  ScopedStoreRoot root;
  const std::string my = root.Store("CurrentUser", "MY");
  const Bytes der = MakeCert(CertSpec());
  const std::string stem = Sha1Hex(der);
  HCERTSTORE s = OpenMy();
  ASSERT_NE(nullptr, s);

  // What a writer killed before its rename left behind.
  std::filesystem::create_directories(my);
  // The leftover name starts with the certificate's own file name, which ties it to the add below
  // that has to clear it away.
  const std::string stale = my + "/" + stem + ".der.tmp99999.99999";
  { std::ofstream(stale) << "partial"; }
  PCCERT_CONTEXT c = Context(der);
  // In memory the container name is \\@1\KEY, and the properties file is expected to show its
  // backslashes unescaped.
  CRYPT_KEY_PROV_INFO info = ProvInfo(L"\\\\@1\\KEY", AT_KEYEXCHANGE);
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  // A context made from bytes keeps its property to itself.
  EXPECT_EQ((std::vector<std::string>{stem + ".der.tmp99999.99999"}), ListFolder(my));
  PCCERT_CONTEXT stored = nullptr;
  ASSERT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_USE_EXISTING, &stored));
  // ListFolder sorts, so ".der" comes before ".properties". The leftover is gone and no new
  // temporary file remains.
  EXPECT_EQ((std::vector<std::string>{stem + ".der", stem + ".properties"}), ListFolder(my));
  EXPECT_EQ(der, certfixtures::ReadBytes(my + "/" + stem + ".der"));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ("# Key-provider information of " + stem +
                ".der\nContainerName = \\\\@1\\KEY\nProviderName = Calvorin Base CSP V1.0\nProviderType = 1\n"
                "Flags = 0\nKeySpec = 1\n",
            certfixtures::ReadText(my + "/" + stem + ".properties"));
  struct stat st;
  ASSERT_EQ(0, stat((my + "/" + stem + ".der").c_str(), &st));
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(0644u, st.st_mode & 0777);
  ASSERT_NE(nullptr, stored);
  // The returned context belongs to the store, whereas one made from bytes has a null hCertStore.
  EXPECT_EQ(s, stored->hCertStore);

  // Again: one copy; the new KeySpec replaces the old one. ADD_NEW refuses the same certificate.
  info.dwKeySpec = AT_SIGNATURE;
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  ASSERT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_USE_EXISTING, nullptr));
  // Still one certificate file and one properties file, since the same bytes give the same SHA-1
  // name.
  EXPECT_EQ(2u, ListFolder(my).size());
  EXPECT_NE(std::string::npos, certfixtures::ReadText(my + "/" + stem + ".properties").find("KeySpec = 2\n"));
  EXPECT_FALSE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(CRYPT_E_EXISTS, GetLastError());

  // The stored context reads the property back from the store; REPLACE without one removes it.
  PCCERT_CONTEXT found = CertEnumCertificatesInStore(s, nullptr);
  ASSERT_NE(nullptr, found);
  DWORD size = 0;
  // The same protocol as in decoding: ask for the size, then pass a buffer of at least that many
  // bytes.
  ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  std::vector<BYTE> buffer(size);
  DWORD shortSize = size - 1;
  EXPECT_FALSE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &shortSize));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
  ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
  // The strings are read through pointers in this struct, so buffer must outlive back.
  const CRYPT_KEY_PROV_INFO* back = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  EXPECT_STREQ(L"\\\\@1\\KEY", back->pwszContainerName);
  EXPECT_STREQ(L"Calvorin Base CSP V1.0", back->pwszProvName);
  EXPECT_EQ(static_cast<DWORD>(PROV_RSA_FULL), back->dwProvType);
  EXPECT_EQ(static_cast<DWORD>(AT_SIGNATURE), back->dwKeySpec);
  CertFreeCertificateContext(found);
  // The same certificate bytes in a new context that carries no property.
  PCCERT_CONTEXT plain = Context(der);
  ASSERT_TRUE(CertAddCertificateContextToStore(s, plain, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  EXPECT_EQ((std::vector<std::string>{stem + ".der"}), ListFolder(my));
  found = CertEnumCertificatesInStore(s, nullptr);
  EXPECT_FALSE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  EXPECT_EQ(CRYPT_E_NOT_FOUND, GetLastError());

  // A property set on a stored context is written at once.
  ASSERT_TRUE(CertSetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  // The properties file is back without another add.
  EXPECT_EQ(2u, ListFolder(my).size());
  CertFreeCertificateContext(found);
  CertFreeCertificateContext(plain);
  CertFreeCertificateContext(stored);
  CertFreeCertificateContext(c);
  // Contexts keep a closed store alive; the store ends with the last of them.
  found = CertEnumCertificatesInStore(s, nullptr);
  EXPECT_TRUE(CertCloseStore(s, 0));
  // The second close fails even though found still keeps the store in memory.
  EXPECT_FALSE(CertCloseStore(s, 0));  // closed once is closed
  // Deleting works through the context after the close and removes the properties file as well. It
  // also gives up the context, so found is not freed separately.
  EXPECT_TRUE(CertDeleteCertificateFromStore(found));
  EXPECT_TRUE(ListFolder(my).empty());
}

TEST(CertStore, PropertyTextSurvivesLineBreaksAndNonAscii) {
  ScopedStoreRoot root;
  HCERTSTORE s = OpenMy();
  PCCERT_CONTEXT c = Context(MakeCert(CertSpec()));
  // Written raw, the line break would start a second KeySpec line with the value 9, and an
  // unescaped %41 could be read back as "A". The last two characters need two and three bytes in
  // UTF-8.
  CRYPT_KEY_PROV_INFO info = ProvInfo(L"a\nKeySpec = 9\r%41\u00e9\u4e2d", AT_KEYEXCHANGE);
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  ASSERT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_NEW, nullptr));
  PCCERT_CONTEXT found = CertEnumCertificatesInStore(s, nullptr);
  ASSERT_NE(nullptr, found);
  DWORD size = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  std::vector<BYTE> buffer(size);
  ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
  const CRYPT_KEY_PROV_INFO* back = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  EXPECT_STREQ(info.pwszContainerName, back->pwszContainerName);
  // The key spec is still the one that was set, not the 9 inside the container name.
  EXPECT_EQ(static_cast<DWORD>(AT_KEYEXCHANGE), back->dwKeySpec);
  CertFreeCertificateContext(found);
  CertFreeCertificateContext(c);
  CertCloseStore(s, 0);
}

// A properties file is read back as UTF-8 in its one well-formed spelling: overlong forms,
// surrogates and code points past U+10FFFF read as U+FFFD byte by byte, so that writing back what
// was read stores the same value.
TEST(CertStore, PropertyTextOfIllFormedUtf8ReadsAsReplacements) {
  ScopedStoreRoot root;
  const Bytes der = MakeCert(CertSpec());
  // The same certificate serves every case, so this one path is rewritten each time.
  const std::string path = root.Store("CurrentUser", "MY") + "/" + Sha1Hex(der) + ".properties";
  // Each ill-formed byte becomes one U+FFFD: C0 AF C1 9C gives four. The surrogate case splits its
  // literal so that the "b" is not taken as part of the hex escape. The last case holds U+00E9,
  // U+D7FF just below the surrogates, and U+10FFFF, the highest code point.
  const struct {
    const char* utf8;
    const wchar_t* read;
  } cases[] = {
      {"a\xC0\xAF\xC1\x9C", L"a\uFFFD\uFFFD\uFFFD\uFFFD"},                              // overlong '/' and '\\'
      {"\xE0\x80\xAF\xF0\x80\x80\xAF", L"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},  // longer overlong forms
      {"\xED\xA0\x80"
       "b",
       L"\uFFFD\uFFFD\uFFFDb"},                                             // a surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},                    // past U+10FFFF
      {"\xC3\xA9\xED\x9F\xBF\xF4\x8F\xBF\xBF", L"\u00E9\uD7FF\U0010FFFF"},  // well-formed, at the edges
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    HCERTSTORE s = OpenMy();
    PCCERT_CONTEXT added = Context(der);
    CRYPT_KEY_PROV_INFO info = ProvInfo(L"x", AT_KEYEXCHANGE);
    ASSERT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    // Replacing resets the certificate and its properties after the previous case, before the file
    // is overwritten by hand.
    ASSERT_TRUE(CertAddCertificateContextToStore(s, added, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertFreeCertificateContext(added);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the store reads it.
    std::ofstream(path, std::ios::trunc) << "ContainerName = " << c.utf8
                                         << "\nProviderName = p\nProviderType = 1\nFlags = 0\nKeySpec = 1\n";
    std::wstring first;
    // The first pass reads the hand-written file and stores the value it got; the second must read
    // that same value from what the store wrote.
    for (int pass = 0; pass < 2; ++pass) {  // as the file holds it, then as written back
      PCCERT_CONTEXT found = CertEnumCertificatesInStore(s, nullptr);
      ASSERT_NE(nullptr, found);
      DWORD size = 0;
      ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
      std::vector<BYTE> buffer(size);
      ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
      CRYPT_KEY_PROV_INFO back;
      std::memcpy(&back, buffer.data(), sizeof back);
      EXPECT_EQ(std::wstring(c.read), back.pwszContainerName);
      if (pass == 0) {
        // back still points into buffer, which is alive here, so the strings can be passed on
        // without copying.
        EXPECT_TRUE(CertSetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, 0, &back));
      }
      CertFreeCertificateContext(found);
    }
    CertCloseStore(s, 0);
  }
}

// Looks certificates up by key and by hash in a folder that also holds unrelated files, then
// deletes one of two that share a key.
TEST(CertStore, FindByPublicKeyAndDelete) {
  ScopedStoreRoot root;
  const std::string my = root.Store("CurrentUser", "MY");
  CertSpec first;
  CertSpec renewal = first;
  // The same key and names with another serial give different bytes, and so a second file with the
  // same public key.
  renewal.serial = {0x09};
  CertSpec otherKey;
  otherKey.keyIndex = 1;
  const Bytes a = MakeCert(first), b = MakeCert(renewal), other = MakeCert(otherKey);
  HCERTSTORE s = OpenMy();
  for (const Bytes* der : {&a, &b, &other}) {
    PCCERT_CONTEXT c = Context(*der);
    ASSERT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_USE_EXISTING, nullptr));
    // The store has its own copy by now, so the source context can go.
    CertFreeCertificateContext(c);
  }
  // Files that are not certificates of the store are passed over: a link, a stray name, garbage.
  ASSERT_EQ(0, symlink((my + "/" + Sha1Hex(a) + ".der").c_str(), (my + "/" + std::string(40, 'A') + ".der").c_str()));
  {
    // Forty letters have the length and characters of a SHA-1 file name, so the name alone does
    // not rule this file out.
    std::FILE* f = std::fopen((my + "/" + std::string(40, 'B') + ".der").c_str(), "wb");
    std::fputs("garbage", f);
    std::fclose(f);
  }
  int all = 0;
  // Each call frees the context passed in and returns the next. The loop ends on null, so nothing
  // is left to free.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr); c; c = CertEnumCertificatesInStore(s, c)) ++all;
  EXPECT_EQ(3, all);
  // Running out of certificates is reported as not found, so this has to be read before another
  // call.
  EXPECT_EQ(CRYPT_E_NOT_FOUND, GetLastError());

  PCCERT_CONTEXT key = Context(a);
  std::vector<Bytes> sameKey;
  // As with enumeration, the previous match is handed back and freed by the next search. The loop
  // body therefore copies the bytes before going on.
  for (PCCERT_CONTEXT c = nullptr;
       (c = CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_PUBLIC_KEY, &key->pCertInfo->SubjectPublicKeyInfo, c));)
    sameKey.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  EXPECT_EQ(2u, sameKey.size());
  EXPECT_NE(sameKey.end(), std::find(sameKey.begin(), sameKey.end(), a));
  EXPECT_NE(sameKey.end(), std::find(sameKey.begin(), sameKey.end(), b));

  // Twenty bytes, the length of a SHA-1 digest.
  BYTE hash[20];
  DWORD hashLen = sizeof hash;
  ASSERT_TRUE(CertGetCertificateContextProperty(key, CERT_SHA1_HASH_PROP_ID, hash, &hashLen));
  // The blob only points at hash, which must stay in scope during the search.
  CRYPT_HASH_BLOB hashBlob{20, hash};
  PCCERT_CONTEXT byHash = CertFindCertificateInStore(s, kEnc, 0, CERT_FIND_SHA1_HASH, &hashBlob, nullptr);
  ASSERT_NE(nullptr, byHash);
  EXPECT_EQ(a, Bytes(byHash->pbCertEncoded, byHash->pbCertEncoded + byHash->cbCertEncoded));
  // Deletes just this certificate: the renewal with the same key stays, as checked below. The call
  // also releases byHash.
  EXPECT_TRUE(CertDeleteCertificateFromStore(byHash));
  EXPECT_FALSE(std::filesystem::exists(my + "/" + Sha1Hex(a) + ".der"));
  EXPECT_TRUE(std::filesystem::exists(my + "/" + Sha1Hex(b) + ".der"));
  // key was made from bytes and has no store to be deleted from. The call gives up the context
  // even when it fails, so there is no free after it.
  EXPECT_FALSE(CertDeleteCertificateFromStore(key));  // not from a store
  EXPECT_EQ(E_INVALIDARG, GetLastError());
  CertCloseStore(s, 0);
}

TEST(CertView, HandsTheTextToTheRegisteredViewer) {
  const Bytes der = MakeCert(CertSpec());
  PCCERT_CONTEXT c = Context(der);
  CRYPTUI_VIEWCERTIFICATE_STRUCTA view{};
  view.dwSize = sizeof view;
  // An arbitrary value, compared for identity and not used as a real window.
  view.hwndParent = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234));
  view.dwFlags = CRYPTUI_DISABLE_EDITPROPERTIES;
  view.pCertContext = c;
  // No viewer is registered yet, so the call has to fail; one left behind by an earlier test would
  // break this check.
  EXPECT_FALSE(CryptUIDlgViewCertificateA(&view, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());

  ViewRecord record;
  CVSetCertificateViewer(RecordView, &record);
  EXPECT_TRUE(CryptUIDlgViewCertificateA(&view, nullptr));
  EXPECT_EQ(1, record.calls);
  EXPECT_EQ(view.hwndParent, record.parent);
  EXPECT_EQ(CRYPTUI_DISABLE_EDITPROPERTIES, record.flags);
  EXPECT_EQ(der, record.der);
  EXPECT_NE(std::string::npos, record.text.find("Subject: CN = Test User"));
  EXPECT_NE(std::string::npos, record.text.find("Serial Number"));
  // A size that does not match the struct is refused before the viewer is reached, so the call
  // count below stays at 1.
  view.dwSize = 72;
  EXPECT_FALSE(CryptUIDlgViewCertificateA(&view, nullptr));
  EXPECT_EQ(E_INVALIDARG, GetLastError());
  EXPECT_EQ(1, record.calls);
  // record is a local variable, so the viewer holding its address is removed before the test ends.
  CVSetCertificateViewer(nullptr, nullptr);
  CertFreeCertificateContext(c);
}

// Never registered; it serves as a function address different from RecordView.
BOOL OtherView(void*, HWND, DWORD, const BYTE*, DWORD, const char*) { return TRUE; }

// A viewer is taken back only by its own: another one registered since stays.
TEST(CertView, RemovingAViewerLeavesAnother) {
  PCCERT_CONTEXT c = Context(MakeCert(CertSpec()));
  CRYPTUI_VIEWCERTIFICATE_STRUCTA view{};
  view.dwSize = sizeof view;
  view.pCertContext = c;
  ViewRecord record;
  CVSetCertificateViewer(RecordView, &record);
  // Names a viewer that is not the registered one, so it must change nothing, and the next call
  // still reaches RecordView.
  CVRemoveCertificateViewer(OtherView);
  EXPECT_TRUE(CryptUIDlgViewCertificateA(&view, nullptr));
  EXPECT_EQ(1, record.calls);
  // This one matches, so viewing fails afterwards as if none had been registered. It also drops
  // the pointer to the local record.
  CVRemoveCertificateViewer(RecordView);
  EXPECT_FALSE(CryptUIDlgViewCertificateA(&view, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
  EXPECT_EQ(1, record.calls);
  CertFreeCertificateContext(c);
}

}  // namespace
