/*
 * Drives smart-card readers through a replaceable PC/SC service interface. Enumeration creates the
 * process's one current service context when there is none, and connecting only uses it, so a
 * device can be opened only after an enumeration has left a context behind. Each open card is
 * counted under its context; a context that fails is given up at once but released only after its
 * last card is closed. Commands then run on the card handle, with one recovery and repeat when the
 * card was reset in between. Context state is guarded by the device layer's critical section.
 */
#include "CVKeyMgr/DeviceCCID/CDevCCID.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>

#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/CDeviceLayer.h"
#include "CVKeyMgr/DeviceCCID/CSCardApi.h"
#include "CVPlatform/WinBase.h"

namespace {

constexpr DWORD kReaderListSize = 2048;
constexpr DWORD kListAttempts = 3;
constexpr DWORD kListRetryWait = 100;
constexpr DWORD kControlOutSize = 64;
constexpr DWORD kProtocols = cvscard::PROTOCOL_T0 | cvscard::PROTOCOL_T1;
// Room for the longest answer data and its status word.
constexpr DWORD kTransmitBuffer = CV_APDU_ANSWER_MAX + 2;

// Atomic because commands and Disconnect read the service without taking the critical section,
// while SetSCardApi may exchange it.
std::atomic<ISCardApi*>& ApiSlot() {
  static std::atomic<ISCardApi*> s_pApi{CSCardApi::Instance()};
  return s_pApi;
}

ISCardApi* Api() { return ApiSlot().load(); }

// The process's service contexts, guarded by the device layer's critical section.
struct ContextState {
  CVSCARDCONTEXT hCurrent = 0;
  std::map<CVSCARDCONTEXT, DWORD> handles;  // live card handles per context
  std::set<CVSCARDCONTEXT> retired;         // given up, released when their last handle goes

  // The context lives as long as the process; it is given back when the process ends.
  ~ContextState() { ReleaseAll(); }

  // Leaves the handle counts alone; SetSCardApi clears them itself when the service changes.
  void ReleaseAll() {
    if (hCurrent != 0) Api()->ReleaseContext(hCurrent);
    for (CVSCARDCONTEXT hContext : retired) Api()->ReleaseContext(hContext);
    hCurrent = 0;
    retired.clear();
  }
};

ContextState& Contexts() {
  // The service is made first, so that it outlives the contexts given back at exit.
  Api();
  static ContextState s_state;
  return s_state;
}

// Gives the current context up: released now when no handle uses it, else when its last one goes.
void DropCurrentContext() {
  ContextState& state = Contexts();
  if (state.hCurrent == 0) return;
  // The caller must hold the critical section. With two cards open the context moves to retired
  // and the second Disconnect releases it; with none open it is released here.
  const auto it = state.handles.find(state.hCurrent);
  if (it == state.handles.end() || it->second == 0) {
    Api()->ReleaseContext(state.hCurrent);
  } else {
    state.retired.insert(state.hCurrent);
  }
  state.hCurrent = 0;
}

CVRV EstablishContext() {
  char account[256];
  // When the account name cannot be read it counts as empty, which selects the user scope.
  if (!Api()->GetAccountName(account, sizeof(account))) account[0] = '\0';
  DWORD scope = cvscard::SCOPE_USER;
  if (strcasecmp(account, "SYSTEM") == 0) {
    CVLOG_INF(" Call SCardEstablishContext-S");
    // The system scope is taken only for the account named SYSTEM, compared without regard to
    // case.
    scope = cvscard::SCOPE_SYSTEM;
  } else {
    CVLOG_INF(" Call SCardEstablishContext-U");
  }
  CVSCARDCONTEXT hContext = 0;
  const DWORD rv = Api()->EstablishContext(scope, &hContext);
  if (rv != cvscard::S_SUCCESS) {
    CVLOG_WRN(" SCardEstablishContext failed. LastError:0x%08x", rv);
    // The service's own code appears only in the log; callers get the general failure.
    return CVR_GENERAL_FAILURE;
  }
  Contexts().hCurrent = hContext;
  return CVR_OK;
}

// Only the driver's own "not supported" says that the reader has no warm reset; any other failure
// of the control call (SCARD_E_NOT_TRANSACTED among them) is a failed recovery.
bool IsUnsupportedControl(DWORD rv) {
  return rv == cvscard::E_UNSUPPORTED_FEATURE || rv == cvscard::E_UNSUPPORTED_FEATURE_WIN;
}

}  // namespace

