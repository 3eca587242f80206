// Real processes meeting in the shared blocks and caches: forked children, children that run this
// program afresh, a child killed while it holds a lock, and concurrent writers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "CVCache/CPKCSObjectChangeEventShareMemory.h"
#include "CVCache/CSlotInfoShareMemory.h"
#include "CVCache/CacheData.h"
#include "CVCache/ICache.h"
#include "CVCommon/LogTestUtil.h"
#include "CVPlatform/Settings.h"
#include "CacheTestSupport.h"

using cachetest::ExecChild;
using cachetest::RawView;
using cachetest::RunInChild;
using cachetest::StartChild;
using cachetest::WaitChild;

namespace {

const char kSlotMapping[] = "CLVN7E3C86A3-3645-4631-9CDB-E9FD45F2416ESlotInfoShareMemory";
const char kObjMapping[] = "CLVN7E3C86A3-C53A-45bc-826A-81F3BDA5284PKCSObjectChangeEventShareMemory";

// Empties a block, made by its class first when it does not exist yet.
template <class TBlock>
void ZeroBlock() {
  TBlock block;
  ASSERT_TRUE(block.Create());
  uint32_t size = block.GetSize();
  RawView raw(block.GetName(), size);
  ASSERT_NE(raw.data(), nullptr);
  std::memset(raw.data(), 0, size);
}

ICache* OpenCache(uint32_t kind) {
  const char* names[] = {"", CV_CACHE_NAME_DEV, CV_CACHE_NAME_PIN, CV_CACHE_NAME_SESSIONKEY, CV_CACHE_NAME_FORMATINFO};
  return ICache::CreateCache(names[kind], &kind);
}

// Child mode: opens the slot block in a fresh process and checks what the parent wrote.
int SlotCheckChild() {
  CSlotInfoShareMemory block;
  if (!block.Create()) return 10;
  if (block.IsInitialized() != 1) return 11;
  if (block.InitSlots({"Intruder"})) return 12;  // a second process never fills the block again
  std::vector<std::string> names;
  if (!block.GetDevNameList(names) || names != std::vector<std::string>{"Reader A", "Reader B"}) return 13;
  uint32_t id = 0;
  if (!block.FindSlotByDescription("TOKEN(01", &id) || id != 1) return 14;
  block.AddSlot("Child Reader");
  return 0;
}

}  // namespace

namespace cachetest {

int RunChildMode(const std::string& mode, const std::vector<std::string>& args) {
  if (mode == "slot-check") return SlotCheckChild();
  if (mode == "instances") {
    // The process-wide objects are used and left to their exit-time destructors.
    if (!CSlotInfoShareMemory::GetInstance()->Create()) return 30;
    if (!CPKCSObjectChangeEventShareMemory::GetInstance()->Create()) return 31;
    CPKCSObjectChangeEventShareMemory::GetInstance()->SetChangeStamp("EXITING", 5);
    return CSlotInfoShareMemory::GetInstance()->IsInitialized() == 1 ? 0 : 32;
  }
  if (mode == "pin-read" && args.size() == 2) {
    std::unique_ptr<ICache, void (*)(ICache*)> cache(OpenCache(CV_CACHE_KIND_PIN), [](ICache* p) {
      if (p) p->Release();
    });
    if (!cache) return 20;
    uint8_t flag = 0xEE;
    uint32_t len = static_cast<uint32_t>(args[0].size()), field = CV_CACHEPIN_LOGIN;
    if (cache->Get(args[0].c_str(), &len, &flag, &field) != 0) return 21;
    return flag == std::stoi(args[1]) ? 0 : 22;
  }
  return 96;
}

}  // namespace cachetest

