// The PC/SC transport against a scripted smart-card service: reader listing and its failures, the
// life of the service context, the reset recovery, the reset command and the answer rules. The real
// service is exercised by the integration suite; these are the paths it cannot reach.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CVKeyMgr/Device/DeviceTransports.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "CVKeyMgr/DeviceCCID/CDevCCID.h"
#include "CVKeyMgr/DeviceCCID/ISCardApi.h"
#include "TestDevice.h"

using devtest::Bytes;
using devtest::Hex;

namespace {

struct Sent {
  CVSCARDHANDLE hCard;
  DWORD protocol;
  Bytes apdu;
};

// One scripted result of Transmit: a nonzero rv is returned alone, and the answer bytes count just
// when rv is zero.
struct Scripted {
  DWORD rv;
  Bytes answer;
};

// Stands in for the smart-card service: tests set results beforehand and read the recorded calls
// afterwards. Contexts have a lifetime here, because ListReaders and Connect refuse one that has
// been released, so a transport that keeps using a stale context shows up as an error. Calls on a
// card handle do not check it.
class FakeSCard : public ISCardApi {
 public:
  DWORD EstablishContext(DWORD dwScope, CVSCARDCONTEXT* phContext) override {
    scopes.push_back(dwScope);
    if (establishResult != 0) return establishResult;
    *phContext = ++m_next;
    live.insert(*phContext);
    return 0;
  }
  DWORD ReleaseContext(CVSCARDCONTEXT hContext) override {
    released.push_back(hContext);
    live.erase(hContext);
    return 0;
  }
  DWORD ListReaders(CVSCARDCONTEXT hContext, char* mszReaders, DWORD* pcchReaders) override {
    ++listings;
    if (!live.count(hContext)) return cvscard::E_INVALID_HANDLE;
    if (!listResults.empty()) {
      // A zero entry lets this call run the normal listing, so a script can mix failures and
      // successes.
      const DWORD rv = listResults.front();
      listResults.pop_front();
      if (rv != 0) return rv;
    }
    if (readers.empty()) return cvscard::E_NO_READERS_AVAILABLE;
    std::string multi;
    // The list is a multi-string: each name ends in a NUL and one more NUL closes the list, as in
    // A, NUL, B, NUL, NUL.
    for (const std::string& r : readers) multi += r + '\0';
    multi += '\0';
    if (multi.size() > *pcchReaders) return cvscard::E_INSUFFICIENT_BUFFER;
    std::memcpy(mszReaders, multi.data(), multi.size());
    *pcchReaders = static_cast<DWORD>(multi.size());
    return 0;
  }
  DWORD Connect(CVSCARDCONTEXT hContext, const char* szReader, DWORD, DWORD, CVSCARDHANDLE* phCard,
                DWORD* pdwActiveProtocol) override {
    if (!live.count(hContext)) return cvscard::E_INVALID_HANDLE;
    if (!withCard.count(szReader)) return cvscard::E_NO_SMARTCARD;
    *phCard = 1000 + ++m_next;
    handles[*phCard] = hContext;
    *pdwActiveProtocol = activeProtocol;
    return 0;
  }
  DWORD Reconnect(CVSCARDHANDLE, DWORD, DWORD, DWORD dwInitialization, DWORD* pdwActiveProtocol) override {
    reconnects.push_back(dwInitialization);
    *pdwActiveProtocol = activeProtocol;
    return reconnectResult;
  }
  DWORD Disconnect(CVSCARDHANDLE hCard, DWORD dwDisposition) override {
    dispositions.push_back(dwDisposition);
    handles.erase(hCard);
    return 0;
  }
  DWORD Status(CVSCARDHANDLE, DWORD* pdwState, DWORD* pdwProtocol, BYTE* pbAtr, DWORD* pcbAtrLen) override {
    *pdwState = cvscard::STATE_PRESENT;
    *pdwProtocol = activeProtocol;
    if (*pcbAtrLen < atr.size()) return cvscard::E_INSUFFICIENT_BUFFER;
    std::memcpy(pbAtr, atr.data(), atr.size());
    *pcbAtrLen = static_cast<DWORD>(atr.size());
    return 0;
  }
  DWORD Transmit(CVSCARDHANDLE hCard, DWORD dwProtocol, const BYTE* pbSend, DWORD cbSend, BYTE* pbRecv,
                 DWORD* pcbRecv) override {
    // Recorded before the result is chosen, so sends that fail are counted too.
    sent.push_back({hCard, dwProtocol, Bytes(pbSend, pbSend + cbSend)});
    // With the script used up, commands succeed with no data and status 9000.
    Scripted next{0, Hex("9000")};
    if (!transmits.empty()) {
      next = transmits.front();
      transmits.pop_front();
    }
    if (next.rv != 0) return next.rv;
    if (next.answer.size() > *pcbRecv) return cvscard::E_INSUFFICIENT_BUFFER;
    std::memcpy(pbRecv, next.answer.data(), next.answer.size());
    *pcbRecv = static_cast<DWORD>(next.answer.size());
    return 0;
  }
  DWORD Control(CVSCARDHANDLE, DWORD dwControlCode, const void* pbIn, DWORD cbIn, void*, DWORD cbOut,
                DWORD* pcbReturned) override {
    DWORD value = 0;
    if (cbIn == sizeof(value)) std::memcpy(&value, pbIn, sizeof(value));
    controls.push_back({dwControlCode, value, cbOut});
    *pcbReturned = 0;
    return controlResult;
  }
  bool GetAccountName(char* szName, DWORD cchName) override {
    // The terminator needs room as well: the six letters of tester take a buffer of at least
    // seven.
    if (account.size() >= cchName) return false;
    std::memcpy(szName, account.c_str(), account.size() + 1);
    return true;
  }