CDevCCID::CDevCCID() : m_hCard(0), m_hContext(0) {}

void CDevCCID::MakeProcessObjects() { Contexts(); }

// Exchanges the service and returns the previous one, so that a caller can put it back; null
// selects the built-in service. The old contexts have to go before the exchange, because
// ReleaseAll calls whichever service is in the slot.
ISCardApi* CDevCCID::SetSCardApi(ISCardApi* pApi) {
  CDeviceLayerGuard guard;
  // Contexts belong to the service that made them.
  Contexts().ReleaseAll();
  Contexts().handles.clear();
  return ApiSlot().exchange(pApi != nullptr ? pApi : CSCardApi::Instance());
}

CDevCCID::~CDevCCID() { Disconnect(); }

CVRV CDevCCID::GetDevType(DWORD* pdwType) {
  if (pdwType == nullptr) return CVR_INVALID_PARAMETER;
  *pdwType = CV_DEV_TYPE_CCID;
  return CVR_OK;
}

// Appends to the array starting at *pdwCount, which the caller must have set, and lists only
// supported readers whose card accepts a connection. No readers, or no running service, gives
// CVR_OK and not an error.
CVRV CDevCCID::EnumCCIDDevices(char (*pNames)[CV_MAX_DEV_NAME], DWORD dwCapacity, DWORD* pdwCount) {
  if (pNames == nullptr || pdwCount == nullptr) return CVR_INVALID_PARAMETER;
  const DWORD limit = dwCapacity < CV_MAX_DEV_PER_TRANSPORT ? dwCapacity : CV_MAX_DEV_PER_TRANSPORT;
  CDeviceLayerGuard guard;
  ContextState& state = Contexts();

  char readers[kReaderListSize];
  DWORD cch = 0;
  for (DWORD attempt = 0;; ++attempt) {
    // A context from an earlier enumeration is reused; a new one is made only at the start, after
    // a failure or after the service went away.
    if (state.hCurrent == 0) {
      const CVRV rv = EstablishContext();
      if (rv != CVR_OK) return rv;
    }
    cch = sizeof(readers);
    const DWORD rv = Api()->ListReaders(state.hCurrent, readers, &cch);
    if (rv == cvscard::S_SUCCESS) break;
    if (rv == cvscard::E_NO_READERS_AVAILABLE) return CVR_OK;
    if (rv == cvscard::E_NO_SERVICE || rv == cvscard::E_SERVICE_STOPPED) {
      // A context does not survive its service, so it is dropped and the next enumeration starts
      // with a new one.
      DropCurrentContext();
      CVLOG_WRN("  lStatus:%s", rv == cvscard::E_NO_SERVICE ? "SCARD_E_NO_SERVICE" : "SCARD_E_SERVICE_STOPPED");
      *pdwCount = 0;
      return CVR_OK;
    }
    DropCurrentContext();
    // Any other failure is tried again with a new context: three attempts in all, with a wait
    // after the first and the second. The critical section stays held during the waits.
    if (attempt + 1 >= kListAttempts) return CVR_GENERAL_FAILURE;
    Sleep(kListRetryWait);
  }

  // A multi-string: names ending in NUL, the list ending in an empty name, within cch bytes.
  if (cch > sizeof(readers)) cch = sizeof(readers);
  // For "A\0B\0\0" with cch 5, pos goes 0, 2, 4 and stops at the empty name. The test against cch
  // also ends a list that lacks its final NUL.
  for (DWORD pos = 0; pos < cch && readers[pos] != '\0';) {
    const char* szReader = readers + pos;
    const size_t len = strnlen(szReader, cch - pos);
    if (len == cch - pos) break;  // not terminated inside the list
    // Advanced before the tests below, so that their continue moves on to the next name instead of
    // repeating this one.
    pos += static_cast<DWORD>(len) + 1;
    if (*pdwCount >= limit || len >= CV_MAX_DEV_NAME || !IsSupportedDevice(szReader, CV_DEV_TYPE_CCID)) continue;
    CVSCARDHANDLE hCard = 0;
    DWORD protocol = 0;
    // A trial connection: a reader that refuses it, for instance because it holds no card, is not
    // listed. The handle is closed at once and so never enters the counts, and LEAVE_CARD keeps
    // the card's state for others who share it.
    if (Api()->Connect(state.hCurrent, szReader, cvscard::SHARE_SHARED, kProtocols, &hCard, &protocol) !=
        cvscard::S_SUCCESS) {
      CVLOG_ERR(" SCardConnect %s failed.", szReader);
      continue;
    }
    Api()->Disconnect(hCard, cvscard::LEAVE_CARD);
    std::memset(pNames[*pdwCount], 0, CV_MAX_DEV_NAME);
    std::memcpy(pNames[*pdwCount], szReader, len);
    ++*pdwCount;
  }
  return CVR_OK;
}

