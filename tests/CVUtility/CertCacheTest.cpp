// The certificate cache folder: file names, the record rules, the clean-ups and appenders in two
// processes, over the real store folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "CVPlatform/CLockedFile.h"
#include "CVPlatform/WinBase.h"
#include "CVUtility/Certificate/CertCache.h"
#include "CVUtility/Certificate/ICertificate.h"
#include "CertFixtures.h"
#include "support/TestEnvironment.h"

namespace {

using certfixtures::Bytes;
using certfixtures::CertSpec;
using certfixtures::ListFolder;
using certfixtures::MakeCert;
using certfixtures::ScopedStoreRoot;

constexpr size_t kRecord = 2048;

std::string CacheDir() { return testsupport::RunFolder() + "/tmp/CVCertCache"; }
std::string CacheFile(const std::string& serial) { return CacheDir() + "/CLVN7E3C86A3-" + serial + ".certc"; }

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void AppendRaw(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes Record(const Bytes& der) {
  Bytes rec(kRecord, 0);
  std::memcpy(rec.data(), der.data(), std::min(der.size(), kRecord));
  return rec;
}

ICertificate* MakeObject(const Bytes& der, DWORD type = CV_CERT_TYPE_USER) {
  ICertificate* cert = nullptr;
  DWORD len = static_cast<DWORD>(der.size());
  EXPECT_EQ(CVR_OK, ICertificate::CreateICertificate(&type, der.data(), &len, &cert));
  return cert;
}

// Registers a user certificate in "MY" and appends it to the serial's cache file.
void RegisterAndCache(const Bytes& der, const char* serial) {
  ICertificate* cert = MakeObject(der);
  ASSERT_NE(nullptr, cert);
  EXPECT_EQ(CVR_OK, cert->Register(CV_CERT_PROVIDER_NAME, "\\\\@1\\KEY", CV_CERT_HINT_EXCHANGE));
  EXPECT_EQ(CVR_OK, cert->AddToCache(&serial));
  cert->Release();
}

class CertCache : public ::testing::Test {
 protected:
  std::string My() const { return root.Store("CurrentUser", "MY"); }
  ScopedStoreRoot root;
};

TEST_F(CertCache, FolderAndFileNames) {
  char name[260];
  GetCertCacheFileName(name, "0123ABCD");
  EXPECT_EQ(CacheFile("0123ABCD"), name);
  struct stat st;
  ASSERT_EQ(0, lstat(CacheDir().c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0700u, st.st_mode & 0777);

  // A serial that would lead out of the folder, or that does not fit, names no file.
  const std::string tooLong(300, 'A');
  for (const char* serial : {"", "../0123", "AB/CD", "AB\nCD", tooLong.c_str()}) {
    GetCertCacheFileName(name, serial);
    EXPECT_STREQ("", name) << serial;
  }
  EXPECT_EQ(CVR_INVALID_PARAMETER, ClearCertCache("AB/CD"));
}

// The folder is shared by the processes of one user only: one that others may write (made before
// this user's first use) is refused, and nothing is written into it.
TEST_F(CertCache, FolderThatOthersMayWriteIsNotUsed) {
  const Bytes der = MakeCert(CertSpec());
  char name[260];
  GetCertCacheFileName(name, "OPEN");
  ASSERT_EQ(CacheFile("OPEN"), name);
  ASSERT_EQ(0, chmod(CacheDir().c_str(), 0777));
  char dir[260];
  GetCertCacheDir(dir);
  GetCertCacheFileName(name, "OPEN");
  const DWORD len = static_cast<DWORD>(der.size());
  ICertificate* cert = MakeObject(der);
  const char* serial = "OPEN";
  const CVRV objectAppend = cert->AddToCache(&serial);
  cert->Release();
  const CVRV append = AddToCache("OPEN", der.data(), &len);
  const bool written = Exists(CacheFile("OPEN"));
  const CVRV clear = ClearCertCache("OPEN");
  ASSERT_EQ(0, chmod(CacheDir().c_str(), 0700));
  EXPECT_STREQ("", dir);
  EXPECT_STREQ("", name);
  EXPECT_EQ(CVR_GENERAL_FAILURE, objectAppend);
  EXPECT_EQ(CVR_GENERAL_FAILURE, append);
  EXPECT_EQ(CVR_GENERAL_FAILURE, clear);
  EXPECT_FALSE(written);
  std::remove(CacheFile("OPEN").c_str());
}

TEST_F(CertCache, ArgumentErrors) {
  const Bytes der = MakeCert(CertSpec());
  ICertificate* cert = MakeObject(der);
  const char* empty = "";
  const char* none = nullptr;
  EXPECT_EQ(CVR_INVALID_PARAMETER, cert->AddToCache(nullptr));
  EXPECT_EQ(CVR_INVALID_PARAMETER, cert->AddToCache(&none));
  EXPECT_EQ(CVR_INVALID_PARAMETER, cert->AddToCache(&empty));
  cert->Release();
  DWORD len = static_cast<DWORD>(der.size());
  DWORD zero = 0;
  EXPECT_EQ(CVR_INVALID_PARAMETER, AddToCache("S1", nullptr, &len));
  EXPECT_EQ(CVR_INVALID_PARAMETER, AddToCache("S1", der.data(), &zero));
  EXPECT_EQ(CVR_INVALID_PARAMETER, AddToCache("S1", der.data(), nullptr));
  EXPECT_EQ(CVR_INVALID_PARAMETER, ClearCertCache(nullptr));
  EXPECT_EQ(CVR_INVALID_PARAMETER, ClearCertCache(""));
  EXPECT_EQ(CVR_INVALID_PARAMETER, UnRegisterAndClearCertCacheByFileName(""));
  EXPECT_FALSE(Exists(CacheFile("S1")));
}

TEST_F(CertCache, ClearUnregistersEveryRecordAndDeletesTheFile) {
  const Bytes big = MakeCert(CertSpec());  // 30 82 hi lo
  CertSpec smallSpec;
  smallSpec.keyIndex = 3;
  smallSpec.subjectCN = smallSpec.issuerCN = "E";
  const Bytes small = MakeCert(smallSpec);  // 30 81 len
  ASSERT_EQ(0x82, big[1]);
  ASSERT_EQ(0x81, small[1]);
  CertSpec otherSpec;
  otherSpec.keyIndex = 1;
  const Bytes other = MakeCert(otherSpec);  // registered but never cached: it stays

  RegisterAndCache(big, "C1");
  AppendRaw(CacheFile("C1"), Bytes(kRecord, 0));  // a record of zeros is skipped
  RegisterAndCache(small, "C1");
  ICertificate* kept = MakeObject(other);
  ASSERT_EQ(CVR_OK, kept->Register(CV_CERT_PROVIDER_NAME, "\\\\@1\\OTHER", 1));
  kept->Release();
  ASSERT_EQ(3 * kRecord, FileSize(CacheFile("C1")));
  const Bytes file = certfixtures::ReadBytes(CacheFile("C1"));
  ASSERT_EQ(Record(big), Bytes(file.begin(), file.begin() + kRecord));
  ASSERT_EQ(6u, ListFolder(My()).size());  // three certificates with their properties

  EXPECT_EQ(CVR_OK, ClearCertCache("C1"));
  EXPECT_FALSE(Exists(CacheFile("C1")));
  const std::string keptStem = certfixtures::Sha1Hex(other);
  EXPECT_EQ((std::vector<std::string>{keptStem + ".der", keptStem + ".properties"}), ListFolder(My()));
}

TEST_F(CertCache, ClearOfAMissingFileSucceedsAndLeavesNoFile) {
  EXPECT_EQ(CVR_OK, ClearCertCache("NEVER"));
  EXPECT_FALSE(Exists(CacheFile("NEVER")));
}

TEST_F(CertCache, HundredRecordsTakeOneMoreThenTheFileIsCleared) {
  const Bytes der = MakeCert(CertSpec());
  RegisterAndCache(der, "FULL");
  const char* serial = "FULL";
  ICertificate* cert = MakeObject(der);
  for (int i = 1; i < 100; ++i) ASSERT_EQ(CVR_OK, cert->AddToCache(&serial));
  ASSERT_EQ(100 * kRecord, FileSize(CacheFile("FULL")));
  EXPECT_EQ(CVR_OK, cert->AddToCache(&serial));  // still valid before this append
  EXPECT_EQ(101 * kRecord, FileSize(CacheFile("FULL")));
  ASSERT_EQ(2u, ListFolder(My()).size());

  // Not valid now: the next append unregisters the whole records, deletes the file and fails.
  EXPECT_EQ(CVR_GENERAL_FAILURE, cert->AddToCache(&serial));
  EXPECT_FALSE(Exists(CacheFile("FULL")));
  EXPECT_TRUE(ListFolder(My()).empty());
  cert->Release();
}

TEST_F(CertCache, TornFileIsUnregisteredAndDeletedByAppendOrClear) {
  const Bytes der = MakeCert(CertSpec());
  for (bool byClear : {false, true}) {
    SCOPED_TRACE(byClear ? "clear" : "append");
    RegisterAndCache(der, "TORN");
    AppendRaw(CacheFile("TORN"), Bytes(5, 0x30));  // a record cut short by a crash
    ASSERT_EQ(kRecord + 5, FileSize(CacheFile("TORN")));
    ASSERT_EQ(2u, ListFolder(My()).size());
    const DWORD len = static_cast<DWORD>(der.size());
    EXPECT_EQ(CVR_GENERAL_FAILURE, byClear ? ClearCertCache("TORN") : AddToCache("TORN", der.data(), &len));
    EXPECT_FALSE(Exists(CacheFile("TORN")));
    EXPECT_TRUE(ListFolder(My()).empty());  // the whole record before the tear was unregistered
  }
}

TEST_F(CertCache, RecordLengthIsBoundedByTheRecord) {
  const Bytes der = MakeCert(CertSpec());
  // Planted headers: a length beyond the record, the short and the three-byte forms. None may be
  // read past the record, and the good record after them is still unregistered.
  Bytes huge(kRecord, 0xAB);
  huge[0] = 0x30, huge[1] = 0x82, huge[2] = 0xFF, huge[3] = 0xFF;
  Bytes shortForm(kRecord, 0);
  shortForm[0] = 0x30, shortForm[1] = 0x7F;
  Bytes threeBytes(kRecord, 0);
  threeBytes[0] = 0x30, threeBytes[1] = 0x83, threeBytes[2] = 0x01;
  // A real certificate longer than a record: its header asks for more bytes than the record holds,
  // and a decoder given that length would read on past the record.
  CertSpec longSpec;
  longSpec.subjectCN = std::string(2100, 'L');
  const Bytes longCert = MakeCert(longSpec);
  ASSERT_GT(longCert.size(), kRecord);
  ASSERT_EQ(0x82, longCert[1]);
  for (const Bytes& rec : {huge, shortForm, threeBytes, Record(longCert)}) AppendRaw(CacheFile("PLANT"), rec);
  RegisterAndCache(der, "PLANT");
  ASSERT_EQ(5 * kRecord, FileSize(CacheFile("PLANT")));
  EXPECT_EQ(CVR_OK, ClearCertCache("PLANT"));
  EXPECT_TRUE(ListFolder(My()).empty());
  EXPECT_FALSE(Exists(CacheFile("PLANT")));
}

TEST_F(CertCache, AppendKeepsAtMostOneRecordOfACertificate) {
  // A certificate object keeps 2048 bytes of a longer input; the record holds exactly those.
  Bytes longInput(3000, 0x5A);
  longInput[0] = 0x30, longInput[1] = 0x82, longInput[2] = 0x0B, longInput[3] = 0xB4;
  ICertificate* cert = MakeObject(longInput);
  const char* serial = "LONG";
  EXPECT_EQ(CVR_OK, cert->AddToCache(&serial));
  cert->Release();
  EXPECT_EQ(Bytes(longInput.begin(), longInput.begin() + kRecord), certfixtures::ReadBytes(CacheFile("LONG")));
  const DWORD len = 3000;
  EXPECT_EQ(CVR_OK, AddToCache("LONG", longInput.data(), &len));
  EXPECT_EQ(2 * kRecord, FileSize(CacheFile("LONG")));
  EXPECT_EQ(CVR_OK, ClearCertCache("LONG"));
}

TEST_F(CertCache, ClearStaleCachesKeepsTheListedSerials) {
  const Bytes kept = MakeCert(CertSpec());
  CertSpec otherSpec;
  otherSpec.keyIndex = 1;
  const Bytes other = MakeCert(otherSpec);
  RegisterAndCache(kept, "KEEP1");
  RegisterAndCache(other, "GONE1");
  const DWORD len = static_cast<DWORD>(other.size());
  ASSERT_EQ(CVR_OK, AddToCache("GONE2", other.data(), &len));
  const std::string readOnly = CacheFile("RDONLY");  // a read-only file is left alone
  AppendRaw(readOnly, Record(kept));
  chmod(readOnly.c_str(), 0400);

  const char serials[1][33] = {"KEEP1"};
  EXPECT_EQ(CVR_OK, ClearStaleCertCaches(serials, 1));
  EXPECT_TRUE(Exists(CacheFile("KEEP1")));
  EXPECT_FALSE(Exists(CacheFile("GONE1")));
  EXPECT_FALSE(Exists(CacheFile("GONE2")));
  EXPECT_TRUE(Exists(readOnly));
  const std::string stem = certfixtures::Sha1Hex(kept);
  EXPECT_EQ((std::vector<std::string>{stem + ".der", stem + ".properties"}), ListFolder(My()));
  EXPECT_EQ(CVR_OK, ClearCertCache("KEEP1"));
  chmod(readOnly.c_str(), 0600);
  std::remove(readOnly.c_str());
}

// Appenders in two processes at once: every record lands, none overwrites another.
TEST_F(CertCache, TwoProcessesAppendingLoseNoRecord) {
  constexpr int kPerProcess = 50;
  int go[2];
  ASSERT_EQ(0, pipe(go));
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) < 0) _exit(2);  // end of file: both start
      for (int i = 0; i < kPerProcess; ++i) {
        BYTE rec[8] = {0x30, 0x82, 0x00, 0x04, static_cast<BYTE>(p), static_cast<BYTE>(i), 0xCC, 0xDD};
        const DWORD len = sizeof rec;
        if (AddToCache("TWOPROC", rec, &len) != CVR_OK) _exit(1);
      }
      _exit(0);
    }
  }
  close(go[0]);
  close(go[1]);  // both start now
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Bytes file = certfixtures::ReadBytes(CacheFile("TWOPROC"));
  ASSERT_EQ(2 * kPerProcess * kRecord, file.size());
  std::set<std::pair<int, int>> seen;
  for (size_t off = 0; off < file.size(); off += kRecord) {
    ASSERT_EQ(0x30, file[off]);
    seen.insert({file[off + 4], file[off + 5]});
  }
  EXPECT_EQ(static_cast<size_t>(2 * kPerProcess), seen.size());
  EXPECT_EQ(CVR_OK, ClearCertCache("TWOPROC"));
}

