// Session keys and the token engine over the real stack: a private pcscd with the virtual reader
// driver and the token simulator behind it. Four keys share the card's three slots, two multi-part
// operations interleave on the card's one cipher context, all slots running refuse a fifth key, and
// real processes (this program executed afresh) take a slot from this one, or end while holding
// one. Every result is checked against OpenSSL with the exported key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CVCache/CacheData.h"
#include "CVCache/ICache.h"
#include "CVCrypto/SymmTestSupport.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/HardSymmBase/CHardSymmBase.h"
#include "ZUZudaRudiri/KeySession/CKeySession.h"
#include "integration/HarnessSuite.h"
#include "support/RsaOracle.h"
#include "support/TestEnvironment.h"

namespace {

using symmtest::Bytes;

constexpr const char* kSerial = "1122334455667788";

struct DeviceDeleter {
  void operator()(IDevice* p) const {
    if (p) p->Release();
  }
};
using DevicePtr = std::unique_ptr<IDevice, DeviceDeleter>;
struct KeyDeleter {
  void operator()(IKey* p) const { p->Release(); }
};
using KeyPtr = std::unique_ptr<IKey, KeyDeleter>;

DevicePtr Open(const std::string& reader) {
  IDevice* pDevice = nullptr;
  // A context of an earlier service is given up by the first listing that meets it.
  for (int attempt = 0; attempt < 3 && pDevice == nullptr; ++attempt) {
    char names[CV_MAX_DEV_PER_TRANSPORT][CV_MAX_DEV_NAME];
    DWORD count = 0;
    IDevice::EnumDevice(CV_DEV_TYPE_CCID, nullptr, names, CV_MAX_DEV_PER_TRANSPORT, &count);
    IDevice::CreateIDevice(reader.c_str(), 1, &pDevice);
  }
  // The session keys are imported under the line key of the application, as the token layer has it
  // selected.
  if (pDevice && pDevice->SelectFile(FID_SAFEAPP) != CVR_OK) {
    pDevice->Release();
    pDevice = nullptr;
  }
  return DevicePtr(pDevice);
}

// A generated, exportable SM4 session key of the device, and its value.
KeyPtr NewKey(IDevice* device, Bytes* value, stdAlgID alg = CV_ALGID_SM4) {
  IKey* p = nullptr;
  EXPECT_EQ(CVR_OK, IKey::CreateIKey(device, alg, 0, 0, 0, &p));
  KeyPtr k(p);
  const uint32_t flags = CV_CRYPT_EXPORTABLE, type = 0;
  EXPECT_EQ(CVR_OK, k->GenKey(&flags));
  uint32_t len = 32;
  value->resize(32);
  EXPECT_EQ(CVR_OK, k->Export(&type, value->data(), &len));
  value->resize(len);
  return k;
}

// The provider's one-step encryption: init, then the final step with all the data.
Bytes Encrypt(IKey* k, const Bytes& plain, CVRV* pRv = nullptr) {
  CVRV rv = k->EncryptInit(1);
  Bytes out(plain.size() + 16);
  uint32_t in = static_cast<uint32_t>(plain.size()), len = static_cast<uint32_t>(out.size());
  if (rv == CVR_OK) rv = k->EncryptFinal(plain.data(), &in, out.data(), &len, 1);
  if (pRv)
    *pRv = rv;
  else
    EXPECT_EQ(CVR_OK, rv);
  out.resize(rv == CVR_OK ? len : 0);
  return out;
}

Bytes Want(stdAlgID alg, const Bytes& key, const Bytes& plain) {
  return symmtest::Oracle(alg, CV_MODE_CBC, true, true, key, Bytes(StdAlgBlockLen(alg), 0), plain);
}

std::vector<SessionKeySlot> Entries() {
  uint32_t kind = CV_CACHE_KIND_SESSIONKEY;
  std::unique_ptr<ICache, void (*)(ICache*)> cache(ICache::CreateCache(CV_CACHE_NAME_SESSIONKEY, &kind),
                                                   [](ICache* c) { c->Release(); });
  std::vector<SessionKeySlot> e(3);
  uint32_t offset = 0;
  if (cache && cache->Find(kSerial, 16, &offset)) cache->GetAt(offset, kSerial, 16, e.data(), nullptr);
  return e;
}

class KeyObjectStack : public integration::HarnessSuite {
 protected:
  static void SetUpTestSuite() {
    StartHarness({integration::PersonalisedCard(kSerial, "20262026", "11223344", {"--label", "Key Token"})});
  }
  static void TearDownTestSuite() { StopHarness(); }
  void SetUp() override {
    HarnessSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A new record for the token: the first key clears the card's slots.
    uint32_t kind = CV_CACHE_KIND_SESSIONKEY;
    ICache* cache = ICache::CreateCache(CV_CACHE_NAME_SESSIONKEY, &kind);
    ASSERT_NE(nullptr, cache);
    uint32_t len = 16;
    cache->Delete(kSerial, &len);
    cache->Release();
    device = Open(harness->ReaderName(0));
    ASSERT_NE(nullptr, device);
  }

