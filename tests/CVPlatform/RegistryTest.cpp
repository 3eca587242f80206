// The registry store: round trips, the caller-buffer protocol, error codes, case, other processes,
// files written by regedit and malformed files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CVPlatform/ChildProcess.h"
#include "CVPlatform/Settings.h"
#include "CVPlatform/WinBase.h"
#include "support/TestEnvironment.h"

namespace {

// A file that cannot be opened reads as an empty string, so a missing hive shows up as a failed
// comparison in the caller and not as an error here.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream closes when the function returns, so the whole text is on disk before the next
// registry call looks at the file.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Looks the root up on each call, so it follows whatever RegistryRoot is set to at that moment.
// Each root key has a file of its own.
std::string HivePath(const char* hive) { return cvplatform::GetSetting("RegistryRoot") + "/" + hive + ".reg"; }

// Closes its handle at the end of the scope, also when an ASSERT leaves the test early. Pass it by
// reference: a copy would close the same handle twice. Reusing one that already holds an open
// handle would lose that handle.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

// Hands back the raw status, because some tests expect the creation to fail. An existing key is
// opened instead, and only the disposition tells the two apart.
LSTATUS Create(HKEY root, const char* path, Key& key, DWORD* disposition = nullptr) {
  return RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key.h, disposition);
}

// Asks for the size first with a null buffer, then fetches the data into a buffer of that size. An
// empty result is ambiguous by itself: it stands for a failed query or for a value of zero bytes,
// and rv tells which.
std::vector<BYTE> Query(HKEY key, const char* name, DWORD& type, LSTATUS& rv) {
  DWORD size = 0;
  rv = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
  if (rv != ERROR_SUCCESS) return {};
  std::vector<BYTE> data(size);
  rv = RegQueryValueExA(key, name, nullptr, &type, data.data(), &size);
  data.resize(size);
  return data;
}

// Child mode: read a REG_DWORD below HKEY_LOCAL_MACHINE; the exit code is its value.
int RegistryReader(const std::vector<std::string>& args) {
  // The failure codes share the exit status with the value, and an exit status carries only eight
  // bits. Values read this way must therefore stay below 200, as the 42 of the cross-process test
  // does.
  if (args.size() != 2) return 200;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, args[0].c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 201;
  DWORD value = 0, size = sizeof value, type = 0;
  LSTATUS rv = RegQueryValueExA(key, args[1].c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (rv != ERROR_SUCCESS || type != REG_DWORD) return 202;
  return static_cast<int>(value);
}

// The initializer is there for its side effect: it registers the mode during static
// initialization, under the name that the cross-process test hands to Exec.
const bool kModes = childprocess::RegisterMode("regread", RegistryReader);

}  // namespace

