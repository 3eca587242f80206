// The smart-card facade over pcsc-lite. pcsc-lite's DWORD and LONG are 8 bytes on this platform and
// its headers define them under the same names as the system's own types, so this file does not
// include SCard.h: it defines the functions declared there with the fixed-width types behind the
// system's names (DWORD uint32_t, ULONG_PTR uintptr_t, BYTE uint8_t, BOOL int32_t). Unqualified
// DWORD and LONG below are pcsc-lite's; every value is converted here.
#include <PCSC/winscard.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "CVPlatform/CVPlatformApi.h"

// C linkage puts no parameter types into the symbols, so the linker does not notice when these
// widths drift from those declared in SCard.h; change both together.
typedef uint32_t CVDWORD;
typedef uintptr_t CVSCARDCONTEXT;
typedef uintptr_t CVSCARDHANDLE;
typedef int32_t CVBOOL;

// The system's reader state record (SCard.h, CVSCARD_READERSTATE).
struct CVSCARD_READERSTATE {
  // Callers allocate these records with the layout of SCard.h, so order and widths must match it:
  // with 8-byte pointers the fields take 8+8+4+4+4+36 = 64 bytes, without padding.
  const char* szReader;
  void* pvUserData;
  CVDWORD dwCurrentState;
  CVDWORD dwEventState;
  CVDWORD cbAtr;
  uint8_t rgbAtr[36];
};

namespace {

constexpr CVDWORD kInvalidParameter = static_cast<CVDWORD>(SCARD_E_INVALID_PARAMETER);
constexpr CVDWORD kInsufficientBuffer = static_cast<CVDWORD>(SCARD_E_INSUFFICIENT_BUFFER);
constexpr CVDWORD kInternalError = static_cast<CVDWORD>(SCARD_F_INTERNAL_ERROR);
constexpr CVDWORD kInfinite = 0xFFFFFFFFu;

// Keeping only the low half gives one code whether or not LONG was sign-extended:
// 0xFFFFFFFF80100008 and 0x80100008 both become 0x80100008.
CVDWORD ToResult(LONG rv) { return static_cast<CVDWORD>(static_cast<uint64_t>(rv) & 0xFFFFFFFFu); }

SCARDCONTEXT ToContext(CVSCARDCONTEXT h) { return static_cast<SCARDCONTEXT>(h); }
SCARDHANDLE ToHandle(CVSCARDHANDLE h) { return static_cast<SCARDHANDLE>(h); }

// A 32-bit time-out of the system, INFINITE included, as pcsc-lite's.
DWORD ToTimeout(CVDWORD dwTimeout) { return dwTimeout == kInfinite ? INFINITE : static_cast<DWORD>(dwTimeout); }

}  // namespace

