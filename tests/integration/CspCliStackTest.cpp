// The front end as a person runs it, over the real stack: cspcli executed as its own process, the
// module and the user-interface library beside it in its folder, the PIN answered by the dialog's
// answer script, two simulated tokens behind a private pcscd. The key pairs come from another
// process on this program's token layer (the entry-point suite's key maker); OpenSSL checks the
// signatures cspcli writes and reads the public keys it exports.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CVCSPImpl/ModuleTestSupport.h"
#include "integration/StackSuite.h"
#include "support/Hex.h"
#include "support/RsaOracle.h"
#include "support/TestEnvironment.h"

namespace {

using testsupport::Unhex;
using Bytes = std::vector<uint8_t>;

// The key maker's containers and PIN (tests/integration/CspEntryStackTest.cpp): on token 0
// "csp-keys" with a 1024-bit exchange pair and a 2048-bit signature pair, on token 1 "csp-other".
constexpr char kKeys[] = "csp-keys";
constexpr char kUserPIN[] = "87654321";

struct CliResult {
  std::string out;
  int status = -1;
};

std::string Quote(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string Path(const std::string& name) { return testsupport::RunFolder() + "/cli-" + name; }

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool OpenSSLVerifies(EVP_PKEY* pkey, const EVP_MD* md, const std::string& msg, const Bytes& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      pkey && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const uint8_t*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

class CspCliStack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    harness = new integration::PcscHarness();
    std::vector<integration::SimulatedCard> cards(2);
    const std::string personalise = std::string("12345678:") + kUserPIN;
    cards[0].args = {"--serial", "1122334455667788", "--label", "Cli0", "--personalise", personalise};
    cards[1].args = {"--serial", "8877665544332211", "--label", "Cli1", "--personalise", personalise};
    if (!harness->Start(cards, &skipReason)) return;
    started = true;
    const std::string out = Path("pub.txt");
    if (MakeKeys(out) != 0) {
      skipReason = "the key maker failed";
      return;
    }
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    exchangePub = Unhex(line);
    std::getline(in, line);
    signaturePub = Unhex(line);
    keysMade = !exchangePub.empty() && !signaturePub.empty();
  }
  static void TearDownTestSuite() {
    if (started)
      for (size_t i = 0; i < harness->CardCount(); ++i) integration::ForgetSlot(harness->ReaderName(i));
    delete harness;
    harness = nullptr;
  }
  void SetUp() override {
    if (!started) PCSC_HARNESS_NOT_STARTED(skipReason);
    ASSERT_TRUE(keysMade) << skipReason;
  }

  // The entry-point suite's key maker, run as a process of its own.
  static int MakeKeys(const std::string& out) {
    return testsupport::RunChildTest("CspEntryKeyMaker.DISABLED_MakeKeys",
                                     {{"CSPENTRY_OUT", out},
                                      {"CSPENTRY_READER0", harness->ReaderName(0)},
                                      {"CSPENTRY_READER1", harness->ReaderName(1)}});
  }

  // cspcli with the words, its standard output and error together, and its exit status. The PIN
  // dialog answers from a script of the given lines (none: no script).
  static CliResult Cli(const std::vector<std::string>& words, const std::string& script = "") {
    std::string command;
    if (!script.empty()) {
      const std::string path = Path("answers");
      WriteFile(path, script);
      chmod(path.c_str(), 0600);
      std::remove((path + ".shown").c_str());
      command = "CSPP11_SAFEUI_SCRIPT=" + Quote(path) + " ";
    }
    command += Quote(moduletest::BinDir() + "cspcli");
    for (const std::string& w : words) command += " " + Quote(w);
    CliResult r;
    r.out = moduletest::RunCommand(command + " 2>&1; echo \"exit=$?\"");
    const size_t at = r.out.rfind("exit=");
    if (at != std::string::npos) {
      r.status = std::atoi(r.out.c_str() + at + 5);
      r.out.erase(at);
    }
    return r;
  }
  static std::string ReaderForm(size_t card, const std::string& name) {
    return "\\\\.\\" + harness->ReaderName(card) + "\\" + name;
  }

  static integration::PcscHarness* harness;
  static std::string skipReason;
  static bool started, keysMade;
  static Bytes exchangePub, signaturePub;
};

integration::PcscHarness* CspCliStack::harness = nullptr;
std::string CspCliStack::skipReason;
bool CspCliStack::started = false;
bool CspCliStack::keysMade = false;
Bytes CspCliStack::exchangePub;
Bytes CspCliStack::signaturePub;

// list, create and delete in the plain and the reader form; the provider's refusals named.
TEST_F(CspCliStack, ListCreateAndDeleteContainers) {
  CliResult r = Cli({"list"});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(harness->ReaderName(0))) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(harness->ReaderName(1))) << r.out;

  r = Cli({"list", harness->ReaderName(0)});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(std::string(kKeys) + " ")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("exchange key (1024 bits), signature key (2048 bits)")) << r.out;

  // A new container on token 0 (which has a default container, so that its list can be read)
  // through the reader form: listed there, not on token 1.
  const std::string onZero = ReaderForm(0, "cli-made");
  r = Cli({"create", onZero});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("created container")) << r.out;
  r = Cli({"create", onZero});
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("CPAcquireContext failed: 0x8009000F NTE_EXISTS")) << r.out;
  r = Cli({"list", harness->ReaderName(0)});
  EXPECT_NE(std::string::npos, r.out.find("cli-made ")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("(no key pair)")) << r.out;
  r = Cli({"list", harness->ReaderName(1)});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("cli-made")) << r.out;

  // The plain name, silently: the first token that holds it.
  r = Cli({"delete", "cli-made", "--silent"});
  EXPECT_EQ(0, r.status) << r.out;
  r = Cli({"delete", "cli-made", "--silent"});
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("0x80090016 NTE_BAD_KEYSET")) << r.out;
  r = Cli({"list", "no such reader"});
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("no reader \"no such reader\"")) << r.out;
  r = Cli({"random", "4", "--container", "\\\\.\\no such reader\\x"});
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("CPAcquireContext failed: 0x8009000E NTE_NO_MEMORY")) << r.out;
}

