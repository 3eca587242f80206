// The PC/SC transport reads what the smart-card service hands it: the reader list (a multi-string),
// the answer to reset and the raw answers of the card, each of which may be odd, unterminated or
// cut. A scripted service gives these from the input; the transport enumerates the readers and,
// when it finds a usable one, opens a device and runs one operation of the device layer through it.
//
// Input: flags, op, p1, p2, u16 length + reader list, u8 length + ATR, then the card's answers as
// repeated { u16 length, bytes } (FFxx: the transmission fails with a service code instead).
// Flags: 01 the context cannot be made, 02 listing fails, 04 connecting fails, 08 reconnecting
// fails, 10 the service reports more answer bytes than it wrote, 20 and 40 the warm reset is not
// supported or fails.
#include <cstring>
#include <deque>

#include "CVKeyMgr/DeviceCCID/CDevCCID.h"
#include "CVKeyMgr/DeviceCCID/ISCardApi.h"
#include "DeviceOperations.h"
#include "FuzzInput.h"

using fuzz::Bytes;
using fuzz::FuzzInput;

namespace {

constexpr size_t kMaxAnswers = 24;
constexpr size_t kMaxAnswerLen = 4096;

const DWORD kTransmitFailures[] = {
    cvscard::W_RESET_CARD,     cvscard::W_REMOVED_CARD,   cvscard::E_NO_SMARTCARD,      cvscard::E_INSUFFICIENT_BUFFER,
    cvscard::F_INTERNAL_ERROR, cvscard::E_NOT_TRANSACTED, cvscard::W_UNRESPONSIVE_CARD, cvscard::E_READER_UNAVAILABLE};

class ScriptedService : public ISCardApi {
 public:
  uint8_t flags = 0;
  Bytes readers;
  Bytes atr;
  struct Answer {
    DWORD rv;
    Bytes bytes;
  };
  std::deque<Answer> answers;

  DWORD EstablishContext(DWORD, CVSCARDCONTEXT* phContext) override {
    if (flags & 0x01) return cvscard::E_NO_SERVICE;
    *phContext = ++m_next;
    return cvscard::S_SUCCESS;
  }
  DWORD ReleaseContext(CVSCARDCONTEXT) override { return cvscard::S_SUCCESS; }
  DWORD ListReaders(CVSCARDCONTEXT, char* mszReaders, DWORD* pcchReaders) override {
    if (flags & 0x02) return cvscard::E_SERVICE_STOPPED;
    if (readers.empty()) return cvscard::E_NO_READERS_AVAILABLE;
    if (readers.size() > *pcchReaders) return cvscard::E_INSUFFICIENT_BUFFER;
    std::memcpy(mszReaders, readers.data(), readers.size());  // terminated or not, as given
    *pcchReaders = static_cast<DWORD>(readers.size());
    return cvscard::S_SUCCESS;
  }
  DWORD Connect(CVSCARDCONTEXT, const char*, DWORD, DWORD, CVSCARDHANDLE* phCard, DWORD* pdwActiveProtocol) override {
    if (flags & 0x04) return cvscard::E_NO_SMARTCARD;
    *phCard = ++m_next;
    *pdwActiveProtocol = cvscard::PROTOCOL_T0;
    return cvscard::S_SUCCESS;
  }
  DWORD Reconnect(CVSCARDHANDLE, DWORD, DWORD, DWORD, DWORD* pdwActiveProtocol) override {
    if (flags & 0x08) return cvscard::W_REMOVED_CARD;
    *pdwActiveProtocol = cvscard::PROTOCOL_T0;
    return cvscard::S_SUCCESS;
  }
  DWORD Disconnect(CVSCARDHANDLE, DWORD) override { return cvscard::S_SUCCESS; }
  DWORD Status(CVSCARDHANDLE, DWORD* pdwState, DWORD* pdwProtocol, BYTE* pbAtr, DWORD* pcbAtrLen) override {
    *pdwState = cvscard::STATE_PRESENT;
    *pdwProtocol = cvscard::PROTOCOL_T0;
    if (pbAtr == nullptr) {
      *pcbAtrLen = static_cast<DWORD>(atr.size());
      return cvscard::S_SUCCESS;
    }
    if (atr.size() > *pcbAtrLen) return cvscard::E_INSUFFICIENT_BUFFER;
    if (!atr.empty()) std::memcpy(pbAtr, atr.data(), atr.size());
    *pcbAtrLen = static_cast<DWORD>(atr.size());
    return cvscard::S_SUCCESS;
  }
  DWORD Transmit(CVSCARDHANDLE, DWORD, const BYTE*, DWORD, BYTE* pbRecv, DWORD* pcbRecv) override {
    if (answers.empty()) return cvscard::E_NO_SMARTCARD;
    const Answer next = answers.front();
    answers.pop_front();
    if (next.rv != cvscard::S_SUCCESS) return next.rv;
    if (next.bytes.size() > *pcbRecv) {
      if (!(flags & 0x10)) return cvscard::E_INSUFFICIENT_BUFFER;
      // A broken service: the buffer is filled and a longer length reported.
      std::memcpy(pbRecv, next.bytes.data(), *pcbRecv);
    } else if (!next.bytes.empty()) {
      std::memcpy(pbRecv, next.bytes.data(), next.bytes.size());
    }
    *pcbRecv = static_cast<DWORD>(next.bytes.size());
    return cvscard::S_SUCCESS;
  }
  DWORD Control(CVSCARDHANDLE, DWORD, const void*, DWORD, void*, DWORD, DWORD* pcbReturned) override {
    *pcbReturned = 0;
    if (flags & 0x20) return cvscard::E_UNSUPPORTED_FEATURE;
    if (flags & 0x40) return cvscard::F_INTERNAL_ERROR;
    return cvscard::S_SUCCESS;
  }
  bool GetAccountName(char* szName, DWORD cchName) override {
    if (cchName < 5) return false;
    std::memcpy(szName, "fuzz", 5);
    return true;
  }