namespace {

TEST(CrossProcess, AFreshProcessSeesTheSlotsAndNeverRefillsThem) {
  ZeroBlock<CSlotInfoShareMemory>();
  ZeroBlock<CPKCSObjectChangeEventShareMemory>();  // earlier tests may have taken all eight records
  cachetest::FakeOpener opener;
  opener.devices["Reader A"] = {0, "token", 0, false, "0123", 0};
  CSlotInfoShareMemory block;
  ASSERT_TRUE(block.Create());
  block.SetDeviceOpener(&opener);
  ASSERT_TRUE(block.InitSlots({"Reader A", "Reader B"}));
  ASSERT_EQ(ExecChild("slot-check", {}), 0);
  uint32_t id = 0;
  EXPECT_TRUE(block.FindSlotByDevName("child reader", &id));
  EXPECT_EQ(id, 3u);
  // Held here, the block outlives the child whatever the lifetime rule of named mappings.
  CPKCSObjectChangeEventShareMemory stamps;
  ASSERT_TRUE(stamps.Create());
  EXPECT_EQ(ExecChild("instances", {}), 0);
  EXPECT_TRUE(stamps.HasEntry("EXITING"));
  stamps.RemoveEntry("EXITING");
  SLOT_INFO info;
  ASSERT_TRUE(block.GetSlotInfo(1, &info));
  EXPECT_STREQ(info.szLabel, "TOKEN");  // the opener never zeroed the block
}

// A process killed while it holds a lock leaves the mutex abandoned: the next one gets it.
struct LockTarget {
  const char* what;
  std::function<bool()> lockAndWrite;  // in the child: open, lock, write a mark
  std::function<bool()> lockAndCheck;  // in the parent: lock (must succeed), find the mark, unlock
};

TEST(CrossProcess, ALockHeldByAKilledProcessIsTakenByTheNext) {
  ZeroBlock<CPKCSObjectChangeEventShareMemory>();
  // Held by the parent, the block and the cache outlive the killed child whatever the lifetime
  // rule of named mappings.
  CPKCSObjectChangeEventShareMemory heldBlock;
  ASSERT_TRUE(heldBlock.Create());
  std::unique_ptr<ICache, void (*)(ICache*)> heldCache(OpenCache(CV_CACHE_KIND_DEV), [](ICache* p) {
    if (p) p->Release();
  });
  ASSERT_NE(heldCache, nullptr);
  std::vector<LockTarget> targets = {
      {"object-change block",
       [] {
         auto* block = new CPKCSObjectChangeEventShareMemory();
         if (!block->Create() || block->Lock() != 0) return false;
         block->SetChangeStamp("KILLED", 42);
         return true;
       },
       [] {
         CPKCSObjectChangeEventShareMemory block;
         if (!block.Create() || block.Lock() != 0) return false;
         uint32_t stamp = 0;
         bool ok = block.GetChangeStamp("KILLED", &stamp) && stamp == 42;
         block.Unlock();
         return ok;
       }},
      {"record cache",
       [] {
         ICache* cache = OpenCache(CV_CACHE_KIND_DEV);
         if (!cache || cache->Clear() != 0 || cache->Lock() != 0) return false;
         uint32_t len = 6, field = CV_CACHEDEV_SESSIONS, v = 42;
         return cache->Set("KILLED", &len, &v, &field) == 0;
       },
       [] {
         ICache* cache = OpenCache(CV_CACHE_KIND_DEV);
         if (!cache) return false;
         bool ok = cache->Lock() == 0;
         uint32_t len = 6, field = CV_CACHEDEV_SESSIONS, v = 0;
         ok = ok && cache->Get("KILLED", &len, &v, &field) == 0 && v == 42;
         cache->Unlock();
         cache->Release();
         return ok;
       }},
  };
  for (const auto& target : targets) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = StartChild([&] {
      char c = target.lockAndWrite() ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1) return 1;
      for (;;) pause();
    });
    ASSERT_GT(pid, 0);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(c, 'y') << target.what;
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(WaitChild(pid), -1);
    alarm(60);  // a lock that never comes back fails the run instead of hanging it
    EXPECT_TRUE(target.lockAndCheck()) << target.what;
    EXPECT_EQ(RunInChild([&] { return target.lockAndCheck() ? 0 : 1; }), 0) << target.what;
    alarm(0);
  }
}