// The slot form reaches the one slot that holds the container; a plain name without --silent on
// two tokens asks the token-choice dialog, whose cancel the front end names.
TEST_F(CspCliStack, SlotFormAndTokenChoice) {
  int opened = 0;
  for (int slot = 1; slot <= 12; ++slot) {
    const CliResult r = Cli({"random", "4", "--container", "\\\\@" + std::to_string(slot) + "\\" + kKeys});
    if (r.status == 0) {
      ++opened;
      continue;
    }
    EXPECT_TRUE(r.out.find("0x8009000E NTE_NO_MEMORY") != std::string::npos ||
                r.out.find("0x80100030 SCARD_E_NO_KEY_CONTAINER") != std::string::npos)
        << slot << ": " << r.out;
  }
  EXPECT_EQ(1, opened);
  CliResult r = Cli({"random", "4", "--container", kKeys}, "cancel\n");
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("CPAcquireContext failed: 0x000004C7 ERROR_CANCELLED")) << r.out;
  // One of the two choices holds the container.
  const CliResult first = Cli({"random", "4", "--container", kKeys}, "index 0\n");
  const CliResult second = Cli({"random", "4", "--container", kKeys}, "index 1\n");
  EXPECT_EQ(1, (first.status == 0) + (second.status == 0)) << first.out << second.out;
  EXPECT_NE(std::string::npos, (first.status == 0 ? second : first).out.find("0x80090016 NTE_BAD_KEYSET"));
}

// Signatures of each hash with either key pair, written big-endian: OpenSSL verifies them under
// the key maker's public keys, cspcli verify accepts them, and one changed byte is refused.
TEST_F(CspCliStack, SignaturesVerifyWithOpenSSLAndTheFrontEnd) {
  const std::string msg = "a message signed on the token\n";
  WriteFile(Path("msg"), msg);
  struct Case {
    const char* szHash;
    const EVP_MD* md;
    const char* szKey;
    size_t cbSig;
  };
  const Case cases[] = {{"sha256", EVP_sha256(), "signature", 256},
                        {"sha1", EVP_sha1(), "signature", 256},
                        {"md5", EVP_md5(), "exchange", 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.szHash) + " " + c.szKey);
    const std::string sig = Path(std::string("sig-") + c.szHash);
    CliResult r =
        Cli({"sign", ReaderForm(0, kKeys), "--in", Path("msg"), "--out", sig, "--hash", c.szHash, "--key", c.szKey},
            std::string("pin ") + kUserPIN + "\n");
    ASSERT_EQ(0, r.status) << r.out;
    const Bytes signature = ReadFile(sig);
    ASSERT_EQ(c.cbSig, signature.size());
    auto pkey =
        testsupport::RsaPublicKeyFromExportBlob(std::string(c.szKey) == "signature" ? signaturePub : exchangePub);
    EXPECT_TRUE(OpenSSLVerifies(pkey.get(), c.md, msg, signature));

    r = Cli({"verify", kKeys, "--silent", "--in", Path("msg"), "--sig", sig, "--hash", c.szHash, "--key", c.szKey});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("signature verified")) << r.out;
    Bytes bad = signature;
    bad[bad.size() / 2] ^= 1;
    WriteFile(sig, std::string(bad.begin(), bad.end()));
    r = Cli({"verify", kKeys, "--silent", "--in", Path("msg"), "--sig", sig, "--hash", c.szHash, "--key", c.szKey});
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("CPVerifySignature failed: 0x80090006 NTE_BAD_SIGNATURE")) << r.out;
  }
}

TEST_F(CspCliStack, RandomAndAlgorithmsFromTheToken) {
  CliResult r = Cli({"random", "300"});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(600u + 1, r.out.size()) << r.out;
  EXPECT_EQ(std::string::npos, r.out.substr(0, 600).find_first_not_of("0123456789ABCDEF")) << r.out;
  r = Cli({"random", "8", "--container", ReaderForm(0, kKeys)});
  EXPECT_EQ(0, r.status) << r.out;
  r = Cli({"algs"});
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("0x800C   256      256    256    SHA-256       Secure Hash Algorithm (SHA-256)"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("0xA400   1024     1024   2048   RSA_KEYX      RSA Key Exchange")) << r.out;
}

