// The soak: several processes run the provider's main road on one simulated token behind the
// private pcscd while a controller takes the token out and puts it back and ends and restarts the
// simulator at random. Each worker, a process of its own with the module loaded, loops until the
// deadline: a context on its own container (made on first use), the PIN, the signature key pair
// (generated when absent), a SHA-256 hash signed on the token and verified by OpenSSL, the
// exchange key pair, a session key wrapped by it, unwrapped by the token and used to decrypt what
// it encrypted, and the release of everything.
//
// Afterwards: every failure was a code the provider documents (never a FALSE without a code, a
// crash or a hang) and came while the token was away or just back (with the token present and
// settled nothing fails, whatever its code), no success gave a wrong answer, every context
// released is closed and no descriptors piled up in a worker, and a fresh process finds each
// container that was made on the token exactly once, with the key pairs that were generated in
// it; so does the simulator's engine reading the card image.
//
// Bounded in time and off by default: CSPP11_SOAK=SECONDS runs it (CSPP11_SOAK_PROCESSES workers,
// 4 by default; CSPP11_SOAK_SEED repeats a run's random choices; CSPP11_SOAK_PCSCD=1 ends and
// restarts pcscd too); under CI=true it runs for 30 seconds and never skips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CEngineDevice.h"
#include "CVCSPImpl/CSPEntry/ICSPImpl.h"
#include "CVCSPImpl/ModuleTestSupport.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/DeviceDefs.h"
#include "CVPlatform/WinBase.h"
#include "ZUZudaRudiri/ContainerBase/ContainerRecord.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "engine/CardEngine.h"
#include "integration/PcscHarness.h"
#include "support/RsaOracle.h"
#include "support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr char kUserPIN[] = "87654321";
constexpr char kSerial[] = "5A5A000011112222";

// The codes the provider documents for its entry points: the Windows codes of its error table, the
// internal codes it passes on unchanged, and card status words (0xC000xxxx), which reach the
// caller as they are.
constexpr DWORD kDocumentedCodes[] = {
    0x00000001, 0x00000002, 0x00000003, 0x00000005, 0x00000008, 0x0000000D, 0x00000057, 0x0000007A, 0x0000007E,
    0x000000EA, 0x000000B7, 0x00000103, 0x000003F1, 0x000004C7, 0x0000064A, 0x00000718, 0x80090001, 0x80090002,
    0x80090003, 0x80090004, 0x80090005, 0x80090006, 0x80090007, 0x80090008, 0x80090009, 0x8009000A, 0x8009000B,
    0x8009000C, 0x8009000D, 0x8009000E, 0x8009000F, 0x80090010, 0x80090011, 0x80090015, 0x80090016, 0x8009001D,
    0x80090020, 0x80090022, 0x80090023, 0x80100004, 0x80100006, 0x80100009, 0x8010000A, 0x8010000C, 0x80100014,
    0x8010001D, 0x80100024, 0x80100028, 0x8010002D, 0x8010002E, 0x80100030, 0x80100069, 0x8010006A, 0x8010006B,
    0x8010006C, 0x8010006E, 0xE2000010, 0xE2000012, 0xE2000013, 0xE2000014, 0xE2000015, 0xE2000016, 0xE2000017,
    0xE2000018, 0xE2000019, 0xE2000021, 0xE2000022, 0xE2000107, 0xE2000108, 0xE2000109, 0xE200010A, 0xE2000313,
};

bool Documented(DWORD code) {
  if ((code & 0xFFFF0000) == 0xC0000000 && code != 0xC0000000) return true;
  return std::find(std::begin(kDocumentedCodes), std::end(kDocumentedCodes), code) != std::end(kDocumentedCodes);
}

std::string HexCode(DWORD code) {
  char sz[16];
  std::snprintf(sz, sizeof sz, "0x%08X", code);
  return sz;
}

// Milliseconds on the monotonic clock, which every process of the machine shares.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

