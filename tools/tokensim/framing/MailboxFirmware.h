#pragma once
// The firmware of a mailbox token: the device side of the mailbox-file transport over the card
// engine. The host writes a 512-byte command sector at the mailbox offset of "PlaceHolder.key" and
// reads the reply sector back from the same place.
//
// Command sector: the command marker, 01 80 00 00, the APDU from byte 20 (no length of its own: P3
// is Lc or Le by the command, see ApduLength); or 00 00 00 00 and E1 for the reload command, which
// makes the next read return the last reply again. Reply sector: the reply marker, EE at 16 while
// busy, the data length at 20 (big-endian), the data and SW1 SW2 from 22. The reset command answers
// the ATR with 90 00.
//
// For the host's polling paths the firmware can stay busy for some reads after each command, and
// can hand the command sector back unchanged (as a drive that has not yet taken it) until the host
// sends the reload command.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/CardEngine.h"

namespace tokensim {

class MailboxFirmware {
 public:
  static constexpr size_t kSector = 512;
  static constexpr size_t kApduArea = 492;
  static constexpr size_t kMaxData = 488;

  struct Options {
    uint32_t busyReads = 0;  // reads answered "busy" after each command
    uint32_t echoReads = 0;  // reads that return the command sector until a reload comes
  };

  explicit MailboxFirmware(CardEngine& card) : MailboxFirmware(card, Options()) {}
  MailboxFirmware(CardEngine& card, const Options& options);

  // A sector the host wrote at the mailbox offset.
  void Write(const uint8_t* sector);
  // The sector the host reads at the mailbox offset.
  void Read(uint8_t* sector);

  // The length of the APDU at the start of a command area of `cap` bytes: the five header bytes,
  // and P3 more when P3 is the length of command data. P3 is Le for the commands that answer data
  // without sending any (READ BINARY plain and secure, GET CHALLENGE, GET RESPONSE, the card's
  // information reads, the current DF, the card value), and P3 = 00 means no data for every command
  // (the retry query of VERIFY is 00 20 00 P2 00; a VERIFY with P3 carries the PIN).
  static size_t ApduLength(const uint8_t* area, size_t cap);

  static const uint8_t kSignature[16];
  static const uint8_t kCommandMarker[16];
  static const uint8_t kReplyMarker[16];

  uint32_t Commands() const { return m_commands; }
  uint32_t Reloads() const { return m_reloads; }

 private:
  CardEngine& m_card;
  Options m_options;
  std::vector<uint8_t> m_reply;    // the last reply sector
  std::vector<uint8_t> m_command;  // the last command sector
  uint32_t m_busyLeft = 0;
  uint32_t m_echoLeft = 0;
  uint32_t m_commands = 0;
  uint32_t m_reloads = 0;
};

}  // namespace tokensim