// Opens a shared connection to the named reader, closing an earlier one of this object first. It
// never creates a context itself: without one from an enumeration the device counts as
// unreachable.
CVRV CDevCCID::Connect(const char* szName) {
  if (szName == nullptr) return CVR_INVALID_PARAMETER;
  if (m_hCard != 0) {
    Disconnect();
    std::memset(m_szName, 0, sizeof(m_szName));
  }
  CDeviceLayerGuard guard;
  ContextState& state = Contexts();
  if (state.hCurrent == 0) return CVR_DEVICE_UNREACHABLE;
  CVSCARDHANDLE hCard = 0;
  DWORD protocol = 0;
  if (Api()->Connect(state.hCurrent, szName, cvscard::SHARE_SHARED, kProtocols, &hCard, &protocol) !=
      cvscard::S_SUCCESS) {
    return CVR_DEVICE_UNREACHABLE;
  }
  m_hCard = hCard;
  // The context is remembered with the handle because hCurrent may be replaced while this card is
  // open; Disconnect must lower the count of the context actually used.
  m_hContext = state.hCurrent;
  ++state.handles[m_hContext];
  return CVR_OK;
}

void CDevCCID::Disconnect() {
  // Makes a second call harmless, which matters because both Connect and the destructor call this.
  if (m_hCard == 0) return;
  Api()->Disconnect(m_hCard, cvscard::LEAVE_CARD);
  m_hCard = 0;
  CDeviceLayerGuard guard;
  ContextState& state = Contexts();
  const auto it = state.handles.find(m_hContext);
  // The last handle of a context removes its count and, if the context was retired, releases it.
  // With two cards open the count goes from 2 to 1 and nothing is released; the next close brings
  // it to 0. The card handle is already closed by then, as it must be before its context goes.
  if (it != state.handles.end() && it->second > 0 && --it->second == 0) {
    state.handles.erase(it);
    if (state.retired.erase(m_hContext) != 0) Api()->ReleaseContext(m_hContext);
  }
  m_hContext = 0;
}

// Resets the card by reconnecting and returns its ATR as the answer, without a status word.
// *pdwAnswerLen is the capacity going in; with a null pbAnswer only the length is asked for.
CVRV CDevCCID::__ResetCard(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen) {
  DWORD protocol = 0;
  if (Api()->Reconnect(m_hCard, cvscard::SHARE_SHARED, kProtocols, cvscard::RESET_CARD, &protocol) !=
      cvscard::S_SUCCESS) {
    return CVR_GENERAL_FAILURE;
  }
  DWORD atrLen = pbAnswer != nullptr ? *pdwAnswerLen : 0;
  DWORD readerState = 0;
  if (Api()->Status(m_hCard, &readerState, &protocol, pbAnswer, &atrLen) != cvscard::S_SUCCESS) {
    return CVR_GENERAL_FAILURE;
  }
  // The reset command itself still goes to the card; its answer is not the caller's.
  BYTE scratch[kTransmitBuffer];
  DWORD scratchLen = sizeof(scratch);
  // The result is ignored: the card has been reset and the ATR read by now, so a refusal of these
  // bytes changes nothing.
  Api()->Transmit(m_hCard, cvscard::PROTOCOL_T0, pbAPDU, dwAPDULen, scratch, &scratchLen);
  *pdwAnswerLen = atrLen;
  return CVR_OK;
}