TEST(Registry, ValuesOfEveryTypeRoundTripThroughTheHiveFile) {
  Key key;
  DWORD disposition = 0;
  // One call makes the missing parent keys too. The check on the disposition needs a hive in which
  // this path does not exist yet.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\RoundTrip\\Log", key, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // A string with its terminating zero is written in quotes, with backslashes and quotes escaped.
  // One without the zero, or with a line break in it, falls back to hex(1), so 'x','y' becomes
  // 78,79. A DWORD is stored low byte first but written as a number: 0A 00 00 80 reads
  // dword:8000000a.
  struct Case {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
    const char* line;  // how the value reads in the file
  } cases[] = {
      {"LogFolder", REG_SZ, {'C', ':', '\\', 'l', 'o', 'g', 's', 0}, "\"LogFolder\"=\"C:\\\\logs\""},
      {"Quote \"q\"", REG_SZ, {'"', 'a', '"', 0}, "\"Quote \\\"q\\\"\"=\"\\\"a\\\"\""},
      {"MaxLogLevel", REG_DWORD, {0x0A, 0, 0, 0x80}, "\"MaxLogLevel\"=dword:8000000a"},
      {"Bytes", REG_BINARY, {0x00, 0xFF, 0x10}, "\"Bytes\"=hex:00,ff,10"},
      {"EmptyBytes", REG_BINARY, {}, "\"EmptyBytes\"=hex:"},
      {"Multi", REG_MULTI_SZ, {'a', 0, 'b', 0, 0}, "\"Multi\"=hex(7):61,00,62,00,00"},
      {"Unterminated", REG_SZ, {'x', 'y'}, "\"Unterminated\"=hex(1):78,79"},
      {"Two lines", REG_SZ, {'a', '\n', 'b', 0}, "\"Two lines\"=hex(1):61,0a,62,00"},
      {"", REG_SZ, {'d', 0}, "@=\"d\""},
  };
  // All values are written before the first is read back, so a later write that damaged an earlier
  // value would be noticed.
  for (const auto& c : cases)
    ASSERT_EQ(RegSetValueExA(key.h, c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())), ERROR_SUCCESS)
        << c.name;
  std::string text = ReadText(HivePath("HKEY_LOCAL_MACHINE"));
  // Ten characters are the eight of the signature and two line feeds.
  EXPECT_EQ(text.compare(0, 10, "REGEDIT4\n\n"), 0);
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\RoundTrip\\Log]\n"), std::string::npos);
  for (const auto& c : cases) {
    // The added line feed ties the match to the end of the line; without it, "EmptyBytes"=hex:
    // would also match a line with bytes after the colon.
    EXPECT_NE(text.find(std::string(c.line) + "\n"), std::string::npos) << c.line;
    DWORD type = 0;
    LSTATUS rv;
    EXPECT_EQ(Query(key.h, c.name, type, rv), c.data) << c.name;
    EXPECT_EQ(rv, ERROR_SUCCESS);
    EXPECT_EQ(type, c.type) << c.name;
  }
  // A long binary value wraps with continuation lines and still reads back.
  std::vector<BYTE> big(300);
  // Steps of 7 modulo 256 pass through all 256 byte values before repeating (i = 37 gives 259,
  // stored as 3), so the 300 bytes cover every value and a shifted or dropped byte shows.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 7);
  ASSERT_EQ(RegSetValueExA(key.h, "Big", 0, REG_BINARY, big.data(), 300), ERROR_SUCCESS);
  DWORD type;
  LSTATUS rv;
  EXPECT_EQ(Query(key.h, "Big", type, rv), big);
  EXPECT_NE(ReadText(HivePath("HKEY_LOCAL_MACHINE")).find(",\\\n  "), std::string::npos);

  // The first handle is still open here; a second creation of the same path gives another handle
  // to the existing key.
  Key again;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\RoundTrip\\Log", again, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
}

TEST(Registry, QueriesFollowTheCallerBufferProtocol) {
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Buffers", key), ERROR_SUCCESS);
  // The array has 7 bytes, six letters and the terminating zero, and the zero counts as part of
  // the stored data.
  const BYTE text[] = "abcdef";
  ASSERT_EQ(RegSetValueExA(key.h, "Text", 0, REG_SZ, text, sizeof text), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExA(key.h, "Text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, sizeof text);
  EXPECT_EQ(type, REG_SZ);
  // Four bytes are too few for seven: the call must report the size needed and leave the buffer
  // alone, with no partial copy.
  BYTE small[4] = {1, 2, 3, 4};
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExA(key.h, "Text", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, sizeof text);
  EXPECT_EQ(small[0], 1);  // untouched
  // The boundary case: a buffer of exactly the stored size is enough.
  BYTE exact[sizeof text];
  size = sizeof exact;
  EXPECT_EQ(RegQueryValueExA(key.h, "Text", nullptr, nullptr, exact, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(exact, text, sizeof text), 0);
  // A buffer without a size is an error because its capacity is unknown, while leaving out both is
  // a plain test for existence.
  EXPECT_EQ(RegQueryValueExA(key.h, "Text", nullptr, nullptr, exact, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExA(key.h, "Text", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);  // exists?
}

TEST(Registry, ErrorsAreTheSystemsCodes) {
  // missing receives the results of opens that should fail; should one succeed after all, its
  // destructor still closes the handle.
  Key key, missing, readOnly;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\NoSuchKey", 0, KEY_READ, &missing.h), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Errors\\Child", key), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(key.h, "absent", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueA(key.h, "absent"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Errors"), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Errors\\Other"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\SOFTWARE", 0, KEY_READ, &missing.h), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\\\Errors", 0, KEY_READ, &missing.h), ERROR_BAD_PATHNAME);
  // A single name of 256 characters is one too long; the quota test further down uses names of 255
  // as legal ones.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, std::string(256, 'k').c_str(), 0, KEY_READ, &missing.h),
            ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Errors", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  // The number is made up and was not returned by any call, so both closing and querying must turn
  // it down.
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234))), ERROR_INVALID_HANDLE);
  EXPECT_EQ(
      RegQueryValueExA(reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234)), "x", nullptr, nullptr, nullptr, nullptr),
      ERROR_INVALID_HANDLE);

  // Access rights belong to the handle and not to the key: the same key refuses a write through
  // readOnly and accepts it through key.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Errors\\Child", 0, KEY_READ, &readOnly.h), ERROR_SUCCESS);
  DWORD one = 1;
  EXPECT_EQ(RegSetValueExA(readOnly.h, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegSetValueExA(key.h, "v", 0, REG_DWORD, nullptr, 4), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueExA(key.h, "line\nbreak", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
            ERROR_INVALID_PARAMETER);
  ASSERT_EQ(RegSetValueExA(key.h, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_SUCCESS);
  // The value was set as "v" and is deleted as "V", so deletion ignores case as well.
  EXPECT_EQ(RegDeleteValueA(key.h, "V"), ERROR_SUCCESS);

  // A key deleted while a handle is open.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Errors\\Child"), ERROR_SUCCESS);
  // The old handle stays open but reports ERROR_KEY_DELETED, whereas opening the path anew reports
  // ERROR_FILE_NOT_FOUND. Callers can tell a key that vanished under them from one that is not
  // there.
  EXPECT_EQ(RegQueryValueExA(key.h, "v", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetValueExA(key.h, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_KEY_DELETED);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Errors\\Child", 0, KEY_READ, &missing.h),
            ERROR_FILE_NOT_FOUND);
  // The same call was denied above while Child existed; with the subkey gone it goes through.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Errors"), ERROR_SUCCESS);
  // Closing a predefined root succeeds, and the tests after this one go on using it.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);

  // Key handles and kernel-object handles are never taken for each other.
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // The refusal must also leave the event open, which the successful CloseHandle below confirms.
  // In the same way key.h remains for its destructor to close.
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(event)), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(key.h)));
  EXPECT_TRUE(CloseHandle(event));
}

