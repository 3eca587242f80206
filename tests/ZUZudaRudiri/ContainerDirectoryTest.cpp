// The container directory on a simulated card: creation, opening by mode, the prefix rule of
// finding, exact deletion with all of a container's files, and the records read back from EF02.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "CVCache/CPKCSObjectChangeEventShareMemory.h"
#include "CVKeyMgr/Device/CardLayout.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVPlatform/WinUser.h"
#include "TokenTestSupport.h"
#include "ZUZudaRudiri/Container/CContainer.h"
#include "ZUZudaRudiri/ContainerBase/ContainerChangeNotify.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"

namespace {

using namespace tokentest;

// Each test works on one simulated card from two sides: the token runs the calls under test, while
// the separate device looks at or changes the card's files directly. The card is declared first,
// so it is destroyed last, after the device that was made from it.
class ContainerDirectoryTest : public ::testing::Test {
 protected:
  // State kept under the serial outside the card could leak from one test into the next, so it is
  // dropped first, before the token is made, and again in TearDown.
  void SetUp() override {
    ForgetSerial(kSerial);
    PrepareDevCache(kSerial);
    token = MakeToken(card);
    device.reset(card.NewDevice());
  }
  void TearDown() override {
    token->Release();
    ForgetSerial(kSerial);
  }

  // Closes the container at once on success, so tests that need only the record and files on the
  // card hold no open object. The flags are a by-value copy because CreateContainer takes their
  // address.
  CVRV Create(const char* szName, DWORD dwFlags = CV_CRYPT_NEWKEYSET) {
    IContainer* pContainer = nullptr;
    const CVRV rv = token->CreateContainer(szName, &dwFlags, &pContainer);
    if (rv == CVR_OK) token->CloseContainer(pContainer);
    return rv;
  }
  // Record i as the card holds it.
  ContainerRecord Record(BYTE i) {
    ContainerRecord record;
    EXPECT_EQ(CVR_OK, IContainer::ReadContainerRecord(device.get(), i, &record));
    return record;
  }
  // ASSERT_EQ returns only from this helper: after a failed write the calling test is marked
  // failed but carries on.
  void WriteRecord(BYTE i, const ContainerRecord& record) {
    ASSERT_EQ(CVR_OK, IContainer::WriteContainerRecord(device.get(), i, &record));
  }
  // Selecting serves as the existence check, so an error of any kind counts as a missing file.
  bool FileExists(WORD fid) { return device->SelectFile(fid) == CVR_OK; }