  struct ControlCall {
    DWORD code, value, outSize;
  };

  DWORD establishResult = 0;
  std::deque<DWORD> listResults;
  std::vector<std::string> readers;
  std::set<std::string> withCard;
  DWORD activeProtocol = cvscard::PROTOCOL_T0;
  DWORD reconnectResult = 0;
  DWORD controlResult = 0;
  std::deque<Scripted> transmits;
  Bytes atr = Hex("3B021450");
  std::string account = "tester";

  std::vector<DWORD> scopes;
  std::set<CVSCARDCONTEXT> live;
  std::vector<CVSCARDCONTEXT> released;
  // Open connections; an entry left here means a Connect without its Disconnect.
  std::map<CVSCARDHANDLE, CVSCARDCONTEXT> handles;
  std::vector<DWORD> reconnects, dispositions;
  std::vector<ControlCall> controls;
  std::vector<Sent> sent;
  int listings = 0;

 private:
  // Raised before each use, so no context is zero and no two are alike; handles draw on the same
  // counter but start above 1000.
  CVSCARDCONTEXT m_next = 0;
};

struct DeviceDeleter {
  void operator()(IDevice* p) const {
    if (p) p->Release();
  }
};
using DevicePtr = std::unique_ptr<IDevice, DeviceDeleter>;

constexpr const char* kReader = "Calvorin SmartCard Reader 0 00 00";

class CCIDTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Setting the service also makes the transport forget its context, so none from an earlier
    // test's fake is used here.
    CDevCCID::SetSCardApi(&fake);
    fake.readers = {kReader};
    fake.withCard = {kReader};
  }
  // Devices opened by a test are locals of its body, so they are released before this takes the
  // fake away.
  void TearDown() override { CDevCCID::SetSCardApi(nullptr); }

  DWORD List(char (*names)[CV_MAX_DEV_NAME], DWORD capacity, CVRV* pRv = nullptr) {
    DWORD count = 0;
    const CVRV rv = IDevice::EnumDevice(CV_DEV_TYPE_CCID, nullptr, names, capacity, &count);
    if (pRv) *pRv = rv;
    return count;
  }

  DevicePtr OpenReader(CVRV* pRv = nullptr) {
    IDevice* pDevice = nullptr;
    const CVRV rv = IDevice::CreateIDevice(kReader, 1, &pDevice);
    if (pRv) *pRv = rv;
    return DevicePtr(pDevice);
  }

  CVRV Send(IDevice* pDevice, const char* hex, DWORD capacity = CV_APDU_ANSWER_MAX, Bytes* pAnswer = nullptr) {
    const Bytes apdu = Hex(hex);
    Bytes answer(capacity + 4, 0xA5);
    DWORD len = capacity;
    const CVRV rv = pDevice->SendAPDU(apdu.data(), static_cast<DWORD>(apdu.size()), answer.data(), &len);
    // The length comes back without the status word; after a failure the answer is emptied, so
    // leftover fill bytes are not taken for data.
    if (pAnswer) pAnswer->assign(answer.begin(), answer.begin() + (rv == CVR_OK ? len : 0));
    return rv;
  }

  FakeSCard fake;
};

}  // namespace