TEST(Registry, KeyAndValueNamesIgnoreCase) {
  Key key, opened;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\CaseTest", key), ERROR_SUCCESS);
  DWORD three = 3;
  ASSERT_EQ(RegSetValueExA(key.h, "MaxLogLevel", 0, REG_DWORD, reinterpret_cast<BYTE*>(&three), 4), ERROR_SUCCESS);
  // Both parts of the path differ in case from the creation, and KEY_QUERY_VALUE alone is enough
  // for the read that follows.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\casetest", 0, KEY_QUERY_VALUE, &opened.h), ERROR_SUCCESS);
  DWORD value = 0, size = 4;
  EXPECT_EQ(RegQueryValueExA(opened.h, "maxloglevel", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 3u);
  // The spelling of the first creation is kept.
  EXPECT_NE(ReadText(HivePath("HKEY_CURRENT_USER")).find("[HKEY_CURRENT_USER\\Software\\CaseTest]"), std::string::npos);
}

TEST(Registry, AValueWrittenInOneProcessIsReadByAnotherAndConcurrentWritersLoseNothing) {
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\CrossProcess", key), ERROR_SUCCESS);
  DWORD value = 42;
  ASSERT_EQ(RegSetValueExA(key.h, "Answer", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4), ERROR_SUCCESS);
  // The child looks the value up in different case, and its exit code is the value itself, so 42
  // proves both the lookup and the data.
  EXPECT_EQ(childprocess::Wait(childprocess::Exec("regread", {"SOFTWARE\\CrossProcess", "ANSWER"})), 42);

  const int kValuesEach = 40;
  // Both writers change the same key in the same hive file. If one wrote the file back from a
  // stale copy, values of the other would disappear; the loops at the end look for all 80, a0 to
  // a39 and b0 to b39. Exit codes 1 and 2 tell a failed open from a failed write.
  auto writer = [&](char tag) {
    return childprocess::Fork([=] {
      HKEY k;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\CrossProcess", 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) return 1;
      for (DWORD i = 0; i < kValuesEach; ++i) {
        std::string name = std::string(1, tag) + std::to_string(i);
        if (RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4) != ERROR_SUCCESS)
          return 2;
      }
      RegCloseKey(k);
      return 0;
    });
  };
  // Both are started before either is waited for, so that their writes can overlap.
  pid_t a = writer('a'), b = writer('b');
  EXPECT_EQ(childprocess::Wait(a), 0);
  EXPECT_EQ(childprocess::Wait(b), 0);
  for (char tag : {'a', 'b'}) {
    for (DWORD i = 0; i < kValuesEach; ++i) {
      std::string name = std::string(1, tag) + std::to_string(i);
      // 0xFFFF lies outside the written range of 0 to 39, so a read that left the variable alone
      // would be caught. The handle dates from before the writers ran and must still see what they
      // wrote.
      DWORD read = 0xFFFF, size = 4;
      ASSERT_EQ(RegQueryValueExA(key.h, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size),
                ERROR_SUCCESS)
          << name;
      EXPECT_EQ(read, i);
    }
  }
}

