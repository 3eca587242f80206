// The exchange of one command: the 6C xx and 61 xx conventions, status words, transport codes,
// the capacity, and the device mutex around the exchange.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "CVPlatform/WinBase.h"
#include "TestDevice.h"

using devtest::AppendSW;
using devtest::Bytes;
using devtest::Hex;
using devtest::TestDevice;

namespace {

// What one SendAPDU call left behind. The answer is the whole buffer including its guard bytes,
// not cut to len, so a test can also look at bytes the call should have left alone.
struct Exchange {
  CVRV rv;
  Bytes answer;
  DWORD len;
};

Exchange Send(TestDevice& dev, const char* apduHex, DWORD capacity = CV_APDU_ANSWER_MAX) {
  const Bytes apdu = Hex(apduHex);
  // The buffer is 16 bytes longer than the capacity passed to SendAPDU and filled with 0xA5, so a
  // write past the capacity shows up as a changed byte.
  Bytes buf(capacity + 16, 0xA5);
  // On entry this is the capacity; on success it becomes the number of data bytes, without the
  // status word.
  DWORD len = capacity;
  const CVRV rv = dev.SendAPDU(apdu.data(), static_cast<DWORD>(apdu.size()), buf.data(), &len);
  return {rv, buf, len};
}

class ScriptedDevice : public ::testing::Test {
 protected:
  // Opening gives the device its mutex. Without it SendAPDU returns CVR_INVALID_HANDLE and sends
  // nothing.
  void SetUp() override { ASSERT_EQ(dev.Open("Scripted Reader", 1), CVR_OK); }
  TestDevice dev;
};

}  // namespace

TEST_F(ScriptedDevice, WrongLengthResendsTheHeaderWithTheCardsLength) {
  // Scripted answers are consumed in order, one for each command sent. 6C 10 rejects the length
  // and names 0x10, so 16 bytes, as the right one.
  dev.Script(Hex("6C10"));
  Bytes data(16, 0x42);
  AppendSW(data);
  dev.Script(data);
  const Exchange x = Send(dev, "00B0000000");
  EXPECT_EQ(x.rv, CVR_OK);
  EXPECT_EQ(x.len, 16u);
  ASSERT_EQ(dev.sent.size(), 2u);
  // Only the last header byte changes, from 00 to 10; class, instruction and parameters are
  // repeated.
  EXPECT_EQ(dev.sent[1], Hex("00B0000010"));
}

TEST_F(ScriptedDevice, MoreDataIsCollectedWithGetResponse) {
  dev.Script(Hex("AABB6120"));  // data sent with 61 xx is not part of the answer
  Bytes first(32, 0x11);
  // The second status byte is the length of the next GET RESPONSE: 0x20 fetches these 32 bytes and
  // 0x08 the last 8, which makes 40 in all.
  AppendSW(first, 0x6108);
  dev.Script(first);
  Bytes second(8, 0x22);
  AppendSW(second);
  dev.Script(second);
  const Exchange x = Send(dev, "80CA000080");
  EXPECT_EQ(x.rv, CVR_OK);
  ASSERT_EQ(x.len, 40u);
  EXPECT_EQ(x.answer[0], 0x11);
  EXPECT_EQ(x.answer[31], 0x11);
  EXPECT_EQ(x.answer[32], 0x22);
  // Index 40 is the first byte behind the answer, so the closing 90 00 was not copied into the
  // caller's buffer.
  EXPECT_EQ(x.answer[40], 0xA5);
  ASSERT_EQ(dev.sent.size(), 3u);
  EXPECT_EQ(dev.sent[1], Hex("00C0000020"));
  EXPECT_EQ(dev.sent[2], Hex("00C0000008"));
}