int OpenDescriptors() {
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// ---- A worker: one process on the module ----------------------------------------------------------

struct WorkerLog {
  std::map<std::string, int> errors;                        // "CALL CODE" -> how often
  std::vector<std::pair<long long, std::string>> failures;  // when, "CALL CODE"
  std::vector<std::string> faults;
  int iterations = 0, completed = 0;
  bool created = false, signatureKey = false, exchangeKey = false;
};

class Road {
 public:
  Road(ICSPImpl* csp, const std::string& container, WorkerLog& log) : m_csp(csp), m_name(container), m_log(log) {}

  // One pass of the main road; false where a call failed (its code is in the log).
  bool Run(std::mt19937& rng) {
    Bytes message(64 + rng() % 200);
    for (uint8_t& b : message) b = static_cast<uint8_t>(rng());
    const bool ok = Open() && Pin() && Sign(message) && Seal(message);
    Close();
    return ok;
  }

 private:
  // A failed call: its code must be one the provider documents.
  bool Failed(const char* szCall) {
    const DWORD code = GetLastError();
    if (code == 0 || !Documented(code)) m_log.faults.push_back(std::string(szCall) + " failed with " + HexCode(code));
    ++m_log.errors[std::string(szCall) + " " + HexCode(code)];
    m_log.failures.emplace_back(NowMs(), std::string(szCall) + " " + HexCode(code));
    return false;
  }
  bool Fault(const std::string& what) {
    m_log.faults.push_back(what);
    return false;
  }

  bool Open() {
    HCRYPTPROV h = 0xDEAD;
    if (m_csp->CPAcquireContext(&h, m_name.c_str(), CRYPT_SILENT, nullptr)) {
      // The container is on the token (also when a creation that failed got that far).
      m_log.created = true;
      m_hProv = h;
      return true;
    }
    const DWORD code = GetLastError();
    if (h != 0) Fault("a failed CPAcquireContext left a handle");
    if (code != NTE_BAD_KEYSET) return SetLastError(code), Failed("CPAcquireContext");
    if (m_log.created) return Fault("the container made earlier is gone (NTE_BAD_KEYSET)");
    h = 0;
    if (!m_csp->CPAcquireContext(&h, m_name.c_str(), CRYPT_NEWKEYSET | CRYPT_SILENT, nullptr))
      return Failed("CPAcquireContext(CRYPT_NEWKEYSET)");
    m_log.created = true;
    m_hProv = h;
    return true;
  }

  bool Pin() {
    return m_csp->CPSetProvParam(m_hProv, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kUserPIN), 0) ||
           Failed("CPSetProvParam(PP_SIGNATURE_PIN)");
  }

  // The key pair of the KeySpec, generated when the container has none. NTE_NO_KEY is also how
  // the provider reports a token taken out, so a pair this worker has made is never made again:
  // whether it is still there is checked on the token at the end.
  bool KeyPair(DWORD dwKeySpec, bool& bHad, HCRYPTKEY* phKey) {
    if (m_csp->CPGetUserKey(m_hProv, dwKeySpec, phKey)) return bHad = true, true;
    if (GetLastError() != NTE_NO_KEY || bHad) return Failed("CPGetUserKey");
    if (!m_csp->CPGenKey(m_hProv, dwKeySpec, 1024u << 16, phKey)) return Failed("CPGenKey(key pair)");
    bHad = true;
    return true;
  }

  bool Export(HCRYPTKEY hKey, HCRYPTKEY hWrap, DWORD dwType, Bytes* pBlob) {
    DWORD cb = 0;
    if (!m_csp->CPExportKey(m_hProv, hKey, hWrap, dwType, 0, nullptr, &cb)) return Failed("CPExportKey(length)");
    pBlob->assign(cb, 0);
    if (!m_csp->CPExportKey(m_hProv, hKey, hWrap, dwType, 0, pBlob->data(), &cb)) return Failed("CPExportKey");
    if (cb > pBlob->size()) return Fault("CPExportKey wrote more than the length it gave");
    pBlob->resize(cb);
    return true;
  }

  bool Sign(const Bytes& message) {
    if (!KeyPair(AT_SIGNATURE, m_log.signatureKey, &m_hSig)) return false;
    Bytes blob;
    if (!Export(m_hSig, 0, PUBLICKEYBLOB, &blob)) return false;
    // A PUBLICKEYBLOB: the header, the RSA header and the modulus, little-endian.
    constexpr size_t kHead = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
    if (blob.size() < kHead) return Fault("a PUBLICKEYBLOB shorter than its header");
    RSAPUBKEY rsa;
    std::memcpy(&rsa, blob.data() + sizeof(BLOBHEADER), sizeof rsa);
    if (rsa.bitlen != 1024 || blob.size() < kHead + rsa.bitlen / 8) return Fault("a PUBLICKEYBLOB of a wrong size");
    Bytes n(blob.begin() + kHead, blob.begin() + kHead + rsa.bitlen / 8);
    std::reverse(n.begin(), n.end());
    const Bytes e = {static_cast<uint8_t>(rsa.pubexp >> 24), static_cast<uint8_t>(rsa.pubexp >> 16),
                     static_cast<uint8_t>(rsa.pubexp >> 8), static_cast<uint8_t>(rsa.pubexp)};
    testsupport::Pkey pkey = testsupport::RsaPublicKey(n, e);
    if (!pkey) return Fault("OpenSSL takes no key from the PUBLICKEYBLOB");

    if (!m_csp->CPCreateHash(m_hProv, CALG_SHA_256, 0, 0, &m_hHash)) return Failed("CPCreateHash");
    if (!m_csp->CPHashData(m_hProv, m_hHash, message.data(), static_cast<DWORD>(message.size()), 0))
      return Failed("CPHashData");
    DWORD cb = 0;
    if (!m_csp->CPSignHash(m_hProv, m_hHash, AT_SIGNATURE, nullptr, 0, nullptr, &cb))
      return Failed("CPSignHash(length)");
    Bytes sig(cb);
    if (!m_csp->CPSignHash(m_hProv, m_hHash, AT_SIGNATURE, nullptr, 0, sig.data(), &cb)) return Failed("CPSignHash");
    if (cb != 128) return Fault("a signature of " + std::to_string(cb) + " bytes");
    std::reverse(sig.begin(), sig.end());
    Bytes digest(32);
    unsigned int cbDigest = 0;
    EVP_Digest(message.data(), message.size(), digest.data(), &cbDigest, EVP_sha256(), nullptr);
    if (!testsupport::OpenSSLVerifies(pkey.get(), digest, sig)) return Fault("a signature OpenSSL does not verify");
    return true;
  }

  bool Seal(const Bytes& message) {
    if (!KeyPair(AT_KEYEXCHANGE, m_log.exchangeKey, &m_hExchange)) return false;
    if (!m_csp->CPGenKey(m_hProv, CALG_3DES, CRYPT_EXPORTABLE, &m_hSession)) return Failed("CPGenKey(CALG_3DES)");
    Bytes data(message);
    data.resize(message.size() + 16);
    DWORD cb = static_cast<DWORD>(message.size());
    if (!m_csp->CPEncrypt(m_hProv, m_hSession, 0, TRUE, 0, data.data(), &cb, static_cast<DWORD>(data.size())))
      return Failed("CPEncrypt");
    if (cb > data.size() || cb <= message.size()) return Fault("CPEncrypt gave " + std::to_string(cb) + " bytes");
    data.resize(cb);
    Bytes wrapped;
    if (!Export(m_hSession, m_hExchange, SIMPLEBLOB, &wrapped)) return false;
    if (!m_csp->CPImportKey(m_hProv, wrapped.data(), static_cast<DWORD>(wrapped.size()), m_hExchange, 0, &m_hUnwrapped))
      return Failed("CPImportKey(SIMPLEBLOB)");
    if (!m_csp->CPDecrypt(m_hProv, m_hUnwrapped, 0, TRUE, 0, data.data(), &cb)) return Failed("CPDecrypt");
    if (cb > data.size() || Bytes(data.begin(), data.begin() + cb) != message)
      return Fault("the token's unwrapped session key decrypts to other bytes");
    return true;
  }

  // Every handle goes; a released context is closed for good.
  void Close() {
    if (m_hProv == 0) return;
    if (m_hHash) m_csp->CPDestroyHash(m_hProv, m_hHash);
    for (HCRYPTKEY h : {m_hSig, m_hExchange, m_hSession, m_hUnwrapped})
      if (h) m_csp->CPDestroyKey(m_hProv, h);
    if (!m_csp->CPReleaseContext(m_hProv, 0))
      Fault("CPReleaseContext of an open context failed with " + HexCode(GetLastError()));
    if (m_csp->CPReleaseContext(m_hProv, 0) || GetLastError() != NTE_BAD_UID) Fault("a released context is still open");
    m_hProv = 0;
  }

  ICSPImpl* m_csp;
  std::string m_name;
  WorkerLog& m_log;
  HCRYPTPROV m_hProv = 0;
  HCRYPTHASH m_hHash = 0;
  HCRYPTKEY m_hSig = 0, m_hExchange = 0, m_hSession = 0, m_hUnwrapped = 0;
};