// The same settings, under a root of their own that holds a file as regedit exports it.
class RegistryRootFixture : public ::testing::Test {
 protected:
  // The folder carries the name of the running test, so tests do not share hives. The old root has
  // to be saved before it is replaced, because TearDown puts it back.
  void SetUp() override {
    saved_ = cvplatform::GetSetting("RegistryRoot");
    root_ = testsupport::RunFolder() + "/registry-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(root_);
    cvplatform::SetSetting("RegistryRoot", root_.c_str());
  }
  // Runs after a failed ASSERT in the test body too, and also undoes the changes that some tests
  // make to the root themselves.
  void TearDown() override { cvplatform::SetSetting("RegistryRoot", saved_.c_str()); }
  std::string saved_, root_;
};

TEST_F(RegistryRootFixture, AFileAsRegeditExportsItIsRead) {
  const char* data = std::getenv("CSPP11_TEST_DATA");
  // This must stop the test, since building a std::string from a null pointer below would be
  // undefined.
  ASSERT_NE(data, nullptr);
  std::filesystem::copy_file(std::string(data) + "/platform/regedit-export.reg", root_ + "/HKEY_LOCAL_MACHINE.reg");
  Key key, sub;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Exported", 0, KEY_READ, &key.h), ERROR_SUCCESS);
  // The lengths are given explicitly to keep zeros inside the data and the terminating zero of
  // strings: "default text" has 12 characters and is stored as 13 bytes.
  struct Case {
    const char* name;
    DWORD type;
    std::string data;
  } cases[] = {
      {"", REG_SZ, std::string("default text", 13)},
      {"LogFolder", REG_SZ, std::string("C:\\Program Files\\Logs\\", 23)},
      {"Quoted", REG_SZ, std::string("say \"hi\"", 9)},
      {"MaxLogLevel", REG_DWORD, std::string("\x03\0\0\0", 4)},
      {"Blob", REG_BINARY,
       std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12"
                   "\x13\x14\x15\x16\x17\x18\x19",
                   26)},
      {"Expand", REG_EXPAND_SZ, std::string("%TEMP%", 7)},
      {"Empty", REG_BINARY, std::string()},
  };
  for (const auto& c : cases) {
    DWORD type = 0;
    LSTATUS rv;
    std::vector<BYTE> got = Query(key.h, c.name, type, rv);
    EXPECT_EQ(rv, ERROR_SUCCESS) << c.name;
    EXPECT_EQ(std::string(got.begin(), got.end()), c.data) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
  // Opened relative to the handle of its parent and not from the root.
  ASSERT_EQ(RegOpenKeyExA(key.h, "sub key", 0, KEY_READ, &sub.h), ERROR_SUCCESS);
  DWORD type = 0;
  LSTATUS rv;
  // An empty string still holds its terminating zero, so it has one byte, unlike the binary value
  // "Empty" above, which has none.
  EXPECT_EQ(Query(sub.h, "Empty String", type, rv), std::vector<BYTE>{0});
  // A change rewrites the file in the same format, and everything still reads back.
  Key writable;
  // key was opened for reading only, so the change needs a second handle. The loop below then
  // reads through the old one, which must keep working after the file was rewritten.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Exported", 0, KEY_ALL_ACCESS, &writable.h), ERROR_SUCCESS);
  DWORD v = 7;
  ASSERT_EQ(RegSetValueExA(writable.h, "Added", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
  for (const auto& c : cases) {
    std::vector<BYTE> got = Query(key.h, c.name, type, rv);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.data) << c.name;
  }
}

TEST_F(RegistryRootFixture, AMalformedHiveIsRefusedAndNeverOverwritten) {
  const std::string path = root_ + "/HKEY_LOCAL_MACHINE.reg";
  const std::string good = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n";
  // Each entry has its own defect. Examples: dword:123456789 has nine digits where 32 bits take
  // eight, hex:001 has three digits for one byte, and a HKEY_CURRENT_USER section does not belong
  // in the file of HKEY_LOCAL_MACHINE. The deletion forms "v"=- and [-...] are refused too.
  const char* bad[] = {
      "REGEDIT5\n\n[HKEY_LOCAL_MACHINE\\A]\n",
      "REGEDIT4\n\"v\"=dword:00000001\n",                      // a value before any key
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"a\\nb\"\n",  // an escape REGEDIT4 has not
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"open\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:123456789\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,1g\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:001\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex(zz):01\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,\\\n",  // a continuation at the end
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=-\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\nv=\"x\"\n",
      "REGEDIT4\n[HKEY_CURRENT_USER\\A]\n",
      "REGEDIT4\n[-HKEY_LOCAL_MACHINE\\A]\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\\\A]\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\n",
  };
  std::vector<std::string> cases(std::begin(bad), std::end(bad));
  // A single path of 600 levels with one-letter names, so that its depth is at fault and not the
  // length of a name or of the file.
  std::string deep = "REGEDIT4\n[HKEY_LOCAL_MACHINE";
  for (int i = 0; i < 600; ++i) deep += "\\k";
  cases.push_back(deep + "]\n");
  cases.push_back("REGEDIT4\n[HKEY_LOCAL_MACHINE\\" + std::string(300, 'n') + "]\n");
  std::string many = "REGEDIT4\n";  // more keys than a hive may hold, in a small file
  // Each line names 500 nested keys below a first part of its own, L0 to L599, which makes 300,000
  // different keys. A line is at most 1024 characters long, so the text stays near 600 KB.
  for (int line = 0; line < 600; ++line) {
    many += "[HKEY_LOCAL_MACHINE\\L" + std::to_string(line);
    for (int i = 0; i < 499; ++i) many += "\\k";
    many += "]\n";
  }
  cases.push_back(many);
  // Reading, setting a value on the root and creating a key must each report the damage. The
  // comparison at the end matters most: a writer that took the file for empty would replace the
  // user's data with a new hive.
  for (const std::string& text : cases) {
    WriteText(path, text);
    Key key;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &key.h), ERROR_BADDB) << text;
    DWORD v = 1;
    EXPECT_EQ(RegSetValueExA(HKEY_LOCAL_MACHINE, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_BADDB);
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, "B", key), ERROR_BADDB);
    EXPECT_EQ(ReadText(path), text);
  }
  // Shows that the last case was refused for its number of keys, being far below the 16 MiB limit
  // on size.
  ASSERT_LT(many.size(), 1u << 20);
  // Too large a file is refused before it is read.
  WriteText(path, good);
  // Extends the good text with zero bytes to one byte past 16 MiB.
  std::filesystem::resize_file(path, (16u << 20) + 1);
  Key key;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &key.h), ERROR_BADDB);
  // The good form of the same file is accepted.
  WriteText(path, good);
  // Uses the same path as all the refusals, so an earlier failure must not be remembered once the
  // file is good again.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &key.h), ERROR_SUCCESS);
}