// A clear that deletes the file while an appender waits for its lock: the appender writes into a
// new file under the name, never into the deleted one.
TEST(LockedFile, WaiterOpensTheFileThatReplacedADeletedOne) {
  const std::string path = testsupport::RunFolder() + "/tmp/locked.bin";
  cvplatform::CLockedFile holder;
  ASSERT_EQ(ERROR_SUCCESS, holder.OpenLocked(path.c_str()));
  ASSERT_EQ(ERROR_SUCCESS, holder.WriteAt(0, "old", 3));
  std::atomic<bool> locked{false};
  uint64_t waiterSize = 99;
  std::thread waiter([&] {
    cvplatform::CLockedFile file;
    if (file.OpenLocked(path.c_str()) != ERROR_SUCCESS) return;
    locked = true;
    file.GetSize(&waiterSize);
    file.WriteAt(waiterSize, "new", 3);
  });
  usleep(100 * 1000);
  EXPECT_FALSE(locked.load());  // the lock also holds between threads of one process
  ASSERT_EQ(ERROR_SUCCESS, holder.Unlink());
  holder.Close();
  waiter.join();
  EXPECT_TRUE(locked.load());
  EXPECT_EQ(0u, waiterSize);
  EXPECT_EQ("new", certfixtures::ReadText(path));
  std::remove(path.c_str());
}