 private:
  CVSCARDCONTEXT m_next = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static ScriptedService service;
  FuzzInput input(bytes, size);
  service.flags = input.U8();
  const uint8_t op = input.U8(), p1 = input.U8(), p2 = input.U8();
  service.readers = input.Take(input.U16() % 2049);  // the list fits the transport's buffer
  service.atr = input.Piece8();
  service.answers.clear();
  for (size_t n = 0; n < kMaxAnswers && !input.Empty(); ++n) {
    const uint16_t len = input.U16();
    if (len >= 0xFF00)
      service.answers.push_back({kTransmitFailures[len % 8], {}});
    else
      service.answers.push_back({cvscard::S_SUCCESS, input.Take(len % kMaxAnswerLen)});
  }
  // Every input starts from a service without contexts.
  CDevCCID::SetSCardApi(&service);

  char names[CV_MAX_DEV_PER_TRANSPORT + 2][CV_MAX_DEV_NAME];
  std::memset(names, 0x7E, sizeof names);
  DWORD count = 0;
  CDevCCID::EnumCCIDDevices(names, CV_MAX_DEV_PER_TRANSPORT + 2, &count);
  FUZZ_CHECK(count <= CV_MAX_DEV_PER_TRANSPORT);
  for (DWORD i = 0; i < count; ++i) FUZZ_CHECK(memchr(names[i], 0, CV_MAX_DEV_NAME) != nullptr);
  for (DWORD i = count; i < CV_MAX_DEV_PER_TRANSPORT + 2; ++i) FUZZ_CHECK(names[i][0] == 0x7E);
  if (count == 0) return 0;

  // The device is opened under one fixed name: each distinct name gets a named mutex that the process
  // keeps, and fuzzed names would make them without end. The service ignores the name.
  CDevCCID dev;
  if (dev.Open("Calvorin SmartCard Reader 00 00", 1) != CVR_OK) return 0;
  RunDeviceOperation(dev, op, p1, p2);
  return 0;
}