ICSPImpl* LoadProvider(const std::string& folder, std::string* why) {
  PFN_CreateICSPImpl pfn = moduletest::LoadModule(folder + "/libqpd310_cspimpl.so", why);
  return pfn ? pfn() : nullptr;
}

class SoakWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("SOAK_OUT") == nullptr) GTEST_SKIP() << "run by SoakStack";
  }
};

TEST_F(SoakWorker, DISABLED_Run) {
  const std::string out = std::getenv("SOAK_OUT"), container = std::getenv("SOAK_CONTAINER");
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::atol(std::getenv("SOAK_MS")));
  std::mt19937 rng(static_cast<uint32_t>(std::atol(std::getenv("SOAK_SEED"))));
  std::string why;
  ICSPImpl* csp = LoadProvider(std::getenv("SOAK_MODULE"), &why);
  ASSERT_NE(nullptr, csp) << why;
  WorkerLog log;
  int fdsFirst = -1;
  while (Clock::now() < deadline) {
    Road road(csp, container, log);
    ++log.iterations;
    if (road.Run(rng)) ++log.completed;
    if (fdsFirst < 0 && log.completed > 0) fdsFirst = OpenDescriptors();
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 50));
  }
  const int fdsLast = OpenDescriptors();
  std::ofstream o(out);
  o << "iterations " << log.iterations << "\ncompleted " << log.completed << "\ncreated " << log.created
    << "\nsignature " << log.signatureKey << "\nexchange " << log.exchangeKey << "\n";
  if (fdsFirst >= 0 && fdsLast > fdsFirst + 8)
    log.faults.push_back("descriptors grew from " + std::to_string(fdsFirst) + " to " + std::to_string(fdsLast));
  for (const auto& e : log.errors) o << "error " << e.second << " " << e.first << "\n";
  for (const auto& f : log.failures) o << "failure " << f.first << " " << f.second << "\n";
  for (const std::string& f : log.faults) o << "fault " << f << "\n";
  o.close();
  csp->Release();
}

