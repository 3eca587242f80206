#include "TokenTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "CVCache/CacheInstances.h"
#include "CVCache/ICache.h"
#include "CVKeyMgr/Device/CDeviceLayer.h"

namespace tokentest {

namespace {

// Takes two digits a step, so an odd last digit is dropped: "80A" gives the single byte 80. Text
// that does not start with a hex digit makes std::stoi throw.
Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Digits come out in upper case, which the prefixes given to CountCommands must match.
std::string ToHex(const Bytes& b) {
  std::string s;
  char x[3];
  for (uint8_t v : b) {
    std::snprintf(x, sizeof(x), "%02X", v);
    s += x;
  }
  return s;
}

}  // namespace

Card::Card(bool bPersonalised, const std::string& serialHex, DWORD type) : serial(serialHex), dwType(type) {
  tokensim::CardOptions options;
  options.serial = Hex(serialHex);
  options.label = "Test Token";
  // Without personalisation both PIN options keep their defaults.
  if (bPersonalised) {
    options.soPin = kSOPIN;
    options.userPin = kUserPIN;
  }
  engine.reset(new tokensim::CardEngine(options));
}

// The caller owns the device, which only borrows the engine and so must not outlive the card.
SimDevice* Card::NewDevice() {
  SimDevice* pDevice = new SimDevice(engine.get(), dwType);
  pDevice->Open("Calvorin SmartCard Reader 00 00", 1);
  return pDevice;
}

std::vector<std::string> Card::Commands() const {
  std::vector<std::string> out;
  for (const auto& e : engine->Log()) out.push_back(ToHex(e.command));
  return out;
}

size_t Card::CountCommands(const char* prefix) const {
  size_t n = 0;
  for (const auto& c : Commands())
    if (c.compare(0, std::strlen(prefix), prefix) == 0) ++n;
  return n;
}

// The answer is emptied when the command fails, so a reused buffer never keeps old bytes.
CVRV Card::Raw(const char* hex, Bytes* pAnswer) {
  std::unique_ptr<SimDevice> device(NewDevice());
  const Bytes apdu = Hex(hex);
  BYTE answer[CV_APDU_ANSWER_MAX];
  DWORD len = sizeof(answer);
  const CVRV rv = device->SendAPDU(apdu.data(), static_cast<DWORD>(apdu.size()), answer, &len);
  if (pAnswer) pAnswer->assign(answer, answer + (rv == CVR_OK ? len : 0));
  return rv;
}

// An empty result means either a failed command or a file of size zero.
Bytes Card::File(WORD fid) {
  char sel[32];
  std::snprintf(sel, sizeof(sel), "00A4000002%04X", fid);
  if (Raw(sel) != CVR_OK) return {};
  Bytes info;
  if (Raw("803401000A", &info) != CVR_OK || info.size() < 4) return {};
  // The size is big-endian: bytes 01 2C give 300, read below as 128, 128 and 44 bytes.
  const DWORD size = static_cast<DWORD>(info[2]) << 8 | info[3];
  Bytes content;
  for (DWORD off = 0; off < size;) {
    const DWORD n = size - off < 128 ? size - off : 128;
    char rd[32];
    std::snprintf(rd, sizeof(rd), "00B0%04X%02X", off, n);
    Bytes part;
    if (Raw(rd, &part) != CVR_OK) return {};
    content.insert(content.end(), part.begin(), part.end());
    // Advances by the length asked for, not received; a short answer therefore shows up in the
    // size check after the loop.
    off += n;
  }
  EXPECT_EQ(size, content.size());
  return content;
}

void PrepareDevCache(const char* szSerial, WORD wCurDF) {
  ICache* pCache = CCacheInstances::GetDev();
  uint32_t len = static_cast<uint32_t>(std::strlen(szSerial));
  uint32_t field = CV_CACHEDEV_ALLCACHED;
  const DWORD one = 1;
  pCache->Set(szSerial, &len, &one, &field);
  field = CV_CACHEDEV_CURDF;
  pCache->Set(szSerial, &len, &wCurDF, &field);
}

void PrepareFormatInfo(const char* szSerial, uint8_t bAppFlags) {
  FORMATINFO info;
  std::memset(&info, 0, sizeof(info));
  info.bFormatMarker = 1;
  info.bAppFlags = bAppFlags;
  info.bCacheValid = 1;
  uint32_t len = static_cast<uint32_t>(std::strlen(szSerial));
  uint32_t field = 0;
  CCacheInstances::GetFormatInfo()->Set(szSerial, &len, &info, &field);
}

void ForgetSerial(const char* szSerial) {
  uint32_t len = static_cast<uint32_t>(std::strlen(szSerial));
  CCacheInstances::GetDev()->Delete(szSerial, &len);
  // The length is passed by address, so it is set afresh for each cache.
  len = static_cast<uint32_t>(std::strlen(szSerial));
  CCacheInstances::GetFormatInfo()->Delete(szSerial, &len);
  if (ICache* pPIN = CDeviceLayer::GetCachePIN()) {
    len = static_cast<uint32_t>(std::strlen(szSerial));
    pPIN->Delete(szSerial, &len);
  }
}

// The caller holds the reference and must release it. The re-login's result is ignored, so a token
// whose application cannot be selected is still returned, and its commands stay in the log until
// cleared.
CToken* MakeToken(Card& card, DWORD dwReselect, WORD wAppFID, DWORD dwAppPresent) {
  IToken* pToken = nullptr;
  IToken::CreateIToken(card.NewDevice(), &pToken, card.serial.c_str(), static_cast<DWORD>(card.serial.size()), 3,
                       dwReselect, wAppFID, dwAppPresent);
  // As the token lookup leaves it: the application selected.
  pToken->ReLogin(1);
  return static_cast<CToken*>(pToken);
}

FakeLayer::FakeLayer() { SetTokenPkcs11Layer(this); }
// Resets to null, not to an earlier layer, so layers must not be nested within a process.
FakeLayer::~FakeLayer() { SetTokenPkcs11Layer(nullptr); }

// The handle is a Session in disguise: pass it only to this layer's methods, and never call
// through it.
CVRV FakeLayer::CreateSession(IToken*, DWORD dwFlags, void*, void*, ISession** ppSession) {
  Session* p = new Session;
  p->dwFlags = dwFlags;
  ++live;
  *ppSession = reinterpret_cast<ISession*>(p);
  return CVR_OK;
}

void FakeLayer::DestroySession(ISession* pSession) {
  delete reinterpret_cast<Session*>(pSession);
  --live;
}

void FakeLayer::SetSessionLoginState(ISession* pSession, DWORD dwState) {
  reinterpret_cast<Session*>(pSession)->dwLogin = dwState;
}

// A user login reports 3 on a read-write session and 1 on a read-only one; an SO login reports 4
// on either.
CVRV FakeLayer::GetSessionInfo(ISession* pSession, CV_TOKEN_SESSION_INFO* pInfo) {
  const Session* p = reinterpret_cast<Session*>(pSession);
  const bool bRW = (p->dwFlags & CKF_RW_SESSION_) != 0;
  // CKS_ values from the login state and the session's read-write flag.
  pInfo->dwState = p->dwLogin == CV_LOGIN_SO ? 4 : p->dwLogin == CV_LOGIN_USER ? (bRW ? 3 : 1) : (bRW ? 2 : 0);
  pInfo->dwFlags = p->dwFlags;
  pInfo->dwDeviceError = p->dwDeviceError;
  return CVR_OK;
}

// Leaves the list untouched and only counts the call, so DestroyObject has nothing to free.
CVRV FakeLayer::LoadObjects(IToken*, std::list<IObject*>*) {
  ++loads;
  return CVR_OK;
}

void FakeLayer::GetObjectLabel(IObject*, char* szLabel, DWORD dwSize) {
  if (dwSize) szLabel[0] = '\0';
}

void FakeLayer::DestroyObject(IObject*, BOOL) {}

}  // namespace tokentest
