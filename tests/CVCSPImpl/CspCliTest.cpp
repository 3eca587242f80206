// The front end's own behaviour, without a token: help on every command, usage and file errors
// with their exit statuses, and the PEM it writes for a PUBLICKEYBLOB, read back by OpenSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "CVCSPImpl/ModuleTestSupport.h"
#include "PublicKeyPem.h"
#include "support/TestEnvironment.h"

namespace {

using Bytes = std::vector<BYTE>;

// Drives the command line tool as a child process and judges it by exit status and printed text,
// then tests PublicKeyBlobToPem by direct calls. Cli runs one command and packs the result into a
// CliResult, which the help and refusal tests check. The PEM tests build their blobs in memory:
// BlobOf serialises a freshly generated key, while the malformed cases each spoil a copy of one
// accepted blob. The tests share no variables; the refusal cases depend on files written to the
// run folder just before.
struct CliResult {
  std::string out;
  // Stays -1 when the output has no exit marker, a value no shell status can take.
  int status = -1;
};

// The words reach the shell unescaped, so callers put quotes around paths themselves.
CliResult Cli(const std::string& words) {
  CliResult r;
  r.out = moduletest::RunCommand("'" + moduletest::BinDir() + "cspcli' " + words + " 2>&1; echo \"exit=$?\"");
  // Searching from the end finds the shell's own marker even if the tool printed the same text
  // earlier.
  const size_t at = r.out.rfind("exit=");
  if (at != std::string::npos) {
    // Skips the five characters of "exit="; atoi then stops at the newline, so "exit=2" gives 2.
    r.status = std::atoi(r.out.c_str() + at + 5);
    r.out.erase(at);
  }
  return r;
}

TEST(CspCliCommands, EveryCommandHasHelp) {
  const char* const kCommands[] = {"list",    "create",  "delete", "genkey", "sign",     "verify",    "pubkey",
                                   "encrypt", "decrypt", "random", "algs",   "register", "unregister"};
  const CliResult overview = Cli("--help");
  EXPECT_EQ(0, overview.status);
  for (const char* szCommand : kCommands) {
    SCOPED_TRACE(szCommand);
    // The spaces on both sides make it a whole word: "unregister" in the list cannot pass for
    // "register".
    EXPECT_NE(std::string::npos, overview.out.find(std::string("  ") + szCommand + " ")) << overview.out;
    const CliResult r = Cli(std::string(szCommand) + " --help");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(0u, r.out.find(std::string("usage: cspcli [--module PATH] ") + szCommand)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Exit status:")) << r.out;
  }
  EXPECT_NE(std::string::npos, Cli("sign --help").out.find("\\\\@SLOT\\NAME")) << "the container forms";
}

// Refusals of the front end itself, before any token is asked.
TEST(CspCliCommands, UsageAndFileErrorsHaveTheirExitStatus) {
  const std::string folder = testsupport::RunFolder();
  std::ofstream(folder + "/cli-garbage") << "not sealed";
  std::ofstream(folder + "/cli-message") << "a message";
  // One byte over the 4096 that the expected message names.
  std::ofstream(folder + "/cli-long-sig") << std::string(4097, 's');
  // Both status and message are compared, since many rows share status 2 and only the text tells
  // which check refused.
  struct Case {
    std::string words;
    int status;
    const char* szMessage;
  } cases[] = {
      {"frobnicate", 2, "unknown command frobnicate"},
      {"sign box", 2, "--in FILE is needed"},
      {"sign box --in", 2, "--in needs a value"},
      {"sign box --in x --out y --hash sha512", 2, "--hash is md5, sha1 or sha256"},
      {"verify box --in x --sig y --colour red", 2, "unknown option --colour"},
      {"genkey box --bits 4096", 2, "--bits is 1024 or 2048"},
      {"genkey box --type session", 2, "--type is signature or exchange"},
      {"genkey", 2, "a container name is needed"},
      {"random 12x", 2, "usage: cspcli random N"},
      {"random 65537", 2, "usage: cspcli random N"},
      {"sign box --in '" + folder + "/cli-missing' --out y", 3, "cannot read"},
      {"decrypt box --in '" + folder + "/cli-garbage' --out y", 1, "is not a file that encrypt wrote"},
      {"encrypt box --in '" + folder + "' --out y", 3, "Is a directory"},
      {"verify box --in '" + folder + "/cli-message' --sig '" + folder + "/cli-long-sig'", 3,
       "is larger than 4096 bytes"},
      {"create box other", 2, "unexpected word other"},
      {"algs now", 2, "unexpected word now"},
      {"acquire --help", 0, "steps, run in order on one context"},
      {"provparam -h", 0, "Exit status: 0 every step succeeded"},
  };
  for (const Case& c : cases) {
    const CliResult r = Cli(c.words);
    EXPECT_EQ(c.status, r.status) << c.words << "\n" << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.szMessage)) << c.words << "\n" << r.out;
  }
}

