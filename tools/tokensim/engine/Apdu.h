#pragma once
// A parsed command APDU and the answer a command handler builds.
#include "engine/Bytes.h"

namespace tokensim {

// Status words the card answers.
enum : uint16_t {
  SW_OK = 0x9000,
  SW_VERIFY_FAILED = 0x6300,
  SW_MEMORY_FAILURE = 0x6581,
  SW_WRONG_LENGTH = 0x6700,
  SW_SECURITY = 0x6982,
  SW_BLOCKED = 0x6983,
  SW_CONDITIONS = 0x6985,
  SW_NO_CURRENT_EF = 0x6986,
  SW_SM_WRONG = 0x6988,
  SW_WRONG_DATA = 0x6A80,
  SW_FILE_NOT_FOUND = 0x6A82,
  SW_NO_SPACE = 0x6A84,
  SW_WRONG_P1P2 = 0x6A86,
  SW_REF_NOT_FOUND = 0x6A88,
  SW_FILE_EXISTS = 0x6A89,
  SW_OFFSET = 0x6B00,
  SW_INS_UNKNOWN = 0x6D00,
  SW_CLA_UNKNOWN = 0x6E00,
};

struct Apdu {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0, p3 = 0;
  Bytes data;  // the bytes after the five header bytes; empty when P3 is Le
  // Le of a command without data: P3, where 00 asks for 256 bytes.
  size_t Le() const { return p3 == 0 ? 256 : p3; }
  ~Apdu() { Wipe(data); }
};

struct Answer {
  Bytes data;
  uint16_t sw = SW_OK;
  bool leChecked = false;  // the command fitted its answer to Le (CommandHandler::FitLe)
  ~Answer() { Wipe(data); }
  void Fail(uint16_t status) {
    Wipe(data);
    sw = status;
  }
};

}  // namespace tokensim