// Three readers test the filter: the lower-case name matches but has no card, the other vendor's
// has a card but does not match, and kReader passes both. kReader takes slot 0 and numbers 1 to 11
// take the next eleven, so 12 to 14 fall past the limit.
TEST_F(CCIDTransport, ListsMatchingReadersThatHoldACardUpToTwelve) {
  fake.readers = {"calvorin smartcard reader 9 00 00", "Other Vendor Reader 0 00 00", kReader};
  fake.withCard = {"Other Vendor Reader 0 00 00", kReader};
  for (int i = 1; i <= 14; ++i) {
    const std::string name = "Calvorin SmartCard Reader " + std::to_string(i) + " 00 00";
    fake.readers.push_back(name);
    fake.withCard.insert(name);
  }
  char names[CV_MAX_NAMES_PER_TRANSPORT][CV_MAX_DEV_NAME];
  CVRV rv = 0;
  EXPECT_EQ(List(names, CV_MAX_NAMES_PER_TRANSPORT, &rv), 12u);
  EXPECT_EQ(rv, CVR_OK);
  EXPECT_STREQ(names[0], kReader);
  EXPECT_STREQ(names[11], "Calvorin SmartCard Reader 11 00 00");
  // The failed connect in the log shows that the lower-case name was probed, and so that matching
  // ignores case.
  EXPECT_NE(devtest::ReadLog().find(" SCardConnect calvorin smartcard reader 9 00 00 failed."), std::string::npos);
  // Each probe leaves the card as it is.
  for (DWORD d : fake.dispositions) EXPECT_EQ(d, cvscard::LEAVE_CARD);
  EXPECT_TRUE(fake.handles.empty());
}

TEST_F(CCIDTransport, ContextScopeFollowsTheAccount) {
  fake.account = "system";
  char names[2][CV_MAX_DEV_NAME];
  EXPECT_EQ(List(names, 2), 1u);
  ASSERT_EQ(fake.scopes.size(), 1u);
  EXPECT_EQ(fake.scopes[0], cvscard::SCOPE_SYSTEM);
  EXPECT_NE(devtest::ReadLog().find(" Call SCardEstablishContext-S"), std::string::npos);
  EXPECT_EQ(List(names, 2), 1u);
  EXPECT_EQ(fake.scopes.size(), 1u) << "the context is kept between enumerations";

  CDevCCID::SetSCardApi(&fake);  // forget the context
  fake.account = "tester";
  EXPECT_EQ(List(names, 2), 1u);
  EXPECT_EQ(fake.scopes.back(), cvscard::SCOPE_USER);
  fake.establishResult = cvscard::E_NO_SERVICE;
  // The kept context has to be dropped again, or the scripted failure of EstablishContext would
  // not be reached.
  CDevCCID::SetSCardApi(&fake);
  CVRV rv = 0;
  EXPECT_EQ(List(names, 2, &rv), 0u);
  EXPECT_EQ(rv, CVR_GENERAL_FAILURE);
}

// A listing that fails while a device is connected must not close the device's handle: the
// context is given up for a new one, and released only when its last device is gone.
TEST_F(CCIDTransport, AFailedListingKeepsTheContextOfOpenDevices) {
  char names[2][CV_MAX_DEV_NAME];
  ASSERT_EQ(List(names, 2), 1u);
  CVRV rv = 0;
  DevicePtr device = OpenReader(&rv);
  ASSERT_EQ(rv, CVR_OK);
  const CVSCARDCONTEXT first = *fake.live.begin();

  fake.listResults = {cvscard::E_NO_MEMORY};  // transient, then the listing works again
  EXPECT_EQ(List(names, 2, &rv), 1u);
  EXPECT_EQ(rv, CVR_OK);
  // One listing for the first enumeration, then the failed one and its retry; opening the device
  // by name adds none.
  EXPECT_EQ(fake.listings, 3);
  EXPECT_TRUE(fake.released.empty()) << "the open device's context stays";
  EXPECT_EQ(fake.live.size(), 2u);
  EXPECT_EQ(Send(device.get(), "8032000000"), CVR_OK);

  // A device opened now uses the new context; the old one goes with the last device on it.
  DevicePtr second = OpenReader(&rv);
  ASSERT_EQ(rv, CVR_OK);
  // This was the last device on the old context, while the second device is on the new one.
  device.reset();
  ASSERT_EQ(fake.released.size(), 1u);
  EXPECT_EQ(fake.released[0], first);
  second.reset();
  EXPECT_EQ(fake.released.size(), 1u) << "the current context is kept";
}