// A fresh process: the containers the token lists, and the key pairs of the ones named.
TEST_F(SoakWorker, DISABLED_Check) {
  std::string why;
  ICSPImpl* csp = LoadProvider(std::getenv("SOAK_MODULE"), &why);
  ASSERT_NE(nullptr, csp) << why;
  std::ofstream o(std::getenv("SOAK_OUT"));
  HCRYPTPROV h = 0;
  ASSERT_TRUE(csp->CPAcquireContext(&h, nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT, nullptr))
      << std::hex << GetLastError();
  for (DWORD dwFlags = CRYPT_FIRST;; dwFlags = CRYPT_NEXT) {
    char szName[260] = {0};
    DWORD cb = sizeof szName - 1;
    if (!csp->CPGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(szName), &cb, dwFlags)) {
      EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
      break;
    }
    o << "listed " << szName << "\n";
  }
  EXPECT_TRUE(csp->CPReleaseContext(h, 0));
  std::istringstream names(std::getenv("SOAK_CONTAINERS"));
  for (std::string name; std::getline(names, name, ',');) {
    HCRYPTPROV hc = 0;
    if (!csp->CPAcquireContext(&hc, name.c_str(), CRYPT_SILENT, nullptr)) {
      o << "unopened " << name << " " << HexCode(GetLastError()) << "\n";
      continue;
    }
    for (DWORD dwKeySpec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
      HCRYPTKEY k = 0;
      if (csp->CPGetUserKey(hc, dwKeySpec, &k)) {
        o << (dwKeySpec == AT_SIGNATURE ? "signature " : "exchange ") << name << "\n";
        csp->CPDestroyKey(hc, k);
      }
    }
    csp->CPReleaseContext(hc, 0);
  }
  o.close();
  csp->Release();
}