TEST_F(RegistryRootFixture, WithoutARootNothingIsFoundAndNothingIsWritten) {
  cvplatform::SetSetting("RegistryRoot", "");
  Key key;
  // Reads report a missing key, while a creation reports a missing path, so the two cases can be
  // told apart.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key.h), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nowhere", key), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExA(HKEY_LOCAL_MACHINE, "v", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryRootFixture, HivesAreReadableByEveryUserWhateverTheUmaskOfTheirWriter) {
  // Neither folder exists yet, so the first write has to make both.
  const std::string root = root_ + "/made/here";
  cvplatform::SetSetting("RegistryRoot", root.c_str());
  // This umask would turn 0755 into 0700 and 0644 into 0600. It applies to the whole process, so
  // the results are kept and asserted only after it is restored; an ASSERT in between would leave
  // it in force for later tests.
  mode_t saved = umask(077);
  Key key;
  LSTATUS created = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", key);
  DWORD v = 9;
  LSTATUS set = RegSetValueExA(key.h, "Level", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
  umask(saved);
  ASSERT_EQ(created, ERROR_SUCCESS);
  ASSERT_EQ(set, ERROR_SUCCESS);
  struct stat st;
  for (const std::string& folder : {root_ + "/made", root}) {
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << folder;
  }
  ASSERT_EQ(stat((root + "/HKEY_LOCAL_MACHINE.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  if (geteuid() != 0) return;  // reading as another user needs root to become one
  struct stat run;
  ASSERT_EQ(stat(testsupport::RunFolder().c_str(), &run), 0);
  chmod(testsupport::RunFolder().c_str(), 0711);  // the run's own folder: let the reader through
  pid_t reader = childprocess::Fork([] {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_READ, &k) != ERROR_SUCCESS) return 1;
    DWORD value = 0, size = 4;
    LSTATUS rv = RegQueryValueExA(k, "Level", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(k);
    return rv == ERROR_SUCCESS && value == 9 ? 0 : 2;
  });
  // An EXPECT and not an ASSERT, so that the mode of the run folder is restored even when the
  // reader fails.
  EXPECT_EQ(childprocess::Wait(reader), 0);
  chmod(testsupport::RunFolder().c_str(), run.st_mode & 07777);
}

namespace {

// Writes that would make a hive larger than reading accepts are refused, and the hive keeps every
// key: a deep path that is legal key by key, and values that add up.
TEST_F(RegistryRootFixture, AWriteThatWouldMakeTheHiveUnreadableIsRefusedAndTheFileKept) {
  const std::string path = root_ + "/HKEY_LOCAL_MACHINE.reg";
  Key keep;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Kept", keep), ERROR_SUCCESS);
  DWORD one = 1;
  ASSERT_EQ(RegSetValueExA(keep.h, "Marker", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_SUCCESS);
  const std::string before = ReadText(path);

  // The path has 512 names of 255 characters and 511 separators, 131,071 characters in all. With
  // one section per level, each spelling out its full path, the file would need over 33 million
  // characters, about twice the limit.
  std::string deep;
  for (int i = 0; i < 512; ++i) deep += (i ? "\\" : "") + std::string(255, static_cast<char>('a' + i % 26));
  Key deepKey;
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, deep.c_str(), deepKey), ERROR_NOT_ENOUGH_QUOTA);
  // The refusal is all or nothing: no upper part of the path may remain in the file.
  EXPECT_EQ(ReadText(path), before);

  // In hex text a byte takes two digits and a separator, so each value adds about 3 MiB. At most
  // five fit below 16 MiB, and eight attempts are certain to reach the limit.
  const std::vector<BYTE> mebibyte(1u << 20, 0xA5);
  LSTATUS last = ERROR_SUCCESS;
  int written = 0;
  for (int i = 0; i < 8 && last == ERROR_SUCCESS; ++i) {
    last = RegSetValueExA(keep.h, ("Big" + std::to_string(i)).c_str(), 0, REG_BINARY, mebibyte.data(),
                          static_cast<DWORD>(mebibyte.size()));
    if (last == ERROR_SUCCESS) ++written;
  }
  EXPECT_EQ(last, ERROR_NOT_ENOUGH_QUOTA);
  EXPECT_GT(written, 0);
  // The limit itself is allowed; the malformed-hive test shows that one byte more is refused.
  EXPECT_LE(std::filesystem::file_size(path), 16u << 20);
  DWORD type = 0;
  LSTATUS rv;
  EXPECT_EQ(Query(keep.h, "Marker", type, rv), std::vector<BYTE>({1, 0, 0, 0}));
  EXPECT_EQ(rv, ERROR_SUCCESS);
  // The last write that succeeded, Big followed by written - 1, must be whole and unharmed by the
  // refused one after it.
  EXPECT_EQ(Query(keep.h, ("Big" + std::to_string(written - 1)).c_str(), type, rv).size(), mebibyte.size());
}

// Something other than a regular file in the place of a hive or its lock file is refused at once;
// a reader never waits on a FIFO.
TEST_F(RegistryRootFixture, AFifoInThePlaceOfAHiveOrItsLockIsRefusedWithoutWaiting) {
  // With the FIFO as lock file there is no hive in the folder, so a read finds no key; with the
  // FIFO as hive the read reports a bad file. A creation has to fail in both cases.
  const struct {
    const char* file;
    LSTATUS read;  // a read of the hive
  } cases[] = {{"HKEY_LOCAL_MACHINE.reg", ERROR_BADDB}, {"HKEY_LOCAL_MACHINE.lock", ERROR_FILE_NOT_FOUND}};
  for (const auto& c : cases) {
    const std::string fifo = root_ + "/" + c.file;
    // Clears the FIFO of the previous case, so that only one of the two is in place at a time.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Opening a FIFO can block until the other end is opened, so the calls run in a child that the
    // alarm can end without taking the test program along. Exit code 1 means a wrong result of the
    // read, 2 a creation that succeeded.
    pid_t child = childprocess::Fork([&] {
      alarm(10);  // a caller that waited on the FIFO ends here
      Key key, made;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key.h) != c.read) return 1;
      return Create(HKEY_LOCAL_MACHINE, "Software\\New", made) == ERROR_SUCCESS ? 2 : 0;
    });
    EXPECT_EQ(childprocess::Wait(child), 0) << c.file;
  }
}

// New files of writers that were killed before their rename (as such a writer leaves them) are
// removed by the next writer of the same hive, under its lock; those of other hives are left to
// their own writers.
TEST_F(RegistryRootFixture, NewFilesOfKilledWritersAreRemovedByTheNextWriter) {
  const std::string mine = root_ + "/HKEY_LOCAL_MACHINE.reg.tmp4000001.4000001";
  const std::string other = root_ + "/HKEY_CURRENT_USER.reg.tmp4000002.4000002";
  WriteText(mine, "REGEDIT4\n");
  WriteText(other, "REGEDIT4\n");
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\After", key), ERROR_SUCCESS);
  // Counts by prefix, so a temporary file that this very creation left behind would fail the test
  // as well as the planted one.
  size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root_))
    if (entry.path().filename().string().rfind("HKEY_LOCAL_MACHINE.reg.tmp", 0) == 0) ++left;
  EXPECT_EQ(left, 0u);
  EXPECT_TRUE(std::filesystem::exists(other));
}

}  // namespace