// The two conventions can follow each other in one exchange: the resent command is itself answered
// with 61 04. GET RESPONSE goes out with class 00 although the command had class 80.
TEST_F(ScriptedDevice, WrongLengthThenMoreData) {
  dev.Script(Hex("6C04"));
  dev.Script(Hex("6104"));
  dev.Script(Hex("010203049000"));
  const Exchange x = Send(dev,
                          "80320007"
                          "00");
  EXPECT_EQ(x.rv, CVR_OK);
  EXPECT_EQ(x.len, 4u);
  ASSERT_EQ(dev.sent.size(), 3u);
  EXPECT_EQ(dev.sent[1], Hex("8032000704"));
  EXPECT_EQ(dev.sent[2], Hex("00C0000004"));
}

// A failing status word becomes the low half of a code starting at 0xC0000000, so 6A82 gives
// 0xC0006A82. A transport code is passed on unchanged.
TEST_F(ScriptedDevice, StatusWordsAndTransportCodesKeepTheLength) {
  struct Case {
    bool failure;
    const char* raw;
    CVRV code;
    CVRV expected;
  } cases[] = {
      {false, "6A82", 0, 0xC0006A82},
      {false, "63C2", 0, 0xC00063C2},
      {true, "", 0xE2000015, 0xE2000015},
      {true, "", CVR_GENERAL_FAILURE, CVR_GENERAL_FAILURE},
  };
  for (const Case& c : cases) {
    if (c.failure)
      dev.ScriptFailure(c.code);
    else
      dev.Script(Hex(c.raw));
    const Exchange x = Send(dev, "00A40000023F00", 128);
    EXPECT_EQ(x.rv, c.expected);
    EXPECT_EQ(x.len, 128u) << "the length is written back only on success";
  }
}