// A PUBLICKEYBLOB of an OpenSSL key: header, RSAPUBKEY, modulus little-endian.
Bytes BlobOf(EVP_PKEY* pkey, DWORD bits) {
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
  // 8 bytes of BLOBHEADER, 12 of RSAPUBKEY, then the modulus: 148 bytes for 1024 bits, 276 for
  // 2048.
  Bytes blob(20 + bits / 8);
  BLOBHEADER header{PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RSA_SIGN};
  RSAPUBKEY rsa{RSA1_MAGIC, bits, static_cast<DWORD>(BN_get_word(e))};
  std::memcpy(blob.data(), &header, 8);
  std::memcpy(blob.data() + 8, &rsa, 12);
  // Writes exactly bits / 8 bytes, least significant first, padding with zeros at the end if the
  // number is shorter.
  BN_bn2lebinpad(n, blob.data() + 20, static_cast<int>(bits / 8));
  // EVP_PKEY_get_bn_param allocated both numbers because the pointers were null, so they are freed
  // here.
  BN_free(n);
  BN_free(e);
  return blob;
}

TEST(CspCliPem, OpenSSLReadsThePublicKey) {
  for (unsigned bits : {1024u, 2048u}) {
    // The exponents differ in encoded length: 3 takes one byte, 65537 (01 00 01) takes three.
    for (unsigned exponent : {3u, 65537u}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, e " + std::to_string(exponent));
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
      BIGNUM* e = BN_new();
      BN_set_word(e, exponent);
      EVP_PKEY* pkey = nullptr;
      ASSERT_EQ(1, EVP_PKEY_keygen_init(ctx));
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits));
      // The set1 call leaves e with the caller, hence the BN_free below.
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e);
      ASSERT_EQ(1, EVP_PKEY_generate(ctx, &pkey));
      const Bytes blob = BlobOf(pkey, bits);
      std::string pem;
      ASSERT_TRUE(PublicKeyBlobToPem(blob.data(), static_cast<DWORD>(blob.size()), &pem));
      // The BIO reads pem's memory in place, so pem must stay unchanged until BIO_free.
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      EVP_PKEY* read = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
      ASSERT_NE(nullptr, read) << pem;
      // Compared with 1 because EVP_PKEY_eq reports errors as negative values, which would count
      // as true.
      EXPECT_EQ(1, EVP_PKEY_eq(read, pkey));
      EVP_PKEY_free(read);
      BIO_free(bio);
      EVP_PKEY_free(pkey);
      BN_free(e);
      EVP_PKEY_CTX_free(ctx);
    }
  }
}

TEST(CspCliPem, MalformedBlobsAreRefused) {
  Bytes good(20 + 128, 0x5A);
  BLOBHEADER header{PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RSA_KEYX};
  RSAPUBKEY rsa{RSA1_MAGIC, 1024, 65537};
  std::memcpy(good.data(), &header, 8);
  std::memcpy(good.data() + 8, &rsa, 12);
  std::string pem;
  // The unspoiled blob must be accepted first, otherwise the refusals below would prove nothing.
  ASSERT_TRUE(PublicKeyBlobToPem(good.data(), static_cast<DWORD>(good.size()), &pem));
  struct Case {
    const char* szWhat;
    size_t offset;  // a byte changed, or SIZE_MAX for none
    BYTE value;
    // The length told to the converter, which may differ from the size of the vector.
    size_t length;
  } cases[] = {
      {"shorter than its header", SIZE_MAX, 0, 19},
      {"one byte of modulus missing", SIZE_MAX, 0, good.size() - 1},
      {"one byte too many", SIZE_MAX, 0, good.size() + 1},
      {"private-key blob type", 0, PRIVATEKEYBLOB, good.size()},
      {"magic RSA2", 11, '2', good.size()},
      {"bit length not whole bytes", 12, 0x01, good.size()},
  };
  for (const Case& c : cases) {
    Bytes blob = good;
    // Only ever grows the buffer: for 149 a zero byte is added, so the stated length never runs
    // past the memory; for 19 or 147 the buffer stays at 148.
    blob.resize(std::max(blob.size(), c.length));
    // Offset 11 is the last character of the magic, and offset 12 the low byte of the bit length,
    // turning 1024 (0x400) into 1025.
    if (c.offset != SIZE_MAX) blob[c.offset] = c.value;
    EXPECT_FALSE(PublicKeyBlobToPem(blob.data(), static_cast<DWORD>(c.length), &pem)) << c.szWhat;
  }
  Bytes noExponent = good;
  // The exponent lies at offset 16, after header, magic and bit length. 65537 has two non-zero
  // bytes, so the one-byte changes of the table could not make it zero.
  std::memset(noExponent.data() + 16, 0, 4);
  EXPECT_FALSE(PublicKeyBlobToPem(noExponent.data(), static_cast<DWORD>(noExponent.size()), &pem));
}

}  // namespace