// Each process adds its own records and removes some of them while the others do the same; every
// record is accounted for afterwards.
TEST(CrossProcess, ConcurrentWritersLoseNoRecord) {
  const int kProcesses = 6, kKeys = 40;
  for (uint32_t kind : {CV_CACHE_KIND_DEV, CV_CACHE_KIND_PIN}) {
    std::unique_ptr<ICache, void (*)(ICache*)> cache(OpenCache(kind), [](ICache* p) { p->Release(); });
    ASSERT_NE(cache, nullptr);
    ASSERT_EQ(cache->Clear(), 0u);
    auto keyOf = [](int p, int k) {
      char key[17];
      std::snprintf(key, sizeof key, "P%02dK%02d0000000000", p, k);
      return std::string(key);
    };
    // Dev kind: a u32 field; PIN kind: the 17 reserved bytes carry the value.
    uint32_t field = kind == CV_CACHE_KIND_DEV ? CV_CACHEDEV_RESERVED : CV_CACHEPIN_RESERVED;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      children.push_back(StartChild([&, p] {
        ICache* mine = OpenCache(kind);
        if (!mine) return 1;
        for (int k = 0; k < kKeys; ++k) {
          uint8_t value[40] = {0};  // the larger of the two fields
          std::snprintf(reinterpret_cast<char*>(value), 17, "v%d.%d", p, k);
          uint32_t len = 16, f = field;
          if (mine->Set(keyOf(p, k).c_str(), &len, value, &f) != 0) return 2;
          if (k % 2 == 1 && !mine->Delete(keyOf(p, k - 1).c_str(), &len)) return 3;
        }
        mine->Release();
        return 0;
      }));
    }
    for (pid_t pid : children) EXPECT_EQ(WaitChild(pid), 0) << "kind " << kind;
    int present = 0;
    for (int p = 0; p < kProcesses; ++p) {
      for (int k = 0; k < kKeys; ++k) {
        uint8_t value[40] = {0};  // the larger of the two fields
        uint32_t len = 16, f = field;
        CVRV rv = cache->Get(keyOf(p, k).c_str(), &len, value, &f);
        if (k % 2 == 0) {
          EXPECT_EQ(rv, CVR_INVALID_PARAMETER) << keyOf(p, k);
        } else {
          ASSERT_EQ(rv, 0u) << keyOf(p, k);
          EXPECT_EQ(std::string(reinterpret_cast<char*>(value)), "v" + std::to_string(p) + "." + std::to_string(k));
          ++present;
        }
      }
    }
    EXPECT_EQ(present, kProcesses * kKeys / 2);
    // Freed positions were reused: the count never reached one position per key ever written.
    RawView raw(kind == CV_CACHE_KIND_DEV ? cachetest::kDevMapping : cachetest::kPinMapping, CV_CACHE_MAPPING_SIZE);
    uint32_t count = 0;
    std::memcpy(&count, raw.data(), 4);
    EXPECT_LE(count, static_cast<uint32_t>(kProcesses * (kKeys / 2 + 2)));
    int used = 0;
    for (uint32_t n = 0; n < count; ++n) used += raw.data()[8 + 545 * n + 32] != 0;
    EXPECT_EQ(used, present);
    ASSERT_EQ(cache->Clear(), 0u);
  }
}

TEST(CrossProcess, ConcurrentArrivalsGetDistinctSlots) {
  ZeroBlock<CSlotInfoShareMemory>();
  CSlotInfoShareMemory block;  // held across the children, whatever the lifetime rule
  ASSERT_TRUE(block.Create());
  ASSERT_TRUE(block.InitSlots({}));
  std::vector<pid_t> children;
  for (int p = 0; p < 14; ++p) {
    children.push_back(StartChild([p] {
      CSlotInfoShareMemory block;
      if (!block.Create()) return 1;
      block.AddSlot(("Reader " + std::to_string(p)).c_str());
      return 0;
    }));
  }
  for (pid_t pid : children) EXPECT_EQ(WaitChild(pid), 0);
  std::vector<std::string> names;
  ASSERT_TRUE(block.GetDevNameList(names));
  EXPECT_EQ(names.size(), 12u);  // two arrivals found every slot taken
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 12u);
}