// A stopped service counts as no readers, not as an error: the context is released, the call
// succeeds with count 0, and the next enumeration establishes a new one. E_NOT_READY is retried
// instead, and the third in a row gives a general failure.
TEST_F(CCIDTransport, ListingFailuresWithoutDevices) {
  char names[2][CV_MAX_DEV_NAME];
  CVRV rv = 0;
  fake.listResults = {cvscard::E_SERVICE_STOPPED};
  EXPECT_EQ(List(names, 2, &rv), 0u);
  EXPECT_EQ(rv, CVR_OK);
  EXPECT_EQ(fake.released.size(), 1u);
  EXPECT_NE(devtest::ReadLog().find("  lStatus:SCARD_E_SERVICE_STOPPED"), std::string::npos);
  EXPECT_EQ(List(names, 2, &rv), 1u) << "the next enumeration makes a new context";
  EXPECT_EQ(fake.scopes.size(), 2u);

  fake.listResults = {cvscard::E_NOT_READY, cvscard::E_NOT_READY, cvscard::E_NOT_READY};
  const int before = fake.listings;
  EXPECT_EQ(List(names, 2, &rv), 0u);
  EXPECT_EQ(rv, CVR_GENERAL_FAILURE);
  EXPECT_EQ(fake.listings - before, 3) << "at most three listings";

  fake.readers.clear();
  EXPECT_EQ(List(names, 2, &rv), 0u);
  EXPECT_EQ(rv, CVR_OK);
}

TEST_F(CCIDTransport, ExchangeRulesAndTheT0Header) {
  char names[2][CV_MAX_DEV_NAME];
  ASSERT_EQ(List(names, 2), 1u);
  // The connection reports T=1 so that the protocol check in the loop means something: passing the
  // active protocol on to Transmit would fail it.
  fake.activeProtocol = cvscard::PROTOCOL_T1;
  CVRV rv = 0;
  DevicePtr device = OpenReader(&rv);
  ASSERT_EQ(rv, CVR_OK);
  DWORD type = 0;
  ASSERT_EQ(device->GetDevType(&type), CVR_OK);
  EXPECT_EQ(type, CV_DEV_TYPE_CCID);

  // A good answer loses its two status bytes, so 01029000 gives 0102. Another status word is
  // placed in the low half of the error code, 6A82 giving 0xC0006A82. The capacity is compared
  // with the data: 0102039000 carries three data bytes, too many for 2.
  struct Case {
    DWORD rv;
    const char* answer;
    DWORD capacity;
    CVRV expected;
  } cases[] = {
      {0, "01029000", 16, CVR_OK},
      {0, "6A82", 16, 0xC0006A82},
      {0, "90", 16, CVR_GENERAL_FAILURE},  // under two bytes
      {0, "", 16, CVR_GENERAL_FAILURE},
      {0, "0102039000", 2, CVR_BUFFER_TOO_SMALL},
      {cvscard::E_PROTO_MISMATCH, "", 16, CVR_GENERAL_FAILURE},
      {cvscard::W_REMOVED_CARD, "", 16, CVR_GENERAL_FAILURE},
  };
  for (const Case& c : cases) {
    fake.transmits.push_back({c.rv, Hex(c.answer)});
    Bytes answer;
    EXPECT_EQ(Send(device.get(), "8032000000", c.capacity, &answer), c.expected) << c.answer;
    EXPECT_EQ(fake.sent.back().protocol, cvscard::PROTOCOL_T0) << "always the T=0 header";
    if (c.expected == CVR_OK) {
      EXPECT_EQ(answer, Hex("0102"));
    }
  }
}

