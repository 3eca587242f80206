#pragma once
// The smart-card service (WinSCard) as the system uses it, over pcsc-lite. Handles are opaque
// pointer-sized values, every count and length is 32 bits, and results are the 32-bit SCARD_ codes
// (0 for success); pcsc-lite's own 8-byte DWORD and its macros stay inside SCard.cpp. The functions
// carry a CV prefix so that they never meet pcsc-lite's symbols of the same names.
#include "CVPlatform/CVPlatformApi.h"
#include "CVPlatform/WinTypes.h"

typedef ULONG_PTR CVSCARDCONTEXT;
typedef ULONG_PTR CVSCARDHANDLE;

namespace cvscard {
// Results (the values pcsc-lite returns).
constexpr DWORD S_SUCCESS = 0;
constexpr DWORD F_INTERNAL_ERROR = 0x80100001;
constexpr DWORD E_CANCELLED = 0x80100002;
constexpr DWORD E_INVALID_HANDLE = 0x80100003;
constexpr DWORD E_INSUFFICIENT_BUFFER = 0x80100008;
constexpr DWORD E_SHARING_VIOLATION = 0x8010000B;
constexpr DWORD E_NO_SMARTCARD = 0x8010000C;
constexpr DWORD E_PROTO_MISMATCH = 0x8010000F;
constexpr DWORD E_NOT_READY = 0x80100010;
constexpr DWORD E_NOT_TRANSACTED = 0x80100016;
constexpr DWORD E_READER_UNAVAILABLE = 0x80100017;
constexpr DWORD E_NO_SERVICE = 0x8010001D;
constexpr DWORD E_SERVICE_STOPPED = 0x8010001E;
constexpr DWORD E_UNSUPPORTED_FEATURE = 0x8010001F;      // pcsc-lite's value
constexpr DWORD E_UNSUPPORTED_FEATURE_WIN = 0x80100022;  // the value of the Windows service
constexpr DWORD E_NO_READERS_AVAILABLE = 0x8010002E;
constexpr DWORD W_UNRESPONSIVE_CARD = 0x80100066;
constexpr DWORD W_UNPOWERED_CARD = 0x80100067;
constexpr DWORD W_RESET_CARD = 0x80100068;
constexpr DWORD W_REMOVED_CARD = 0x80100069;

// Scopes, share modes, protocols, dispositions.
constexpr DWORD SCOPE_USER = 0;
constexpr DWORD SCOPE_SYSTEM = 2;
constexpr DWORD SHARE_EXCLUSIVE = 1;
constexpr DWORD SHARE_SHARED = 2;
constexpr DWORD SHARE_DIRECT = 3;
constexpr DWORD PROTOCOL_T0 = 1;
constexpr DWORD PROTOCOL_T1 = 2;
constexpr DWORD LEAVE_CARD = 0;
constexpr DWORD RESET_CARD = 1;
constexpr DWORD UNPOWER_CARD = 2;
constexpr DWORD EJECT_CARD = 3;

// Reader states of the status-change wait.
constexpr DWORD STATE_UNAWARE = 0x0000;
constexpr DWORD STATE_IGNORE = 0x0001;
constexpr DWORD STATE_CHANGED = 0x0002;
constexpr DWORD STATE_UNKNOWN = 0x0004;
constexpr DWORD STATE_UNAVAILABLE = 0x0008;
constexpr DWORD STATE_EMPTY = 0x0010;
constexpr DWORD STATE_PRESENT = 0x0020;
constexpr DWORD STATE_EXCLUSIVE = 0x0080;
constexpr DWORD STATE_INUSE = 0x0100;
constexpr DWORD STATE_MUTE = 0x0200;

constexpr DWORD MAX_ATR_SIZE = 33;
// The reader name whose state counts the readers ("\\?PnP?\Notification").
constexpr const char* PNP_NOTIFICATION = "\\\\?PnP?\\Notification";
}  // namespace cvscard

// One reader of the status-change wait.
struct CVSCARD_READERSTATE {
  const char* szReader;
  void* pvUserData;
  DWORD dwCurrentState;
  DWORD dwEventState;
  DWORD cbAtr;
  BYTE rgbAtr[36];
};

extern "C" {

CVPLATFORM_API DWORD CVSCardEstablishContext(DWORD dwScope, CVSCARDCONTEXT* phContext);
CVPLATFORM_API DWORD CVSCardReleaseContext(CVSCARDCONTEXT hContext);
CVPLATFORM_API DWORD CVSCardIsValidContext(CVSCARDCONTEXT hContext);
// Reader names as a multi-string (each name NUL-terminated, a final NUL); *pcchReaders is the
// buffer size in and the length used out.
CVPLATFORM_API DWORD CVSCardListReadersA(CVSCARDCONTEXT hContext, const char* mszGroups, char* mszReaders,
                                         DWORD* pcchReaders);
CVPLATFORM_API DWORD CVSCardConnectA(CVSCARDCONTEXT hContext, const char* szReader, DWORD dwShareMode,
                                     DWORD dwPreferredProtocols, CVSCARDHANDLE* phCard, DWORD* pdwActiveProtocol);
CVPLATFORM_API DWORD CVSCardReconnect(CVSCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols,
                                      DWORD dwInitialization, DWORD* pdwActiveProtocol);
CVPLATFORM_API DWORD CVSCardDisconnect(CVSCARDHANDLE hCard, DWORD dwDisposition);
// Reader name (optional), state, protocol and ATR of a connected card; lengths are in/out.
CVPLATFORM_API DWORD CVSCardStatusA(CVSCARDHANDLE hCard, char* szReaderName, DWORD* pcchReaderLen, DWORD* pdwState,
                                    DWORD* pdwProtocol, BYTE* pbAtr, DWORD* pcbAtrLen);
// One APDU with the protocol control information of dwProtocol (PROTOCOL_T0 or PROTOCOL_T1);
// *pcbRecvLength is the capacity in and the answer length out.
CVPLATFORM_API DWORD CVSCardTransmit(CVSCARDHANDLE hCard, DWORD dwProtocol, const BYTE* pbSendBuffer,
                                     DWORD cbSendLength, BYTE* pbRecvBuffer, DWORD* pcbRecvLength);
// A reader control code, passed to the reader driver as it is.
CVPLATFORM_API DWORD CVSCardControl(CVSCARDHANDLE hCard, DWORD dwControlCode, const void* pbInBuffer,
                                    DWORD cbInBufferSize, void* pbOutBuffer, DWORD cbOutBufferSize,
                                    DWORD* pcbBytesReturned);
CVPLATFORM_API DWORD CVSCardBeginTransaction(CVSCARDHANDLE hCard);
CVPLATFORM_API DWORD CVSCardEndTransaction(CVSCARDHANDLE hCard, DWORD dwDisposition);
// Waits until a reader's state differs from its dwCurrentState (or the time-out, INFINITE for none).
CVPLATFORM_API DWORD CVSCardGetStatusChangeA(CVSCARDCONTEXT hContext, DWORD dwTimeout,
                                             CVSCARD_READERSTATE* rgReaderStates, DWORD cReaders);
CVPLATFORM_API DWORD CVSCardCancel(CVSCARDCONTEXT hContext);

// The account name of the calling thread's user (the smart-card context scope depends on it);
// FALSE when it cannot be read or does not fit.
CVPLATFORM_API BOOL CVSCardGetAccountName(char* szName, DWORD cchName);

}  // extern "C"