// A process that holds the lock of a hive for ever (reading the lock file is all it needs, and
// every local user may read it) does not freeze the writers of that hive: their write ends after
// the wait of the setting with ERROR_TIMEOUT and the file as it was, and works again once the lock
// is let go.
TEST_F(RegistryRootFixture, ALockHeldForEverEndsAWriteInTime) {
  // This creation also makes sure the lock file exists, since the holder opens it without O_CREAT.
  Key first;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Before", first), ERROR_SUCCESS);
  const std::string hive = root_ + "/HKEY_LOCAL_MACHINE.reg";
  const std::string before = ReadText(hive);
  // ready tells the parent that the lock is taken; hold keeps the holder alive until the parent
  // closes its write end.
  childprocess::Pipe ready, hold;
  const std::string lockFile = root_ + "/HKEY_LOCAL_MACHINE.lock";
  pid_t holder = childprocess::Fork([&] {
    // Without this the holder would keep a write end of the pipe it reads from, and its loop would
    // never see the end of the data.
    hold.CloseWrite();
    int fd = open(lockFile.c_str(), O_RDONLY);
    char c = 'h';
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready.writeFd, &c, 1) != 1) return 1;
    // Blocks until every write end is closed. Leaving the process then closes the descriptor,
    // which releases the lock.
    while (read(hold.readFd, &c, 1) > 0) {
    }
    return 0;
  });
  // Leaves the holder with the only write end, so that if it fails before writing, ReadByte meets
  // the end of the pipe and does not wait for ever.
  ready.CloseWrite();
  hold.CloseRead();
  char byte = 0;
  ASSERT_TRUE(ready.ReadByte(byte));
  // Started only once the lock is known to be held, otherwise the creation might win the race and
  // succeed. This child inherits the write end of hold, so it must have ended before the holder
  // can see the pipe close.
  pid_t writer = childprocess::Fork([] {
    alarm(10);  // a writer that waited for ever ends here
    cvplatform::SetSetting("RegistryLockWaitMs", "200");
    Key key;
    return Create(HKEY_LOCAL_MACHINE, "Software\\During", key) == ERROR_TIMEOUT ? 0 : 1;
  });
  EXPECT_EQ(childprocess::Wait(writer), 0);
  EXPECT_EQ(ReadText(hive), before);
  hold.CloseWrite();
  // Waiting for the holder guarantees that the lock is free before the last creation tries to take
  // it.
  EXPECT_EQ(childprocess::Wait(holder), 0);
  Key after;
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\After", after), ERROR_SUCCESS);
}
