// The platform's RSA keeps prepared keys per process: their private parts must not outlive them in
// memory. Every block this test program gives back through operator delete is looked at while a
// probe is armed: none may still hold a private part, and the record of a kept key must be given
// back, wiped, when the process exits.
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "CVPlatform/RsaBlock.h"

namespace {

// The probe: armed in a child process only, which reports through a pipe.
bool g_armed = false;
int g_reportFd = -1;
const uint8_t* g_secret = nullptr;  // the first bytes of a private part
constexpr size_t kSecretLen = 16;
size_t g_recordSize = 0;  // the size of a kept key's record

void Report(char what) {
  if (write(g_reportFd, &what, 1) != 1) _exit(3);
}

void Probe(void* p, size_t size) {
  if (!g_armed || !p) return;
  const auto* bytes = static_cast<const uint8_t*>(p);
  if (size >= kSecretLen && memmem(bytes, size, g_secret, kSecretLen)) Report('L');  // a part left in it
  if (size == g_recordSize) {
    bool zero = true;
    for (size_t i = 0; i < size; ++i) zero = zero && bytes[i] == 0;
    if (zero) Report('W');  // a record given back wiped
  }
}

}  // namespace

// Every plain form is malloc and free, so that any pair of them matches.
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
// The pair is malloc and free; the compiler cannot see that the replaced new is malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (p) Probe(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t size) noexcept {
  Probe(p, size);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t size) noexcept { operator delete(p, size); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

std::vector<uint8_t> Part(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(1, EVP_PKEY_get_bn_param(pkey, name, &bn)) << name;
  std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bytes.data());
  BN_clear_free(bn);
  return bytes;
}

// A fresh RSA-2048 key as the platform's RSA takes it, and a block to run it on.
struct TestKey {
  std::vector<std::vector<uint8_t>> parts;  // n, e, d, p, q, dp, dq, qinv
  std::vector<uint8_t> in, out;

  TestKey() {
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    EXPECT_NE(nullptr, pkey);
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    for (const char* name : names) parts.push_back(pkey ? Part(pkey, name) : std::vector<uint8_t>{});
    EVP_PKEY_free(pkey);
    in.assign(parts[0].size(), 0x5A);
    in[0] = 0x01;  // below the modulus
    out.resize(parts[0].size());
  }
  cvplatform::RsaNumber Number(size_t i) const {
    return cvplatform::RsaNumber{parts[i].data(), static_cast<uint32_t>(parts[i].size())};
  }
  size_t RecordSize() const {
    size_t size = 0;
    for (const auto& p : parts) size += 4 + p.size();
    return size;
  }
  // The private operation; 'F' reported when it fails.
  void Private() {
    const cvplatform::RsaPrivateParts key{Number(0), Number(1), Number(2), Number(3),
                                          Number(4), Number(5), Number(6), Number(7)};
    if (cvplatform::RsaPrivateRaw(key, in.data(), static_cast<uint32_t>(in.size()), out.data(),
                                  static_cast<uint32_t>(out.size())) != cvplatform::RsaResult::Ok)
      Report('F');
  }
};

// Runs `work` in a child with the probe armed on the key's d, then exits there (the exit-time
// clean-up runs armed too); returns what the probe reported, in order.
template <class Work>
std::string ProbedChild(const TestKey& key, Work work) {
  int report[2];
  if (pipe(report) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(report[0]);
    g_reportFd = report[1];
    g_secret = key.parts[2].data();
    g_recordSize = key.RecordSize();
    g_armed = true;
    work();
    std::exit(0);
  }
  close(report[1]);
  std::string seen;
  char c;
  while (read(report[0], &c, 1) == 1) seen += c;
  close(report[0]);
  int status = 0;
  EXPECT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return seen;
}

TEST(RsaBlock, PrivatePartsOfAKeptKeyAreWipedBeforeTheirMemoryGoesAndAtExit) {
  TestKey key;
  const std::string seen = ProbedChild(key, [&] {
    key.Private();
    Report('|');  // what follows is the exit
  });
  EXPECT_EQ(std::string::npos, seen.find('F')) << "the private operation failed";
  EXPECT_EQ(std::string::npos, seen.find('L')) << "freed memory still held a private part";
  const size_t mark = seen.find('|');
  ASSERT_NE(std::string::npos, mark) << seen;
  EXPECT_NE(std::string::npos, seen.find('W', mark)) << "the kept key's record was not given back wiped at exit";
}

// A child of fork does not keep the keys its parent prepared: its first operation drops them
// (wiped), and then prepares what it needs itself.
TEST(RsaBlock, AForkedChildDropsTheKeysItsParentKept) {
  TestKey key;
  key.Private();  // kept in this process
  const std::string seen = ProbedChild(key, [&] {
    key.Private();
    Report('|');
  });
  EXPECT_EQ(std::string::npos, seen.find('F')) << "the private operation failed";
  EXPECT_EQ(std::string::npos, seen.find('L')) << "freed memory still held a private part";
  const size_t mark = seen.find('|');
  ASSERT_NE(std::string::npos, mark) << seen;
  EXPECT_NE(std::string::npos, seen.substr(0, mark).find('W')) << "the parent's key was kept in the child: " << seen;
}

}  // namespace