extern "C" {

CVPLATFORM_API CVDWORD CVSCardEstablishContext(CVDWORD dwScope, CVSCARDCONTEXT* phContext) {
  if (phContext == nullptr) return kInvalidParameter;
  // The handle is received in pcsc-lite's own type and passed on only after success, so a failed
  // call leaves the caller 0 instead of a stale value.
  SCARDCONTEXT ctx = 0;
  const LONG rv = SCardEstablishContext(static_cast<DWORD>(dwScope), nullptr, nullptr, &ctx);
  *phContext = rv == SCARD_S_SUCCESS ? static_cast<CVSCARDCONTEXT>(ctx) : 0;
  return ToResult(rv);
}

CVPLATFORM_API CVDWORD CVSCardReleaseContext(CVSCARDCONTEXT hContext) {
  return ToResult(SCardReleaseContext(ToContext(hContext)));
}

CVPLATFORM_API CVDWORD CVSCardIsValidContext(CVSCARDCONTEXT hContext) {
  return ToResult(SCardIsValidContext(ToContext(hContext)));
}

CVPLATFORM_API CVDWORD CVSCardListReadersA(CVSCARDCONTEXT hContext, const char* mszGroups, char* mszReaders,
                                           CVDWORD* pcchReaders) {
  if (pcchReaders == nullptr) return kInvalidParameter;
  // Without a buffer the call only asks for the length, so the caller's count, which may never
  // have been set, is not read.
  DWORD cch = mszReaders != nullptr ? static_cast<DWORD>(*pcchReaders) : 0;
  const LONG rv = SCardListReaders(ToContext(hContext), mszGroups, mszReaders, &cch);
  // The needed length is also reported when the buffer was too small, so that the caller can
  // allocate and call again; after other errors the count stays as it was.
  if (rv == SCARD_S_SUCCESS || rv == SCARD_E_INSUFFICIENT_BUFFER) *pcchReaders = static_cast<CVDWORD>(cch);
  return ToResult(rv);
}

CVPLATFORM_API CVDWORD CVSCardConnectA(CVSCARDCONTEXT hContext, const char* szReader, CVDWORD dwShareMode,
                                       CVDWORD dwPreferredProtocols, CVSCARDHANDLE* phCard,
                                       CVDWORD* pdwActiveProtocol) {
  if (szReader == nullptr || phCard == nullptr) return kInvalidParameter;
  SCARDHANDLE h = 0;
  // The library writes 8 bytes here, hence the local: given the caller's 4-byte variable, it would
  // overwrite the 4 bytes behind it.
  DWORD proto = 0;
  const LONG rv = SCardConnect(ToContext(hContext), szReader, static_cast<DWORD>(dwShareMode),
                               static_cast<DWORD>(dwPreferredProtocols), &h, &proto);
  *phCard = rv == SCARD_S_SUCCESS ? static_cast<CVSCARDHANDLE>(h) : 0;
  if (pdwActiveProtocol != nullptr) *pdwActiveProtocol = static_cast<CVDWORD>(proto);
  return ToResult(rv);
}

CVPLATFORM_API CVDWORD CVSCardReconnect(CVSCARDHANDLE hCard, CVDWORD dwShareMode, CVDWORD dwPreferredProtocols,
                                        CVDWORD dwInitialization, CVDWORD* pdwActiveProtocol) {
  DWORD proto = 0;
  const LONG rv =
      SCardReconnect(ToHandle(hCard), static_cast<DWORD>(dwShareMode), static_cast<DWORD>(dwPreferredProtocols),
                     static_cast<DWORD>(dwInitialization), &proto);
  // The protocol is stored even after a failure, and is then 0 unless the library set it.
  if (pdwActiveProtocol != nullptr) *pdwActiveProtocol = static_cast<CVDWORD>(proto);
  return ToResult(rv);
}

CVPLATFORM_API CVDWORD CVSCardDisconnect(CVSCARDHANDLE hCard, CVDWORD dwDisposition) {
  return ToResult(SCardDisconnect(ToHandle(hCard), static_cast<DWORD>(dwDisposition)));
}

CVPLATFORM_API CVDWORD CVSCardStatusA(CVSCARDHANDLE hCard, char* szReaderName, CVDWORD* pcchReaderLen,
                                      CVDWORD* pdwState, CVDWORD* pdwProtocol, uint8_t* pbAtr, CVDWORD* pcbAtrLen) {
  // The name is optional: without a buffer the library gets a null length too, and *pcchReaderLen
  // is left as it was.
  DWORD cchReader = (szReaderName != nullptr && pcchReaderLen != nullptr) ? *pcchReaderLen : 0;
  DWORD state = 0;
  DWORD proto = 0;
  // pcsc-lite needs room for the longest ATR; the caller's capacity is applied afterwards.
  unsigned char atr[MAX_ATR_SIZE];
  DWORD atrLen = sizeof(atr);
  const LONG rv = SCardStatus(ToHandle(hCard), szReaderName, szReaderName != nullptr ? &cchReader : nullptr, &state,
                              &proto, atr, &atrLen);
  // Leaving here keeps the caller's lengths, state, protocol and ATR untouched on failure.
  if (rv != SCARD_S_SUCCESS) return ToResult(rv);
  if (pcchReaderLen != nullptr && szReaderName != nullptr) *pcchReaderLen = static_cast<CVDWORD>(cchReader);
  if (pdwState != nullptr) *pdwState = static_cast<CVDWORD>(state);
  if (pdwProtocol != nullptr) *pdwProtocol = static_cast<CVDWORD>(proto);
  if (pcbAtrLen != nullptr) {
    // A reported length beyond the local buffer would make the copy below read past its end.
    if (atrLen > sizeof(atr)) return kInternalError;
    if (pbAtr != nullptr) {
      // Too small a buffer gets the needed length and no bytes: capacity 10 with a 20-byte ATR
      // sets *pcbAtrLen to 20. State and protocol are already stored by then. A null pbAtr asks
      // for the length alone and succeeds.
      if (*pcbAtrLen < atrLen) {
        *pcbAtrLen = static_cast<CVDWORD>(atrLen);
        return kInsufficientBuffer;
      }
      std::memcpy(pbAtr, atr, atrLen);
    }
    *pcbAtrLen = static_cast<CVDWORD>(atrLen);
  }
  return 0;
}

CVPLATFORM_API CVDWORD CVSCardTransmit(CVSCARDHANDLE hCard, CVDWORD dwProtocol, const uint8_t* pbSendBuffer,
                                       CVDWORD cbSendLength, uint8_t* pbRecvBuffer, CVDWORD* pcbRecvLength) {
  if (pbSendBuffer == nullptr || pbRecvBuffer == nullptr || pcbRecvLength == nullptr) {
    return kInvalidParameter;
  }
  const SCARD_IO_REQUEST* pci = nullptr;
  // The protocol must be exactly one of the two, since it selects the library's matching control
  // record; 0 or both bits together (3) are refused before anything is sent.
  if (dwProtocol == SCARD_PROTOCOL_T0) {
    pci = SCARD_PCI_T0;
  } else if (dwProtocol == SCARD_PROTOCOL_T1) {
    pci = SCARD_PCI_T1;
  } else {
    return kInvalidParameter;
  }
  DWORD recv = static_cast<DWORD>(*pcbRecvLength);
  const LONG rv =
      SCardTransmit(ToHandle(hCard), pci, pbSendBuffer, static_cast<DWORD>(cbSendLength), nullptr, pbRecvBuffer, &recv);
  if (rv == SCARD_S_SUCCESS) {
    // Compared at full width before narrowing, so an answer length above the capacity is never
    // reported as valid. On any failure the caller's count keeps its input value.
    if (recv > *pcbRecvLength) return kInternalError;
    *pcbRecvLength = static_cast<CVDWORD>(recv);
  }
  return ToResult(rv);
}

CVPLATFORM_API CVDWORD CVSCardControl(CVSCARDHANDLE hCard, CVDWORD dwControlCode, const void* pbInBuffer,
                                      CVDWORD cbInBufferSize, void* pbOutBuffer, CVDWORD cbOutBufferSize,
                                      CVDWORD* pcbBytesReturned) {
  DWORD returned = 0;
  const LONG rv =
      SCardControl(ToHandle(hCard), static_cast<DWORD>(dwControlCode), pbInBuffer, static_cast<DWORD>(cbInBufferSize),
                   pbOutBuffer, static_cast<DWORD>(cbOutBufferSize), &returned);
  // A failed call reports 0 bytes, so the caller does not take old buffer contents for an answer.
  if (pcbBytesReturned != nullptr) *pcbBytesReturned = rv == SCARD_S_SUCCESS ? static_cast<CVDWORD>(returned) : 0;
  return ToResult(rv);
}

// Each successful call needs a matching CVSCardEndTransaction on the same handle; until then other
// applications sharing the card are held off.
CVPLATFORM_API CVDWORD CVSCardBeginTransaction(CVSCARDHANDLE hCard) {
  return ToResult(SCardBeginTransaction(ToHandle(hCard)));
}

CVPLATFORM_API CVDWORD CVSCardEndTransaction(CVSCARDHANDLE hCard, CVDWORD dwDisposition) {
  return ToResult(SCardEndTransaction(ToHandle(hCard), static_cast<DWORD>(dwDisposition)));
}

CVPLATFORM_API CVDWORD CVSCardGetStatusChangeA(CVSCARDCONTEXT hContext, CVDWORD dwTimeout,
                                               CVSCARD_READERSTATE* rgReaderStates, CVDWORD cReaders) {
  if (cReaders != 0 && rgReaderStates == nullptr) return kInvalidParameter;
  // The two record types differ in field widths, so the caller's array cannot be passed through:
  // the inputs are copied into this array and the results copied back after the wait.
  std::vector<SCARD_READERSTATE> states(cReaders);
  for (CVDWORD i = 0; i < cReaders; ++i) {
    std::memset(&states[i], 0, sizeof(states[i]));
    // Only the pointer is copied, so the caller's name must stay valid until the wait returns.
    states[i].szReader = rgReaderStates[i].szReader;
    states[i].pvUserData = rgReaderStates[i].pvUserData;
    states[i].dwCurrentState = rgReaderStates[i].dwCurrentState;
  }
  const LONG rv = SCardGetStatusChange(ToContext(hContext), ToTimeout(dwTimeout), cReaders ? states.data() : nullptr,
                                       static_cast<DWORD>(cReaders));
  // Results are copied back whatever rv is; records the library did not fill give the zeros set
  // above. dwCurrentState is not advanced: the caller must update it before the next wait, or the
  // same change is reported again.
  for (CVDWORD i = 0; i < cReaders; ++i) {
    rgReaderStates[i].dwEventState = static_cast<CVDWORD>(states[i].dwEventState);
    // Bounded by both records: the service's holds MAX_ATR_SIZE bytes, the system's a few more.
    const DWORD atrLen = states[i].cbAtr <= sizeof(states[i].rgbAtr) ? states[i].cbAtr : 0;
    static_assert(sizeof(SCARD_READERSTATE::rgbAtr) <= sizeof(CVSCARD_READERSTATE::rgbAtr), "ATR fits");
    // A length that does not fit becomes 0, so the caller sees no ATR instead of a cut one. Bytes
    // of rgbAtr past cbAtr keep their former contents.
    rgReaderStates[i].cbAtr = static_cast<CVDWORD>(atrLen);
    std::memcpy(rgReaderStates[i].rgbAtr, states[i].rgbAtr, atrLen);
  }
  return ToResult(rv);
}

// Meant for another thread than the one blocked in CVSCardGetStatusChangeA on this context, as
// that thread cannot call it while it waits.
CVPLATFORM_API CVDWORD CVSCardCancel(CVSCARDCONTEXT hContext) { return ToResult(SCardCancel(ToContext(hContext))); }

// Returns 1 or 0, not an SCARD_ code. The name belongs to the effective user, and szName is an
// empty string on failure once the arguments are accepted.
CVPLATFORM_API CVBOOL CVSCardGetAccountName(char* szName, CVDWORD cchName) {
  if (szName == nullptr || cchName == 0) return 0;
  szName[0] = '\0';
  long bufSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, which would otherwise become a huge
  // allocation.
  if (bufSize <= 0) bufSize = 16384;
  std::vector<char> buf(static_cast<size_t>(bufSize));
  struct passwd pwd;
  struct passwd* result = nullptr;
  // A user without an account entry is no error to getpwuid_r: it returns 0 with a null result, so
  // both must be checked.
  if (getpwuid_r(geteuid(), &pwd, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      result->pw_name == nullptr) {
    return 0;
  }
  const size_t len = std::strlen(result->pw_name);
  // len leaves out the final NUL, so equality is already too long: an 8-letter name needs cchName
  // of at least 9.
  if (len >= cchName) return 0;
  std::memcpy(szName, result->pw_name, len + 1);
  return 1;
}

}  // extern "C"
