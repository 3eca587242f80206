#pragma once
// Fixtures of the token-layer tests: a simulated card behind an in-process device, a token made
// on it, and a small stand-in for the PKCS#11 session layer that the token talks to.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CEngineDevice.h"
#include "CVCache/CacheData.h"
#include "ZUZudaRudiri/Token/CToken.h"
#include "ZUZudaRudiri/Token/ITokenPkcs11Layer.h"
#include "engine/CardEngine.h"

namespace tokentest {

using Bytes = std::vector<uint8_t>;

constexpr char kSOPIN[] = "12345678";
constexpr char kUserPIN[] = "87654321";
constexpr char kSerial[] = "0123456789ABCDEF";

// An in-process device over a simulator engine that reports the device type it is given.
class SimDevice : public CEngineDevice {
 public:
  SimDevice(tokensim::CardEngine* pEngine, DWORD dwType) : CEngineDevice(pEngine), m_dwType(dwType) {}
  CVRV GetDevType(DWORD* pdwType) override {
    if (pdwType == nullptr) return CVR_INVALID_PARAMETER;
    *pdwType = m_dwType;
    return CVR_OK;
  }

 private:
  DWORD m_dwType;
};

// A personalised card (DF01 with both PINs) and a device opened on it.
struct Card {
  explicit Card(bool bPersonalised = true, const std::string& serialHex = kSerial, DWORD dwType = CV_DEV_TYPE_CCID);
  // A new device object on the same card (the caller owns it).
  SimDevice* NewDevice();
  // The commands the card received since the last ClearLog, as hex text.
  std::vector<std::string> Commands() const;
  // How many received commands begin with the hex prefix.
  size_t CountCommands(const char* prefix) const;
  void ClearLog() { engine->ClearLog(); }
  // Raw command through a device of its own; the status as CVRV and the answer data.
  CVRV Raw(const char* hex, Bytes* pAnswer = nullptr);
  // A file of the application directory as the card answers its commands: the whole content, or
  // empty when the card cannot select the file or read it.
  Bytes File(WORD fid);

  std::unique_ptr<tokensim::CardEngine> engine;
  std::string serial;
  DWORD dwType;
};

// Writes the device-cache record of a serial as the token lookup leaves it (table cached, the
// current directory), so that the token's counters work without a lookup.
void PrepareDevCache(const char* szSerial, WORD wCurDF = 0xDF01);
// Writes the format-information record of a serial.
void PrepareFormatInfo(const char* szSerial, uint8_t bAppFlags);
// Clears the records of a serial from the device, format-information and PIN caches.
void ForgetSerial(const char* szSerial);

// A token on a new device of the card: DF01, re-select on, application present.
CToken* MakeToken(Card& card, DWORD dwReselect = 1, WORD wAppFID = 0xDF01, DWORD dwAppPresent = 1);

// The stand-in session layer: sessions are small records whose state follows the token's login.
class FakeLayer : public ITokenPkcs11Layer {
 public:
  struct Session {
    DWORD dwFlags = 0;
    DWORD dwLogin = 0;
    DWORD dwDeviceError = 0;
  };
  FakeLayer();
  ~FakeLayer();
  CVRV CreateSession(IToken* pToken, DWORD dwFlags, void* pApplication, void* pNotify, ISession** ppSession) override;
  void DestroySession(ISession* pSession) override;
  void SetSessionLoginState(ISession* pSession, DWORD dwState) override;
  CVRV GetSessionInfo(ISession* pSession, CV_TOKEN_SESSION_INFO* pInfo) override;
  CVRV LoadObjects(IToken* pToken, std::list<IObject*>* pList) override;
  void GetObjectLabel(IObject* pObject, char* szLabel, DWORD dwSize) override;
  void DestroyObject(IObject* pObject, BOOL bRemoveStorage) override;

  int live = 0;
  int loads = 0;
};

}  // namespace tokentest