// The first send is refused because the card was reset. The transport must then reconnect without
// resetting the card, send the warm-reset control code and repeat the same command. Whether it
// repeats depends on the control result: success and the two unsupported codes go on, while the
// other failures listed end the exchange after one send.
TEST_F(CCIDTransport, ResetByAnotherProgramIsRecovered) {
  char names[2][CV_MAX_DEV_NAME];
  ASSERT_EQ(List(names, 2), 1u);
  CVRV rv = 0;
  DevicePtr device = OpenReader(&rv);
  ASSERT_EQ(rv, CVR_OK);
  struct Case {
    DWORD control;
    CVRV expected;
    size_t sends;
  } cases[] = {
      {0, 0xC0006A82, 2},
      {cvscard::E_UNSUPPORTED_FEATURE, 0xC0006A82, 2},  // the driver has no warm reset: resent anyway
      {cvscard::E_UNSUPPORTED_FEATURE_WIN, 0xC0006A82, 2},
      {cvscard::E_NOT_TRANSACTED, CVR_GENERAL_FAILURE, 1},  // the warm reset failed: not resent
      {cvscard::E_NOT_READY, CVR_GENERAL_FAILURE, 1},
  };
  for (const Case& c : cases) {
    fake.sent.clear();
    fake.reconnects.clear();
    fake.controls.clear();
    fake.controlResult = c.control;
    // The queued answer 6A82 differs from the fake's default 9000, so the expected error shows
    // that the repeated send supplied the result.
    fake.transmits = {{cvscard::W_RESET_CARD, {}}, {0, Hex("6A82")}};
    EXPECT_EQ(Send(device.get(), "00A40000023F00"), c.expected);
    EXPECT_EQ(fake.sent.size(), c.sends);
    ASSERT_EQ(fake.reconnects.size(), 1u);
    EXPECT_EQ(fake.reconnects[0], cvscard::LEAVE_CARD);
    ASSERT_EQ(fake.controls.size(), 1u);
    EXPECT_EQ(fake.controls[0].code, 0x310004u);
    EXPECT_EQ(fake.controls[0].value, 2u);
    EXPECT_EQ(fake.controls[0].outSize, 64u);
    fake.transmits.clear();
  }
  EXPECT_NE(devtest::ReadLog().find("does not support the warm reset"), std::string::npos);

  // Recovery is tried once per command: the second reset notice is a failure, although the warm
  // reset works.
  fake.controlResult = 0;
  fake.transmits = {{cvscard::W_RESET_CARD, {}}, {cvscard::W_RESET_CARD, {}}};
  EXPECT_EQ(Send(device.get(), "00A40000023F00"), CVR_GENERAL_FAILURE) << "two resets in a row";
  fake.reconnectResult = cvscard::E_NO_SMARTCARD;
  fake.transmits = {{cvscard::W_RESET_CARD, {}}};
  EXPECT_EQ(Send(device.get(), "00A40000023F00"), CVR_GENERAL_FAILURE);
}

// The all-zero command is treated as a reset: it is still passed to the card, but its result is
// ignored, the connection is reconnected with RESET_CARD, and the ATR becomes the answer with no
// status word to strip.
TEST_F(CCIDTransport, TheResetCommandAnswersTheAtr) {
  char names[2][CV_MAX_DEV_NAME];
  ASSERT_EQ(List(names, 2), 1u);
  CVRV rv = 0;
  DevicePtr device = OpenReader(&rv);
  ASSERT_EQ(rv, CVR_OK);
  fake.transmits = {{cvscard::E_NOT_TRANSACTED, {}}};  // the card's own answer does not count
  Bytes answer;
  EXPECT_EQ(Send(device.get(), "0000000000", 64, &answer), CVR_OK);
  EXPECT_EQ(answer, fake.atr);
  ASSERT_EQ(fake.reconnects.size(), 1u);
  EXPECT_EQ(fake.reconnects[0], cvscard::RESET_CARD);
  ASSERT_EQ(fake.sent.size(), 1u);
  EXPECT_EQ(fake.sent[0].apdu, Hex("0000000000"));
  char atr[CV_ATR_TEXT_BUFFER];
  ASSERT_EQ(device->GetATR(atr), CVR_OK);
  EXPECT_STREQ(atr, "3B021450");
  EXPECT_EQ(Send(device.get(), "0000000000", 3), CVR_GENERAL_FAILURE) << "a capacity below the ATR";
  // Without a successful reconnect there is no ATR to answer, even though the send itself gets the
  // default 9000.
  fake.reconnectResult = cvscard::E_NO_SMARTCARD;
  EXPECT_EQ(Send(device.get(), "0000000000", 64), CVR_GENERAL_FAILURE);
}

TEST_F(CCIDTransport, ConnectFailures) {
  IDevice* pDevice = nullptr;
  // No context yet: the factory's own enumeration makes one, and the reader has no card now.
  char names[2][CV_MAX_DEV_NAME];
  ASSERT_EQ(List(names, 2), 1u);
  // The reader stays listed but Connect now answers E_NO_SMARTCARD, as if the card was pulled
  // after the enumeration.
  fake.withCard.clear();
  EXPECT_EQ(IDevice::CreateIDevice(kReader, 1, &pDevice), CVR_DEVICE_UNREACHABLE);
  EXPECT_EQ(pDevice, nullptr);
  // Opening the transport class directly must give the same code as going through the factory.
  CDevCCID direct;
  EXPECT_EQ(direct.Open(kReader, 1), CVR_DEVICE_UNREACHABLE);
}