// Acquisitions of a container the token does not hold, silent and not, one after the other; the
// last error of each, one a line.
TEST_F(SoakWorker, DISABLED_Acquire) {
  std::string why;
  ICSPImpl* csp = LoadProvider(std::getenv("SOAK_MODULE"), &why);
  ASSERT_NE(nullptr, csp) << why;
  std::ofstream o(std::getenv("SOAK_OUT"));
  for (DWORD dwFlags : {static_cast<DWORD>(CRYPT_SILENT), 0u, static_cast<DWORD>(CRYPT_SILENT)}) {
    HCRYPTPROV h = 0;
    if (csp->CPAcquireContext(&h, "absent", dwFlags, nullptr)) {
      o << "opened\n";
      csp->CPReleaseContext(h, 0);
    } else {
      o << HexCode(GetLastError()) << "\n";
    }
  }
  o.close();
  csp->Release();
}

// ---- The controller -------------------------------------------------------------------------------

// Runs one of the worker tests in a process of its own, its output into the log file.
pid_t Spawn(const char* szTest, const std::vector<std::pair<std::string, std::string>>& env, const std::string& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    const std::string filter = std::string("--gtest_filter=SoakWorker.DISABLED_") + szTest;
    execl("/proc/self/exe", "soak-worker", filter.c_str(), "--gtest_also_run_disabled_tests",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Waits for the process until the time given; kills it after that (a hang). Its exit status, 128 +
// the signal when it was killed, -1 for a hang.
int Reap(pid_t pid, Clock::time_point until) {
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The last lines of a file.
std::string Tail(const std::string& path, size_t count = 30) {
  const std::vector<std::string> lines = Lines(path);
  std::string text;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) text += lines[i] + "\n";
  return text;
}

// The worker processes of a run; those still running when it ends (a failed assertion) are ended.
struct Children {
  std::vector<pid_t> pids;
  ~Children() {
    for (pid_t pid : pids)
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
  }
};

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// The module with the scripted user-interface library beside it, so that no real dialog can ever
// wait for a person (the workers' contexts are silent and show none).
fs::path ModuleFolder() {
  const fs::path folder = fs::path(testsupport::RunFolder()) / "soak-module";
  fs::create_directories(folder);
  fs::copy_file(moduletest::BinDir() + "libqpd310_cspimpl.so", folder / "libqpd310_cspimpl.so",
                fs::copy_options::overwrite_existing);
  fs::copy_file(moduletest::BinDir() + "libfakesafeui.so", folder / "libDE_DI32.so",
                fs::copy_options::overwrite_existing);
  return folder;
}

// How long after the token is back a pass that met the disruption may still fail: the pass under
// way ends, and the provider notices the token's return. Generous, since a sanitizer build on a
// loaded machine is slow: a token that is present and settled still fails nothing.
constexpr long long kSettleMs = 5000;

TEST(SoakStack, ProcessesRideOutRemovalsAndRestarts) {
  const char* ci = std::getenv("CI");
  int seconds = EnvInt("CSPP11_SOAK", 0);
  if (seconds <= 0 && ci && std::string(ci) == "true") seconds = 30;
  if (seconds <= 0) GTEST_SKIP() << "the soak runs with CSPP11_SOAK=SECONDS (and always under CI=true)";
  const int processes = std::max(1, EnvInt("CSPP11_SOAK_PROCESSES", 4));
  const bool withPcscd = EnvInt("CSPP11_SOAK_PCSCD", 0) != 0;
  const uint32_t seed = static_cast<uint32_t>(EnvInt("CSPP11_SOAK_SEED", static_cast<int>(time(nullptr) & 0x7FFFFFFF)));
  std::printf("soak: %d s, %d processes, seed %u (CSPP11_SOAK_SEED repeats it)\n", seconds, processes, seed);

  integration::PcscHarness harness;
  std::vector<integration::SimulatedCard> cards(1);
  cards[0].args = {"--serial", kSerial, "--label", "Soak", "--personalise", std::string("12345678:") + kUserPIN};
  PCSC_HARNESS_START(harness, cards);

  const fs::path folder = ModuleFolder();

  std::mt19937 rng(seed);
  Children workers;
  std::vector<std::string> outs, names;
  for (int i = 0; i < processes; ++i) {
    names.push_back("soak-" + std::to_string(i));
    outs.push_back(testsupport::RunFolder() + "/soak-" + std::to_string(i) + ".txt");
    workers.pids.push_back(Spawn("Run",
                                 {{"SOAK_OUT", outs.back()},
                                  {"SOAK_CONTAINER", names.back()},
                                  {"SOAK_MS", std::to_string(seconds * 1000)},
                                  {"SOAK_SEED", std::to_string(rng())},
                                  {"SOAK_MODULE", folder.string()}},
                                 outs.back() + ".log"));
  }

  // Removals and restarts at random until the deadline; the token is back at the end.
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  int removals = 0, restarts = 0, pcscdRestarts = 0;
  // Each disruption from its start until pcsc-lite lists the card again.
  std::vector<std::pair<long long, long long>> disruptions;
  auto pause = [&](int lo, int hi) { std::this_thread::sleep_for(std::chrono::milliseconds(lo + rng() % (hi - lo))); };
  while (Clock::now() < deadline) {
    pause(1000, 4000);
    if (Clock::now() >= deadline) break;
    std::string why;
    const long long start = NowMs();
    if (withPcscd && rng() % 3 == 0) {
      ASSERT_TRUE(harness.RestartPcscd(&why)) << why;
      ++pcscdRestarts;
    } else if (rng() % 2) {
      ASSERT_TRUE(harness.RemoveCard(0));
      ++removals;
      pause(200, 2000);
      ASSERT_TRUE(harness.InsertCard(0));
    } else {
      // On a loaded machine pcsc-lite may see the card go late: a second try before giving up.
      ASSERT_TRUE(harness.RestartSimulator(0, &why) || harness.RestartSimulator(0, &why)) << why;
      ++restarts;
    }
    ASSERT_TRUE(harness.WaitForCard(0, true)) << "the token did not come back";
    disruptions.emplace_back(start, NowMs());
  }
  std::printf("soak: %d removals, %d simulator restarts, %d pcscd restarts\n", removals, restarts, pcscdRestarts);

  // Each worker ends its pass after the deadline; one that does not within the grace hangs.
  const auto until = Clock::now() + std::chrono::seconds(45);
  int completed = 0;
  long long latest = 0;
  std::vector<std::string> made;
  std::map<std::string, bool> signature, exchange;
  for (int i = 0; i < processes; ++i) {
    const int status = Reap(workers.pids[i], until);
    workers.pids[i] = -1;
    EXPECT_EQ(0, status) << names[i] << (status < 0 ? ": hangs" : ": ended badly") << "; its output ends:\n"
                         << Tail(outs[i] + ".log");
    for (const std::string& line : Lines(outs[i])) {
      std::istringstream words(line);
      std::string key;
      words >> key;
      int value = 0;
      if (key == "fault") ADD_FAILURE() << names[i] << ": " << line.substr(6);
      if (key == "error") std::printf("soak: %s: %s\n", names[i].c_str(), line.c_str());
      long long at = 0;
      if (key == "failure" && (words >> at)) {
        // The token was present and settled: nothing may fail then, whatever the code.
        long long late = -1;
        for (const auto& d : disruptions)
          if (at >= d.first && (late < 0 || at - d.second < late)) late = std::max(0LL, at - d.second);
        if (late >= 0) latest = std::max(latest, late);
        if (late < 0 || late > kSettleMs)
          ADD_FAILURE() << names[i] << ": " << line.substr(line.find(' ', 8) + 1) << " with the token present "
                        << (late < 0 ? std::string("from the start") : std::to_string(late) + " ms after it came back");
      }
      if (key == "completed" && (words >> value)) completed += value;
      if (key == "created" && (words >> value) && value) made.push_back(names[i]);
      if (key == "signature" && (words >> value)) signature[names[i]] = value != 0;
      if (key == "exchange" && (words >> value)) exchange[names[i]] = value != 0;
    }
  }
  std::printf("soak: %d passes completed; failures up to %lld ms after the token came back\n", completed, latest);
  EXPECT_GT(completed, 0) << "no pass of the main road got through";

  // A fresh process reads the token: each container made is listed once and holds its key pairs;
  // nothing else is listed.
  ASSERT_TRUE(harness.WaitForCard(0, true));
  const std::string checkOut = testsupport::RunFolder() + "/soak-check.txt";
  std::string all;
  for (const std::string& n : names) all += (all.empty() ? "" : ",") + n;
  const pid_t checker = Spawn(
      "Check", {{"SOAK_OUT", checkOut}, {"SOAK_MODULE", folder.string()}, {"SOAK_CONTAINERS", all}}, checkOut + ".log");
  ASSERT_EQ(0, Reap(checker, Clock::now() + std::chrono::seconds(60))) << Tail(checkOut + ".log");
  std::map<std::string, int> listed;
  std::map<std::string, bool> hasSig, hasExch;
  for (const std::string& line : Lines(checkOut)) {
    std::istringstream words(line);
    std::string key, name;
    words >> key >> name;
    if (key == "listed") ++listed[name];
    if (key == "signature") hasSig[name] = true;
    if (key == "exchange") hasExch[name] = true;
    if (key == "unopened") std::printf("soak: check: %s\n", line.c_str());
  }
  for (const auto& l : listed) {
    EXPECT_EQ(1, l.second) << l.first << " is listed more than once";
    EXPECT_TRUE(std::find(made.begin(), made.end(), l.first) != made.end() ||
                std::find(names.begin(), names.end(), l.first) != names.end())
        << l.first << " was never made";
  }
  for (const std::string& n : made) {
    EXPECT_EQ(1, listed[n]) << n << " was made but is not listed";
    EXPECT_TRUE(!signature[n] || hasSig[n]) << n << " lost its signature key pair";
    EXPECT_TRUE(!exchange[n] || hasExch[n]) << n << " lost its exchange key pair";
  }

  // The card image itself, read by the simulator's own engine from a copy: one record for each
  // container made, whole key pairs where they were generated.
  const std::string copy = testsupport::RunFolder() + "/soak-image.copy";
  fs::copy_file(harness.ImagePath(0), copy, fs::copy_options::overwrite_existing);
  std::string error;
  auto engine = tokensim::CardEngine::Open(copy, tokensim::CardOptions(), &error);
  ASSERT_NE(nullptr, engine) << error;
  CEngineDevice reader(engine.get());
  ASSERT_EQ(CVR_OK, reader.Open("Calvorin SmartCard Reader 9 00 00", 0));
  ASSERT_EQ(CVR_OK, reader.SelectFile(FID_SAFEAPP));
  ContainerFile file;
  DWORD dwRecords = 0;
  ASSERT_EQ(CVR_OK, IContainer::ReadContainerFile(&reader, &file, &dwRecords));
  constexpr BYTE kPairWhole = 0x11;
  // Every record in use belongs to a container of the run: a creation cut short leaves none behind
  // under another name, nor a second one under its own.
  for (DWORD i = 0; i < dwRecords; ++i) {
    if (file.records[i].bState == CV_CONTAINER_STATE_FREE) continue;
    EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                            [&](const std::string& n) { return ContainerNameEquals(file.records[i], n.c_str()); }))
        << "record " << i << " in use (state " << int(file.records[i].bState) << ") names no container of the run";
  }
  for (const std::string& n : names) {
    int records = 0;
    for (DWORD i = 0; i < dwRecords; ++i) {
      if (!ContainerNameEquals(file.records[i], n.c_str()) || file.records[i].bState == CV_CONTAINER_STATE_FREE)
        continue;
      ++records;
      EXPECT_TRUE(!exchange[n] || file.records[i].bKeyFlags[0] == kPairWhole) << n << ": exchange pair on the card";
      EXPECT_TRUE(!signature[n] || file.records[i].bKeyFlags[1] == kPairWhole) << n << ": signature pair on the card";
    }
    const bool wasMade = std::find(made.begin(), made.end(), n) != made.end();
    EXPECT_LE(records, 1) << n << " has " << records << " records on the card";
    EXPECT_TRUE(!wasMade || records == 1) << n << " has no record on the card";
  }
}