  // Runs this program afresh as a child that takes a slot ("hold": it waits for a byte on the
  // pipe, encrypts again and ends cleanly; "end": it ends at once, leaving its slot behind).
  pid_t StartChild(const char* mode, int readyFd, int holdFd) {
    const pid_t child = fork();
    if (child != 0) return child;
    setenv("KEYSTACK_CHILD_READER", harness->ReaderName(0).c_str(), 1);
    setenv("KEYSTACK_CHILD_MODE", mode, 1);
    setenv("KEYSTACK_CHILD_READY_FD", std::to_string(readyFd).c_str(), 1);
    setenv("KEYSTACK_CHILD_HOLD_FD", std::to_string(holdFd).c_str(), 1);
    execl("/proc/self/exe", "child", "--gtest_filter=KeyObjectStackChild.DISABLED_TakesASlot",
          "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    _exit(127);
  }
  static int Wait(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  DevicePtr device;
};

TEST_F(KeyObjectStack, FourKeysShareThreeSlots) {
  const Bytes plain = symmtest::Random(300);
  Bytes v[4];
  KeyPtr k[3];
  for (int i = 0; i < 3; ++i) k[i] = NewKey(device.get(), &v[i]);
  const Bytes want0 = Want(CV_ALGID_SM4, v[0], plain);
  EXPECT_EQ(want0, Encrypt(k[0].get(), plain));
  // The fourth takes the first idle slot; its owner imports again at its next init.
  KeyPtr fourth = NewKey(device.get(), &v[3], CV_ALGID_TOKEN_CIPHER3);
  EXPECT_EQ(static_cast<uint32_t>(getpid()), Entries()[0].dwProcessId);
  EXPECT_EQ(want0, Encrypt(k[0].get(), plain));
  EXPECT_EQ(Want(CV_ALGID_TOKEN_CIPHER3, v[3], plain), Encrypt(fourth.get(), plain));
  for (int i = 1; i < 3; ++i) EXPECT_EQ(Want(CV_ALGID_SM4, v[i], plain), Encrypt(k[i].get(), plain));
}

TEST_F(KeyObjectStack, InterleavedMultiPartOperations) {
  Bytes va, vb;
  KeyPtr a = NewKey(device.get(), &va), b = NewKey(device.get(), &vb, CV_ALGID_TOKEN_CIPHER5);
  const Bytes pa = symmtest::Random(400), pb = symmtest::Random(333);
  ASSERT_EQ(CVR_OK, a->EncryptInit(0));
  ASSERT_EQ(CVR_OK, b->EncryptInit(0));
  Bytes outA, outB;
  auto step = [](IKey* k, const Bytes& p, size_t from, size_t n, Bytes* out) {
    Bytes part(n + 16);
    uint32_t in = static_cast<uint32_t>(n), len = static_cast<uint32_t>(part.size());
    ASSERT_EQ(CVR_OK, k->EncryptUpdate(p.data() + from, &in, part.data(), &len, 0));
    out->insert(out->end(), part.begin(), part.begin() + len);
  };
  step(a.get(), pa, 0, 150, &outA);
  step(b.get(), pb, 0, 77, &outB);
  step(a.get(), pa, 150, 250, &outA);
  step(b.get(), pb, 77, 256, &outB);
  for (auto* x : {&a, &b}) {
    Bytes last(32);
    uint32_t len = 32;
    ASSERT_EQ(CVR_OK, (*x)->EncryptFinal(nullptr, nullptr, last.data(), &len, 0));
    (x == &a ? outA : outB).insert((x == &a ? outA : outB).end(), last.begin(), last.begin() + len);
  }
  EXPECT_EQ(Want(CV_ALGID_SM4, va, pa), outA);
  EXPECT_EQ(Want(CV_ALGID_TOKEN_CIPHER5, vb, pb), outB);
}

TEST_F(KeyObjectStack, ChildProcessTakesASlotAndTheOwnerImportsAgain) {
  const Bytes plain = symmtest::Random(100);
  Bytes v[3];
  KeyPtr k[3];
  for (int i = 0; i < 3; ++i) k[i] = NewKey(device.get(), &v[i]);
  int ready[2], hold[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(hold));
  const pid_t child = StartChild("hold", ready[1], hold[0]);
  ASSERT_GT(child, 0);
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  ASSERT_EQ('R', c);
  EXPECT_EQ(static_cast<uint32_t>(child), Entries()[0].dwProcessId);
  // The parent notices at its next init, and takes a slot back with the same results.
  EXPECT_EQ(Want(CV_ALGID_SM4, v[0], plain), Encrypt(k[0].get(), plain));
  ASSERT_EQ(1, write(hold[1], "G", 1));
  EXPECT_EQ(0, Wait(child));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Want(CV_ALGID_SM4, v[i], plain), Encrypt(k[i].get(), plain));
  for (int fd : {ready[0], ready[1], hold[0], hold[1]}) close(fd);
}

TEST_F(KeyObjectStack, SlotsOfEndedProcessesAreReclaimedAndRunningSlotsKept) {
  const Bytes plain = symmtest::Random(64);
  Bytes v[4];
  KeyPtr k[3];
  for (int i = 0; i < 3; ++i) k[i] = NewKey(device.get(), &v[i]);
  // Keys 0 and 1 are in the middle of an operation.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(CVR_OK, k[i]->EncryptInit(0));
    Bytes out(32);
    uint32_t in = 16, len = 32;
    ASSERT_EQ(CVR_OK, k[i]->EncryptUpdate(plain.data(), &in, out.data(), &len, 0));
  }
  // A child takes the idle slot and ends without giving it back.
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t child = StartChild("end", ready[1], -1);
  ASSERT_GT(child, 0);
  EXPECT_EQ(0, Wait(child));
  EXPECT_EQ(static_cast<uint32_t>(child), Entries()[2].dwProcessId);
  // A new key takes the ended process's slot; the running ones are left alone.
  KeyPtr d = NewKey(device.get(), &v[3]);
  EXPECT_EQ(static_cast<uint32_t>(getpid()), Entries()[2].dwProcessId);
  EXPECT_EQ(Want(CV_ALGID_SM4, v[3], plain), Encrypt(d.get(), plain));
  // With every slot running, no key can be made.
  ASSERT_EQ(CVR_OK, d->EncryptInit(0));
  Bytes out(32);
  uint32_t in = 16, len = 32;
  ASSERT_EQ(CVR_OK, d->EncryptUpdate(plain.data(), &in, out.data(), &len, 0));
  IKey* p = nullptr;
  ASSERT_EQ(CVR_OK, IKey::CreateIKey(device.get(), CV_ALGID_SM4, 0, 0, 0, &p));
  KeyPtr e(p);
  const uint32_t flags = 0;
  EXPECT_EQ(CVR_NO_FREE_KEY_SLOT, e->GenKey(&flags));
  // The running operations finish with the right results.
  for (int i = 0; i < 2; ++i) {
    Bytes rest(80);
    in = 48, len = 80;
    ASSERT_EQ(CVR_OK, k[i]->EncryptFinal(plain.data() + 16, &in, rest.data(), &len, 1));
    Bytes first = Want(CV_ALGID_SM4, v[i], plain);
    EXPECT_EQ(Bytes(first.begin() + 16, first.end()), Bytes(rest.begin(), rest.begin() + len));
  }
  close(ready[0]);
  close(ready[1]);
}

// The RSA key of container 0 over the real stack: generated on the card, its signature checked by
// OpenSSL, OpenSSL's PKCS#1 encryption decrypted on the card, and the public key read only once.
TEST_F(KeyObjectStack, RsaKeyOnTheCard) {
  ASSERT_EQ(CVR_OK, device->VerifyPIN("11223344", CV_PIN_TYPE_USER));
  ASSERT_EQ(CVR_OK, device->CreateContainerFiles(0, 0));
  IKey* p = nullptr;
  ASSERT_EQ(CVR_OK, IKey::CreateIKey(device.get(), CV_ALGID_RSA2048, 0, 0, CV_KEYSPEC_EXCHANGE, &p));
  KeyPtr k(p);
  ASSERT_EQ(CVR_OK, k->GenKey(nullptr));
  const uint32_t pub = STD_KEY_TYPE_PUB;
  Bytes blob(300);
  uint32_t len = 300;
  ASSERT_EQ(CVR_OK, k->Export(&pub, blob.data(), &len));
  blob.resize(len);
  testsupport::Pkey pkey = testsupport::RsaPublicKeyFromExportBlob(blob);
  ASSERT_TRUE(pkey);
  // A SHA-256 DigestInfo, signed on the card.
  const Bytes digest = symmtest::Random(32);
  Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  info.insert(info.end(), digest.begin(), digest.end());
  Bytes sig(256);
  uint32_t infoLen = static_cast<uint32_t>(info.size()), sigLen = 256;
  ASSERT_EQ(CVR_OK, k->Sign(info.data(), &infoLen, sig.data(), &sigLen));
  EXPECT_TRUE(testsupport::OpenSSLVerifies(pkey.get(), digest, sig));
  // OpenSSL encrypts, the card decrypts.
  const Bytes msg = symmtest::Random(48);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
  ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx));
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  size_t cLen = 256;
  Bytes c(256);
  ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, c.data(), &cLen, msg.data(), msg.size()));
  EVP_PKEY_CTX_free(ctx);
  Bytes out(256);
  uint32_t in = 256, outLen = 256;
  ASSERT_EQ(CVR_OK, k->Decrypt(c.data(), &in, out.data(), &outLen, 1));
  out.resize(outLen);
  EXPECT_EQ(msg, out);
  // Verification runs in software on the key kept from the export.
  EXPECT_EQ(CVR_OK, k->Verify(info.data(), &infoLen, sig.data(), &sigLen));
}