// The first round brings 16 bytes and fits into 20; the second would make 32, so the exchange
// fails there although the card still announces more.
TEST_F(ScriptedDevice, GetResponseRoundsBeyondTheCapacityFail) {
  dev.Script(Hex("6110"));
  Bytes part(16, 0x33);
  AppendSW(part, 0x6110);
  dev.Script(part);
  dev.Script(part);
  const Exchange x = Send(dev, "80CA000000", 20);
  EXPECT_EQ(x.rv, CVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(x.len, 20u);
  EXPECT_EQ(x.answer[20], 0xA5) << "nothing is written past the capacity";
}

// Six data bytes do not fit into four. The answer is not truncated: even the first byte of the
// buffer stays untouched.
TEST_F(ScriptedDevice, AnAnswerLongerThanTheCapacityIsAnError) {
  dev.Script(Hex("0102030405069000"));
  const Exchange x = Send(dev, "8032000004", 4);
  EXPECT_EQ(x.rv, CVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(x.answer[0], 0xA5);
}

// A card that keeps answering 61 xx without data would hold the device mutex for ever: after the
// round limit the exchange gives up, having sent the command and exactly that many GET RESPONSEs.
TEST_F(ScriptedDevice, EndlessMoreDataIsGivenUpAfterTheRoundLimit) {
  // Ten answers more than the limit are queued, so it is the limit that ends the exchange and not
  // an exhausted script.
  for (DWORD i = 0; i < CV_MAX_GET_RESPONSE_ROUNDS + 10; ++i) dev.Script(Hex("6110"));
  const Exchange x = Send(dev, "8032000031", 64);
  EXPECT_EQ(x.rv, CVR_GENERAL_FAILURE) << std::hex << x.rv;
  EXPECT_EQ(x.len, 64u);
  ASSERT_EQ(dev.sent.size(), 1u + CV_MAX_GET_RESPONSE_ROUNDS);
  EXPECT_EQ(dev.sent.back(), Hex("00C0000010"));
}

TEST(DeviceApdu, T0CardAnswersThroughTheConventions) {
  tokensim::CardOptions options = devtest::CardFixture::DefaultOptions();
  options.t0Mode = true;
  devtest::CardFixture card(options);
  char serial[CV_SN_BUFFER];
  ASSERT_EQ(card.device->GetSN(serial), CVR_OK);
  EXPECT_STREQ(serial, "0123456789ABCDEF");
  char label[CV_LABEL_BUFFER];
  ASSERT_EQ(card.device->GetLabel(label), CVR_OK);
  EXPECT_STREQ(label, "Test Token");
}

// The device mutex depends on the upper-cased name only: devices opened on names that differ only
// in letter case share it, and another name has a mutex of its own.
TEST(DeviceApdu, NamesDifferingInCaseShareTheDeviceMutex) {
  TestDevice lower, upper, other;
  ASSERT_EQ(lower.Open("Case Reader 0 00 00", 1), CVR_OK);
  ASSERT_EQ(upper.Open("CASE reader 0 00 00", 2), CVR_OK);
  ASSERT_EQ(other.Open("Case Reader 0 00 01", 3), CVR_OK);
  char a[65], b[65];
  ASSERT_TRUE(CDevice::_FormatDeviceMutexName("Case Reader 0 00 00", a));
  ASSERT_TRUE(CDevice::_FormatDeviceMutexName("CASE reader 0 00 00", b));
  EXPECT_STREQ(a, b);
  std::promise<void> held, release;
  // A mutex can be taken again by the thread that owns it, so a second thread has to hold it for
  // the waits below to mean anything.
  std::thread holder([&] {
    const bool ok = WaitForSingleObject(lower.MutexHandle(), 1000) == WAIT_OBJECT_0;
    // Signalled even when the wait failed, otherwise the main thread would block for ever on held.
    held.set_value();
    release.get_future().wait();
    if (ok) ReleaseMutex(lower.MutexHandle());
  });
  held.get_future().wait();
  // A timeout of 0 only probes the mutex and returns at once.
  const DWORD sameName = WaitForSingleObject(upper.MutexHandle(), 0);
  const DWORD otherName = WaitForSingleObject(other.MutexHandle(), 0);
  // The holder is released and joined before the results are checked. It waits on release, so
  // joining it first would deadlock.
  release.set_value();
  holder.join();
  EXPECT_EQ(sameName, static_cast<DWORD>(WAIT_TIMEOUT)) << "the upper-case name has a mutex of its own";
  EXPECT_EQ(otherName, static_cast<DWORD>(WAIT_OBJECT_0));
  if (otherName == WAIT_OBJECT_0) ReleaseMutex(other.MutexHandle());
}

TEST(DeviceApdu, NoExchangeWithoutTheDeviceMutex) {
  TestDevice dev;  // never opened: no mutex
  // An answer is ready, so the refusal can only come from the missing mutex.
  dev.Script(Hex("9000"));
  const Exchange x = Send(dev, "8032000000");
  EXPECT_EQ(x.rv, CVR_INVALID_HANDLE);
  EXPECT_TRUE(dev.sent.empty());
}

TEST(DeviceApdu, AnAbandonedMutexIsTakenOver) {
  TestDevice dev;
  ASSERT_EQ(dev.Open("Abandoning Reader", 2), CVR_OK);
  HANDLE hMutex = nullptr;
  // A second handle to the device's mutex, found by name. It is created before the fork so that
  // the child can use it too.
  ASSERT_TRUE(CDevice::_CreateDeviceMutex("Abandoning Reader", &hMutex));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Take the device's mutex and die holding it.
    const DWORD wait = WaitForSingleObject(hMutex, 5000);
    // _exit ends the child without running destructors or exit handlers copied from the parent,
    // and leaves the mutex unreleased. The exit code tells the parent whether the child really
    // owned it.
    _exit(wait == WAIT_OBJECT_0 ? 0 : 1);
  }
  int status = 0;
  // Once waitpid returns the child is dead, so the exchange below meets a mutex that is already
  // abandoned.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  dev.Script(Hex("9000"));
  EXPECT_EQ(Send(dev, "8032000000").rv, CVR_OK);
  ASSERT_EQ(dev.sent.size(), 1u);
  // The exchange gave the mutex back: another thread can take it.
  DWORD otherWait = WAIT_FAILED;
  // The wait runs in another thread because this one would succeed even if it still owned the
  // mutex. The join makes otherWait ready to read.
  std::thread([&] {
    otherWait = WaitForSingleObject(hMutex, 1000);
    if (otherWait == WAIT_OBJECT_0) ReleaseMutex(hMutex);
  }).join();
  EXPECT_EQ(otherWait, static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(hMutex);
}