// A token whose container list cannot be read may hold the container asked for: the failure of the
// read is the answer, never "no such container" (on which a caller would make the container anew).
// The card fails the selection of the container list once for each of the first two acquisitions
// (its faults apply one after the other).
TEST(SoakStack, UnreadableContainerListIsNoMissingContainer) {
  integration::PcscHarness harness;
  std::vector<integration::SimulatedCard> cards(1);
  cards[0].args = {"--serial",      kSerial,
                   "--label",       "Soak",
                   "--personalise", std::string("12345678:") + kUserPIN,
                   "--fault",       "sw,match=00A4000002EF02,sw=6F00",
                   "--fault",       "sw,match=00A4000002EF02,sw=6F00"};
  PCSC_HARNESS_START(harness, cards);
  const std::string out = testsupport::RunFolder() + "/soak-acquire.txt";
  const pid_t child = Spawn("Acquire", {{"SOAK_OUT", out}, {"SOAK_MODULE", ModuleFolder().string()}}, out + ".log");
  ASSERT_EQ(0, Reap(child, Clock::now() + std::chrono::seconds(60))) << Tail(out + ".log");
  const std::vector<std::string> codes = Lines(out);
  ASSERT_EQ(3u, codes.size());
  std::printf("acquisitions: %s %s %s\n", codes[0].c_str(), codes[1].c_str(), codes[2].c_str());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(HexCode(NTE_BAD_KEYSET), codes[i]) << i;
    EXPECT_NE(HexCode(0), codes[i]) << i;
    ASSERT_NE("opened", codes[i]) << i;
    EXPECT_TRUE(Documented(static_cast<DWORD>(std::stoul(codes[i], nullptr, 16)))) << codes[i];
  }
  // The card answers again: the container is not there.
  EXPECT_EQ(HexCode(NTE_BAD_KEYSET), codes[2]);
}

}  // namespace