// Makes the handle usable again after the card was reset behind its back. The service refuses
// commands on such a handle until it is reconnected, so that comes first; the warm reset follows
// through the reader driver.
CVRV CDevCCID::__RecoverFromReset() {
  DWORD protocol = 0;
  if (Api()->Reconnect(m_hCard, cvscard::SHARE_SHARED, kProtocols, cvscard::LEAVE_CARD, &protocol) !=
      cvscard::S_SUCCESS) {
    return CVR_GENERAL_FAILURE;
  }
  const DWORD warmReset = SCARD_WARM_RESET;
  BYTE out[kControlOutSize];
  DWORD returned = 0;
  const DWORD rv =
      Api()->Control(m_hCard, IOCTL_SMARTCARD_POWER, &warmReset, sizeof(warmReset), out, sizeof(out), &returned);
  if (rv == cvscard::S_SUCCESS) return CVR_OK;
  if (IsUnsupportedControl(rv)) {
    // The reconnection has recovered the handle already; the reader driver has no warm reset.
    CVLOG_WRN("CDevCCID: the reader of %s does not support the warm reset (0x%08x); the command is sent again.",
              m_szName, rv);
    return CVR_OK;
  }
  return CVR_GENERAL_FAILURE;
}

CVRV CDevCCID::__SendAPDU(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen) {
  // Four bytes are the shortest command header, and the test for the reset command below reads all
  // four.
  if (pbAPDU == nullptr || dwAPDULen < 4 || pdwAnswerLen == nullptr) return CVR_INVALID_PARAMETER;
  if (m_hCard == 0) return CVR_GENERAL_FAILURE;
  // An all-zero header is not treated as an ordinary command but as the request to reset the card
  // and fetch its ATR.
  if (pbAPDU[0] == 0 && pbAPDU[1] == 0 && pbAPDU[2] == 0 && pbAPDU[3] == 0) {
    return __ResetCard(pbAPDU, dwAPDULen, pbAnswer, pdwAnswerLen);
  }
  BYTE recv[kTransmitBuffer];
  DWORD recvLen = sizeof(recv);
  DWORD rv = Api()->Transmit(m_hCard, cvscard::PROTOCOL_T0, pbAPDU, dwAPDULen, recv, &recvLen);
  // The command is repeated once only; if the card is reset again, the call ends with the general
  // failure.
  if (rv == cvscard::W_RESET_CARD) {
    if (__RecoverFromReset() != CVR_OK) return CVR_GENERAL_FAILURE;
    // The first Transmit may have overwritten the length, so the full capacity is set again before
    // the repeat.
    recvLen = sizeof(recv);
    rv = Api()->Transmit(m_hCard, cvscard::PROTOCOL_T0, pbAPDU, dwAPDULen, recv, &recvLen);
  }
  CVRV result = CVR_GENERAL_FAILURE;
  if (rv == cvscard::S_SUCCESS && recvLen >= 2 && recvLen <= sizeof(recv)) {
    const DWORD dataLen = recvLen - 2;
    // An answer that does not fit leaves the caller's buffer and length as they were, although the
    // card has already carried out the command.
    if (dataLen > *pdwAnswerLen || (dataLen != 0 && pbAnswer == nullptr)) {
      result = CVR_BUFFER_TOO_SMALL;
    } else {
      if (dataLen != 0) std::memcpy(pbAnswer, recv, dataLen);
      *pdwAnswerLen = dataLen;
      const BYTE sw1 = recv[recvLen - 2];
      const BYTE sw2 = recv[recvLen - 1];
      // The data is handed over whatever the status word says, so an answer can come with a code
      // other than CVR_OK: 6A 82 gives 0xC0006A82.
      result = (sw1 == 0x90 && sw2 == 0x00) ? CVR_OK : CVR_CARD_STATUS(sw1, sw2);
    }
  }
  // Answers can hold key material or decrypted data. An ordinary memset of a buffer about to go
  // out of scope may be optimized away; explicit_bzero is not.
  explicit_bzero(recv, sizeof(recv));
  return result;
}