TEST(LockedFile, RefusesLinksAndForeignFolders) {
  const std::string base = testsupport::RunFolder() + "/tmp/lf";
  std::filesystem::create_directories(base);
  const std::string target = base + "/target";
  AppendRaw(target, Bytes{1});
  ASSERT_EQ(0, symlink(target.c_str(), (base + "/link").c_str()));
  cvplatform::CLockedFile file;
  EXPECT_EQ(ERROR_ACCESS_DENIED, file.OpenLocked((base + "/link").c_str()));
  EXPECT_EQ(ERROR_ACCESS_DENIED, file.OpenLocked(base.c_str()));  // a folder
  chmod(target.c_str(), 0620);                                    // others may write it
  EXPECT_EQ(ERROR_ACCESS_DENIED, file.OpenLocked(target.c_str()));
  chmod(target.c_str(), 0600);
  EXPECT_EQ(ERROR_SUCCESS, file.OpenLocked(target.c_str()));
  file.Close();

  std::filesystem::create_directories(base + "/real");
  ASSERT_EQ(0, symlink((base + "/real").c_str(), (base + "/linked").c_str()));
  std::filesystem::create_directories(base + "/open");
  chmod((base + "/open").c_str(), 0777);
  EXPECT_EQ(ERROR_SUCCESS, cvplatform::CVMakePrivateFolder((base + "/fresh").c_str()));
  EXPECT_EQ(ERROR_SUCCESS, cvplatform::CVMakePrivateFolder((base + "/fresh").c_str()));
  EXPECT_EQ(ERROR_ACCESS_DENIED, cvplatform::CVMakePrivateFolder((base + "/linked").c_str()));
  EXPECT_EQ(ERROR_ACCESS_DENIED, cvplatform::CVMakePrivateFolder((base + "/open").c_str()));
  EXPECT_EQ(ERROR_ACCESS_DENIED, cvplatform::CVMakePrivateFolder(target.c_str()));
  std::filesystem::remove_all(base);
}

}  // namespace