// The main road on a new container: a 2048-bit signature pair and a 1024-bit exchange pair made on
// the card (the PIN through the dialog's script, the progress dialog shown), a SHA-256 signature that
// OpenSSL verifies under the PEM that pubkey writes, and a file encrypted and decrypted.
TEST_F(CspCliStack, MainRoadOnANewContainer) {
  const std::string road = ReaderForm(1, "cli-road");
  ASSERT_EQ(0, Cli({"create", road}).status);
  const std::string pin = std::string("pin ") + kUserPIN + "\n";
  CliResult r = Cli({"genkey", road, "--type", "signature", "--bits", "2048"}, pin);
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("generated a 2048-bit signature key pair")) << r.out;
  const Bytes shown = ReadFile(Path("answers.shown"));
  EXPECT_NE(std::string::npos, std::string(shown.begin(), shown.end()).find("progress"));
  r = Cli({"genkey", road, "--type", "exchange", "--bits", "1024"}, pin);
  ASSERT_EQ(0, r.status) << r.out;

  const std::string msg = "the main road\n";
  WriteFile(Path("road-msg"), msg);
  r = Cli({"sign", road, "--in", Path("road-msg"), "--out", Path("road-sig")}, pin);
  ASSERT_EQ(0, r.status) << r.out;
  r = Cli({"pubkey", road, "--out", Path("road.pem")});
  ASSERT_EQ(0, r.status) << r.out;
  FILE* f = std::fopen(Path("road.pem").c_str(), "r");
  ASSERT_NE(nullptr, f);
  EVP_PKEY* pem = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(nullptr, pem);
  EXPECT_EQ(2048, EVP_PKEY_get_bits(pem));
  EXPECT_TRUE(OpenSSLVerifies(pem, EVP_sha256(), msg, ReadFile(Path("road-sig"))));
  EVP_PKEY_free(pem);
  // The key maker's pair exports the same key OpenSSL reads from its own blob.
  r = Cli({"pubkey", ReaderForm(0, kKeys), "--key", "exchange"});
  ASSERT_EQ(0, r.status) << r.out;
  BIO* bio = BIO_new_mem_buf(r.out.data(), static_cast<int>(r.out.size()));
  EVP_PKEY* exported = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  auto expected = testsupport::RsaPublicKeyFromExportBlob(exchangePub);
  ASSERT_NE(nullptr, exported) << r.out;
  EXPECT_EQ(1, EVP_PKEY_eq(exported, expected.get()));
  EVP_PKEY_free(exported);

  // Sizes around the cipher block, the empty file included.
  for (size_t size : {0u, 7u, 8u, 1000u}) {
    SCOPED_TRACE(size);
    const std::string plain = std::string(size, 'x');
    WriteFile(Path("plain"), plain);
    r = Cli({"encrypt", road, "--in", Path("plain"), "--out", Path("sealed")});
    ASSERT_EQ(0, r.status) << r.out;
    const Bytes sealed = ReadFile(Path("sealed"));
    EXPECT_NE(std::string(sealed.begin(), sealed.end()).find(plain), 8u) << "the data is not written in the clear";
    r = Cli({"decrypt", road, "--in", Path("sealed"), "--out", Path("opened")}, pin);
    ASSERT_EQ(0, r.status) << r.out;
    const Bytes opened = ReadFile(Path("opened"));
    EXPECT_EQ(plain, std::string(opened.begin(), opened.end()));
  }
  // The plain text is written for its owner alone, and never through a symbolic link planted where
  // it goes.
  struct stat st;
  ASSERT_EQ(0, stat(Path("opened").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  WriteFile(Path("victim"), "untouched");
  std::remove(Path("link").c_str());
  ASSERT_EQ(0, symlink(Path("victim").c_str(), Path("link").c_str()));
  r = Cli({"decrypt", road, "--in", Path("sealed"), "--out", Path("link")}, pin);
  EXPECT_EQ(3, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("symbolic link")) << r.out;
  const Bytes victim = ReadFile(Path("victim"));
  EXPECT_EQ("untouched", std::string(victim.begin(), victim.end()));
  // A sealed file whose last block was changed does not decrypt to the plain text.
  Bytes sealed = ReadFile(Path("sealed"));
  sealed.back() ^= 0x55;
  WriteFile(Path("sealed"), std::string(sealed.begin(), sealed.end()));
  r = Cli({"decrypt", road, "--in", Path("sealed"), "--out", Path("opened")}, pin);
  const Bytes opened = ReadFile(Path("opened"));
  EXPECT_TRUE(r.status == 1 || std::string(opened.begin(), opened.end()) != std::string(1000, 'x')) << r.out;
  r = Cli({"delete", road});
  EXPECT_EQ(0, r.status) << r.out;
}

}  // namespace