// The block does not exist yet: eight processes race to create it and write at once. Exactly one
// creates it, and nobody's first write is wiped by a late zeroing. The children keep the block
// open until the parent has opened it, so that it lives on whatever the lifetime rule.
TEST(CrossProcess, ProcessesRacingToCreateABlockKeepEveryonesRecord) {
  std::filesystem::remove(cachetest::SharedObjectPath('f', kObjMapping));
  ASSERT_FALSE(std::filesystem::exists(cachetest::SharedObjectPath('f', kObjMapping)));
  int go[2], done[2], release[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  ASSERT_EQ(pipe(release), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < 8; ++p) {
    children.push_back(StartChild([p, &go, &done, &release] {
      close(go[1]);
      close(done[0]);
      close(release[1]);
      char c = 0;
      if (read(go[0], &c, 1) != 0) return 2;  // all start when the parent closes its end
      CPKCSObjectChangeEventShareMemory block;
      if (!block.Create()) return 1;
      std::string serial = "SERIAL" + std::to_string(p);
      block.SetChangeStamp(serial.c_str(), 1000 + p);  // one write each: a wiped one stays lost
      c = 'd';
      if (write(done[1], &c, 1) != 1) return 3;
      if (read(release[0], &c, 1) != 0) return 4;  // held until the parent closes its end
      return 0;
    }));
  }
  close(go[0]);
  close(go[1]);
  close(done[1]);
  close(release[0]);
  int written = 0;
  char c = 0;
  alarm(60);  // a child that failed holds the others: fail the run instead of hanging it
  while (written < 8 && read(done[0], &c, 1) == 1) ++written;
  alarm(0);
  close(done[0]);
  CPKCSObjectChangeEventShareMemory block;
  BOOL opened = block.Create();
  close(release[1]);
  for (pid_t pid : children) EXPECT_EQ(WaitChild(pid), 0);
  ASSERT_EQ(written, 8);
  ASSERT_TRUE(opened);
  std::set<std::string> serials;
  RawView raw(kObjMapping, sizeof(OBJ_CHANGE_EVENT_BLOCK));
  for (int i = 0; i < 8; ++i) serials.insert(reinterpret_cast<const char*>(raw.data() + 44 * i + 4));
  EXPECT_EQ(serials.size(), 8u);
  for (int p = 0; p < 8; ++p) {
    uint32_t stamp = 0;
    EXPECT_TRUE(block.GetChangeStamp(("SERIAL" + std::to_string(p)).c_str(), &stamp));
    EXPECT_EQ(stamp, 1000u + p);
  }
}

// A mapping or mutex made by this system is shared with the processes of its user and group only
// (mode 0660, the group of the process).
TEST(CrossProcess, CreatedObjectsAreSharedWithTheirGroupOnly) {
  std::unique_ptr<ICache, void (*)(ICache*)> cache(OpenCache(CV_CACHE_KIND_SESSIONKEY),
                                                   [](ICache* p) { p->Release(); });
  ASSERT_NE(cache, nullptr);
  CSlotInfoShareMemory slots;
  ASSERT_TRUE(slots.Create());
  CPKCSObjectChangeEventShareMemory stamps;
  ASSERT_TRUE(stamps.Create());
  const char* cacheMutex = cachetest::kCacheMutex;
  std::pair<char, std::string> objects[] = {
      {'f', cachetest::kSessionKeyMapping}, {'f', kSlotMapping},         {'f', kObjMapping}, {'m', cacheMutex},
      {'m', slots.GetMutexName()},          {'m', stamps.GetMutexName()}};
  for (const auto& object : objects) {
    std::string path = cachetest::SharedObjectPath(object.first, object.second.c_str());
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
    EXPECT_EQ(0660u, st.st_mode & 0777) << path;
    EXPECT_EQ(getegid(), st.st_gid) << path;
  }
}

}  // namespace

namespace {

// A living process that keeps the shared mutex does not freeze the others: their lookups and
// lock calls end after the wait of the setting, with the general failure code and a log line, and
// work again once it lets go.
TEST(CrossProcess, AMutexHeldForEverByALivingProcessEndsEveryWaitInTime) {
  std::unique_ptr<ICache, void (*)(ICache*)> cache(OpenCache(CV_CACHE_KIND_DEV), [](ICache* p) { p->Release(); });
  ASSERT_NE(cache, nullptr);
  uint32_t len = 4, field = CV_CACHEDEV_SESSIONS, v = 7;
  ASSERT_EQ(0u, cache->Set("HELD", &len, &v, &field));
  int toChild[2], toParent[2];
  ASSERT_EQ(0, pipe(toChild));
  ASSERT_EQ(0, pipe(toParent));
  pid_t holder = StartChild([&] {
    ICache* own = OpenCache(CV_CACHE_KIND_DEV);
    char c = 'h';
    if (!own || own->Lock() != 0 || write(toParent[1], &c, 1) != 1) return 1;
    return read(toChild[0], &c, 1) >= 0 ? 0 : 2;  // holds it until told
  });
  char c = 0;
  ASSERT_EQ(1, read(toParent[0], &c, 1));

  const std::string folder = logtest::FreshFolder("cache-wait");
  logtest::Configured(folder, "QM", 0, 2, 2, 0, 0);
  cvplatform::SetSetting("SharedMutexWaitMs", "100");
  uint32_t out = 0;
  EXPECT_EQ(CVR_GENERAL_FAILURE, cache->Get("HELD", &len, &out, &field));
  EXPECT_EQ(CVR_GENERAL_FAILURE, cache->Lock());
  CSlotInfoShareMemory slots;  // another mutex is not held up by it
  ASSERT_TRUE(slots.Create());
  EXPECT_EQ(CVR_OK, slots.Lock());
  slots.Unlock();
  cvplatform::SetSetting("SharedMutexWaitMs", nullptr);
  const auto lines = logtest::Lines(logtest::ReadFile(folder + "/QM_0.log"));
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("ShareMemoryMutexMutex not taken within 100 ms: wait result 0x00000102"))
      << lines[0];

  c = 'g';
  ASSERT_EQ(1, write(toChild[1], &c, 1));
  EXPECT_EQ(0, WaitChild(holder));
  EXPECT_EQ(0u, cache->Get("HELD", &len, &out, &field));
  EXPECT_EQ(7u, out);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
  LogShutdown();
}

}  // namespace