// The child of the tests above, run in a fresh program so that it has a smart-card context of its own.
TEST(KeyObjectStackChild, DISABLED_TakesASlot) {
  const char* reader = std::getenv("KEYSTACK_CHILD_READER");
  const char* mode = std::getenv("KEYSTACK_CHILD_MODE");
  const char* readyFd = std::getenv("KEYSTACK_CHILD_READY_FD");
  const char* holdFd = std::getenv("KEYSTACK_CHILD_HOLD_FD");
  if (!reader || !mode || !readyFd || !holdFd) GTEST_SKIP() << "run by the KeyObjectStack tests";
  DevicePtr device = Open(reader);
  ASSERT_NE(nullptr, device);
  Bytes value;
  KeyPtr k = NewKey(device.get(), &value);
  ASSERT_NE(0u, value.size());
  if (std::string(mode) == "end") _exit(0);  // as a process that crashed: nothing is given back
  ASSERT_EQ(1, write(std::atoi(readyFd), "R", 1));
  char c = 0;
  ASSERT_EQ(1, read(std::atoi(holdFd), &c, 1));
  // The parent took the slot back meanwhile: this key imports again and still encrypts right.
  const Bytes plain = symmtest::Random(50);
  EXPECT_EQ(Want(CV_ALGID_SM4, value, plain), Encrypt(k.get(), plain));
}

}  // namespace