  Card card;
  CToken* token = nullptr;
  std::unique_ptr<SimDevice> device;
};

TEST_F(ContainerDirectoryTest, CreateWritesTheRecordAndTheKeyFiles) {
  ASSERT_EQ(CVR_OK, Create("first"));
  ASSERT_EQ(CVR_OK, Create("second"));
  const ContainerRecord r1 = Record(1);
  // The name field may be filled to its 64th byte without a terminator, so strnlen bounds the copy
  // before it is compared as a string.
  EXPECT_STREQ("second", std::string(r1.name, strnlen(r1.name, 64)).c_str());
  EXPECT_EQ(CV_CONTAINER_STATE_CREATED, r1.bState);
  EXPECT_EQ(CV_CONTAINER_FAMILY_PROVIDER, r1.bKeyFamily);
  // File ids follow the record index in steps of two: record 0 has EF21, EF22, EF11 and EF12, so
  // record 1 has EF21 + 2 = EF23, then EF24, EF13 and EF14.
  for (WORD fid : {0xEF23, 0xEF24, 0xEF13, 0xEF14}) EXPECT_TRUE(FileExists(fid)) << std::hex << fid;
  EXPECT_EQ(CVR_OK, token->FindContainer("first"));
  EXPECT_EQ(CVR_CONTAINER_EXISTS, Create("first"));
}

TEST_F(ContainerDirectoryTest, ASeventhContainerCreatesNoFile) {
  for (int i = 0; i < 6; ++i) ASSERT_EQ(CVR_OK, Create(("c" + std::to_string(i)).c_str()));
  // The six creations before this logged create commands of their own; clearing the log makes the
  // count below belong to the seventh attempt alone.
  card.ClearLog();
  EXPECT_EQ(CVR_CONTAINER_FULL, Create("seventh"));
  EXPECT_EQ(0u, card.CountCommands("80E0"));
}

TEST_F(ContainerDirectoryTest, PrefixRuleOfFindingAndOpening) {
  ASSERT_EQ(CVR_OK, Create("ABC"));
  // Creation looks names up by the same prefix rule: "AB" matches the start of "ABC" and so counts
  // as taken, although no container has exactly that name.
  EXPECT_EQ(CVR_CONTAINER_EXISTS, Create("AB"));
  IContainer* pContainer = nullptr;
  DWORD dwFlags = 0;
  ASSERT_EQ(CVR_OK, token->OpenContainer("AB", &dwFlags, &pContainer));
  ContainerRecord record;
  ASSERT_EQ(CVR_OK, pContainer->GetContainerInfo(&record));
  // Comparing four bytes includes the terminator, so a longer name such as "ABCD" would not pass.
  EXPECT_EQ(0, std::memcmp(record.name, "ABC", 4));
  token->CloseContainer(pContainer);
  EXPECT_EQ(CVR_CONTAINER_NOT_FOUND, token->FindContainer("ABD"));

  // A name of 64 characters fills the field without a terminator and is found by itself.
  const std::string longName(64, 'L');
  ASSERT_EQ(CVR_OK, Create(longName.c_str()));
  EXPECT_EQ(0, std::memcmp(Record(1).name, longName.data(), 64));
  // The name passed has 68 characters; the last four lie beyond the field and do not affect the
  // match.
  EXPECT_EQ(CVR_OK, token->FindContainer((longName + "tail").c_str())) << "only 64 bytes are compared";
}

TEST_F(ContainerDirectoryTest, ModesOfOpeningAndCreating) {
  ASSERT_EQ(CVR_OK, Create("existing"));
  struct Case {
    bool bCreate;
    DWORD dwFlags;
    const char* szName;
    CVRV rv;
  };
  // Rows run in order on one card, and "silent" stays on it after its row. The failing rows cover
  // a missing or empty name, a name given with a verification context, and flags that belong to
  // the other call.
  const Case cases[] = {
      {false, 0, "existing", CVR_OK},
      {false, 0, nullptr, CVR_INVALID_PARAMETER},
      {false, 0, "", CVR_INVALID_PARAMETER},
      {false, 0, "missing", CVR_CONTAINER_NOT_FOUND},
      {false, CV_CRYPT_VERIFYCONTEXT, nullptr, CVR_OK},
      {false, CV_CRYPT_VERIFYCONTEXT, "existing", CVR_INVALID_PARAMETER},
      {false, CV_CRYPT_NEWKEYSET, "existing", CVR_INVALID_PARAMETER},
      {false, CV_CRYPT_DELETEKEYSET, "existing", CVR_INVALID_PARAMETER},
      {true, CV_CRYPT_NEWKEYSET | 0x40, "silent", CVR_OK},
      {true, CV_CRYPT_NEWKEYSET, "", CVR_INVALID_PARAMETER},
      {true, CV_CRYPT_VERIFYCONTEXT, "x", CVR_INVALID_PARAMETER},
      {true, 0, "x", CVR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    IContainer* pContainer = nullptr;
    DWORD dwFlags = c.dwFlags;
    const CVRV rv = c.bCreate ? token->CreateContainer(c.szName, &dwFlags, &pContainer)
                              : token->OpenContainer(c.szName, &dwFlags, &pContainer);
    EXPECT_EQ(c.rv, rv) << c.bCreate << " " << std::hex << c.dwFlags << " " << (c.szName ? c.szName : "(null)");
    if (rv != CVR_OK) {
      // A failed call must leave the pointer null, so the caller has nothing to close.
      EXPECT_EQ(nullptr, pContainer);
      continue;
    }
    DWORD dwKept = 0;
    EXPECT_EQ(CVR_OK, pContainer->GetFlags(&dwKept));
    // The flags are kept whole, including extra bits: the "silent" row must give back
    // CV_CRYPT_NEWKEYSET with 0x40 still set.
    EXPECT_EQ(c.dwFlags, dwKept);
    // A verification context is tied to no record on the card, so its index must be the no-index
    // value and not 0, which is a real record.
    if (c.dwFlags == CV_CRYPT_VERIFYCONTEXT) {
      EXPECT_EQ(CV_CONTAINER_NO_INDEX, static_cast<CContainer*>(pContainer)->GetRecordIndex());
    }
    token->CloseContainer(pContainer);
  }
  // Without a token only a verification context without a name.
  IContainer* pNoDevice = nullptr;
  DWORD dwFlags = CV_CRYPT_VERIFYCONTEXT;
  ASSERT_EQ(CVR_OK, CContainerBase::OpenContainer(nullptr, nullptr, &dwFlags, &pNoDevice));
  EXPECT_TRUE(pNoDevice->IsDeviceRemoved());
  // All three arguments are null as well, yet the absent device is what gets reported.
  EXPECT_EQ(CVR_NO_DEVICE, pNoDevice->GenKeyPair(nullptr, nullptr, nullptr));
  // There is no token to close this container through, so its reference is released directly.
  pNoDevice->Release();
  dwFlags = 0;
  EXPECT_EQ(CVR_INVALID_PARAMETER, CContainerBase::OpenContainer(nullptr, "x", &dwFlags, &pNoDevice));
}

// Deleting takes exactly the named container, with its key, certificate and data files; only a
// container with a certificate or data tells the others (a new stamp and the broadcast).
TEST_F(ContainerDirectoryTest, DeleteIsExactAndTakesEveryFile) {
  ASSERT_EQ(CVR_OK, Create("A"));
  ASSERT_EQ(CVR_OK, Create("ABC"));
  // Finding "AB" would succeed through "ABC", but deletion compares the full name and must refuse.
  EXPECT_EQ(CVR_CONTAINER_NOT_FOUND, token->DeleteContainer("AB"));
  ASSERT_EQ(CVR_OK, device->CreateBinaryFile(0xEF41, 64));  // container 0's data file
  ASSERT_TRUE(FileExists(0xEF41));
  // "A" opens "ABC" too by the prefix rule, but deleting it takes only the container named "A".
  ASSERT_EQ(CVR_OK, token->DeleteContainer("A"));
  EXPECT_EQ(CVR_OK, token->FindContainer("ABC"));
  for (WORD fid : {0xEF21, 0xEF22, 0xEF11, 0xEF12, 0xEF41}) EXPECT_FALSE(FileExists(fid)) << std::hex << fid;
  for (WORD fid : {0xEF23, 0xEF24, 0xEF13, 0xEF14}) EXPECT_TRUE(FileExists(fid)) << std::hex << fid;
  // The freed record is wiped to zeros in place. "ABC" stays in record 1 and is not moved down,
  // because its file ids depend on that index.
  const ContainerRecord zero = {};
  const ContainerRecord r0 = Record(0);
  EXPECT_EQ(0, std::memcmp(&zero, &r0, sizeof(zero)));
}

TEST_F(ContainerDirectoryTest, DeleteWithACertificatePublishesAStamp) {
  CPKCSObjectChangeEventShareMemory* pBlock = CPKCSObjectChangeEventShareMemory::GetInstance();
  ASSERT_TRUE(pBlock->Create());
  pBlock->RemoveEntry(kSerial);
  // Round 0 leaves the record plain, round 1 marks a certificate and round 2 a data file; only the
  // last two may publish. Each deletion frees record 0, so the next round's container lands there
  // again.
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(CVR_OK, Create("plain"));
    ContainerRecord record = Record(0);
    if (k == 1) record.bCert[1] = 1;
    if (k == 2) record.bDataFile = 1;
    WriteRecord(0, record);
    ASSERT_EQ(CVR_OK, token->DeleteContainer("plain"));
    EXPECT_EQ(k != 0, pBlock->HasEntry(kSerial) != FALSE) << k;
    // Without this, the entry from round 1 would still be there in round 2 and hide a missing
    // stamp.
    pBlock->RemoveEntry(kSerial);
  }
}

TEST_F(ContainerDirectoryTest, DeleteAllLeavesContainersWithCertificates) {
  ASSERT_EQ(CVR_OK, Create("one"));
  ASSERT_EQ(CVR_OK, Create("two"));
  ASSERT_EQ(CVR_OK, Create("three"));
  ContainerRecord record = Record(1);
  // Only the state is changed and bCert is left alone, so the state by itself must protect the
  // container. It sits between two deletable ones, which shows that the pass continues beyond a
  // container it keeps.
  record.bState = CV_CONTAINER_STATE_CERT;
  WriteRecord(1, record);
  ASSERT_EQ(CVR_OK, token->DeleteAllContainers());
  EXPECT_EQ(CVR_CONTAINER_NOT_FOUND, token->FindContainer("one"));
  EXPECT_EQ(CVR_OK, token->FindContainer("two"));
  EXPECT_EQ(CVR_CONTAINER_NOT_FOUND, token->FindContainer("three"));
}

TEST_F(ContainerDirectoryTest, EnumerateWithTooLittleRoom) {
  for (const char* name : {"n0", "n1", "n2"}) ASSERT_EQ(CVR_OK, Create(name));
  DWORD dwCount = 0;
  ASSERT_EQ(CVR_OK, token->EnumContainer(nullptr, &dwCount));
  EXPECT_EQ(3u, dwCount);
  char names[3][CV_CONTAINER_NAME_LEN] = {};
  dwCount = 2;
  // Room for two is refused outright instead of being filled partly. The count is raised to the
  // needed 3, and the next call passes that value on as its capacity.
  EXPECT_EQ(CVR_BUFFER_TOO_SMALL, token->EnumContainer(names, &dwCount));
  EXPECT_EQ(3u, dwCount);
  EXPECT_EQ(0, names[0][0]) << "nothing copied";
  ASSERT_EQ(CVR_OK, token->EnumContainer(names, &dwCount));
  EXPECT_STREQ("n2", names[2]);
}

// A taken record is found out before anything is made or deleted: the other container's public
// keys and certificates stay.
TEST_F(ContainerDirectoryTest, NewKeysetOnATakenRecordTouchesNothing) {
  ASSERT_EQ(CVR_OK, Create("owner"));
  // These three bytes mark the owner's key file, so a deletion followed by a new creation would
  // show up as lost content.
  ASSERT_EQ(CVR_OK, device->WriteFile(0xEF21, 0, reinterpret_cast<const BYTE*>("KEY"), 3, CV_FILE_MODE_PLAIN));
  // Lets the test choose the record index itself. Ordinary creation would pick a free record and
  // never reach the case of an occupied one.
  class Peer : public CContainer {
   public:
    explicit Peer(IToken* p) : CContainer(p) {}
    CVRV Init(DWORD dwFlags, const char* szName, BYTE bIndex) { return InitContainer(&dwFlags, szName, &bIndex); }
  };
  Peer* pPeer = new Peer(token);
  card.ClearLog();
  EXPECT_EQ(CVR_INVALID_PARAMETER, pPeer->Init(CV_CRYPT_NEWKEYSET, "intruder", 0));
  pPeer->Release();
  EXPECT_EQ(0u, card.CountCommands("80E0")) << "no file created";
  EXPECT_EQ(0u, card.CountCommands("80EE")) << "no file deleted";
  BYTE key[3] = {};
  DWORD len = 3;
  ASSERT_EQ(CVR_OK, device->ReadFile(0xEF21, 0, key, &len, CV_FILE_MODE_PLAIN));
  EXPECT_EQ(0, std::memcmp(key, "KEY", 3));
}

// The PKCS#11 creation leaves a record with a name and state 0: the provider does not take it.
TEST_F(ContainerDirectoryTest, APKCS11RecordIsNotTakenByTheProvider) {
  // 9 lies outside the six records, so reading 0 afterwards proves that the call stored the index.
  DWORD dwIndex = 9;
  ASSERT_EQ(CVR_OK, IContainer::CreateIContainer(device.get(), "p11", &dwIndex));
  EXPECT_EQ(0u, dwIndex);
  EXPECT_EQ(CV_CONTAINER_STATE_FREE, Record(0).bState);
  // Record 0 has the free state but carries a name, so the state alone does not make a record
  // available; "csp" must go to record 1.
  ASSERT_EQ(CVR_OK, Create("csp"));
  EXPECT_EQ(0, std::memcmp(Record(0).name, "p11", 4));
  EXPECT_EQ(0, std::memcmp(Record(1).name, "csp", 4));
  EXPECT_EQ(CVR_INVALID_HANDLE, IContainer::CreateIContainer(nullptr, "x", &dwIndex));
}

// The default layout's EF02 holds four records: the fifth and sixth do not exist and are never
// handed out or read from unfilled memory.
TEST_F(ContainerDirectoryTest, AShortContainerFileHasFourRecords) {
  // The file is replaced by a shorter one through the device, so the number of records has to come
  // from the file's real size and not from the usual six.
  ASSERT_EQ(CVR_OK, device->DeleteEF(FID_CONTAINERINFO));
  ASSERT_EQ(CVR_OK, device->CreateBinaryFile(FID_CONTAINERINFO, CV_CONTAINERINFO_SIZE_DEFAULT));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(CVR_OK, Create(("s" + std::to_string(i)).c_str()));
  EXPECT_EQ(CVR_CONTAINER_FULL, Create("s4"));
  DWORD dwCount = 0;
  EXPECT_EQ(CVR_OK, token->EnumContainer(nullptr, &dwCount));
  EXPECT_EQ(4u, dwCount);
}

// The change message reaches the top-level windows of another process: deleting a container with
// a certificate broadcasts it once with wParam 1; deleting one without sends nothing.
TEST_F(ContainerDirectoryTest, TheChangeMessageReachesAnotherProcess) {
  // The pipe makes the parent wait until the child's window exists; a broadcast sent earlier would
  // miss it.
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    // Registering the same string gives the same message number in both processes.
    const UINT uMsg = RegisterWindowMessageA(CV_CHANGE_NOTIFY_MESSAGE);
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "change-receiver";
    if (uMsg == 0 || RegisterClassA(&wc) == 0) _exit(1);
    HWND hWnd = CreateWindowA("change-receiver", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    // The timer ends the wait after two seconds, so the child cannot hang if no message comes.
    // Both deletions in the parent must fall within that time.
    if (hWnd == nullptr || SetTimer(hWnd, 1, 2000, nullptr) == 0) _exit(2);
    const char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(3);
    int received = 0;
    MSG msg;
    // Until the time-out: exactly one change message, with wParam 1.
    while (GetMessageA(&msg, hWnd, 0, 0) == 1 && msg.message != WM_TIMER) {
      if (msg.message == uMsg && msg.wParam == 1 && msg.lParam == 0) ++received;
    }
    // Codes 1 to 3 mean the set-up failed; otherwise a wrong count shows as 10 plus the number
    // received, such as 10 for none and 12 for two. _exit keeps the forked copy from running the
    // test program's own exit handlers.
    _exit(received == 1 ? 0 : 10 + received);
  }
  // With the parent's write end closed, a child that dies early makes the read return 0 and the
  // test fail, where it would otherwise block for good.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  close(ready[0]);
  ASSERT_EQ(CVR_OK, Create("quiet"));
  // The receiver is already listening, so a message sent for this deletion would bring its count
  // to two and fail the test.
  ASSERT_EQ(CVR_OK, token->DeleteContainer("quiet"));
  ASSERT_EQ(CVR_OK, Create("certified"));
  ContainerRecord record = Record(0);
  record.bCert[0] = 1;
  WriteRecord(0, record);
  ASSERT_EQ(CVR_OK, token->DeleteContainer("certified"));
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
