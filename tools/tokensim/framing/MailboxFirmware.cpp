/*
 * Emulates the device end of a mailbox made of one 512-byte sector. Write recognises a command
 * sector, runs its APDU on the card at once and builds the reply sector; Read only hands out what
 * is already prepared. Two counters set by each command delay that reply: first the command is
 * echoed, then busy sectors are shown. Reading doesn't consume the reply, so it stays until the
 * next command.
 */
#include "framing/MailboxFirmware.h"

#include <algorithm>
#include <cstring>

namespace tokensim {

const uint8_t MailboxFirmware::kSignature[16] = {0x7C, 0xD7, 0xEB, 0x3E, 0xDA, 0x06, 0x76, 0x81,
                                                 0xFD, 0xE0, 0x18, 0x78, 0x03, 0x9C, 0x03, 0x17};
const uint8_t MailboxFirmware::kCommandMarker[16] = {0x45, 0x80, 0x77, 0x8D, 0x18, 0xBB, 0x16, 0x2B,
                                                     0xC7, 0x0D, 0xD8, 0xD5, 0xB0, 0x28, 0x55, 0x57};
const uint8_t MailboxFirmware::kReplyMarker[16] = {0xE6, 0x80, 0xC9, 0xFD, 0x18, 0xBB, 0x16, 0x2B,
                                                   0xC7, 0x0D, 0xD8, 0xD5, 0xB0, 0x28, 0x55, 0x52};

namespace {

const uint8_t kApduKind[4] = {0x01, 0x80, 0x00, 0x00};
const uint8_t kReloadKind[4] = {0x00, 0x00, 0x00, 0x00};
constexpr uint8_t kReloadByte = 0xE1;
constexpr uint8_t kBusy = 0xEE;

struct LeCommand {
  uint8_t cla, ins;
};

// Commands whose P3 is Le: they answer data and send none.
const LeCommand kLeCommands[] = {
    {0x00, 0xB0},  // READ BINARY
    {0x04, 0xB0},  // READ BINARY under secure messaging
    {0x00, 0x84},  // GET CHALLENGE
    {0x00, 0xC0},  // GET RESPONSE
    {0x80, 0x32},  // device information
    {0x80, 0x34},  // file information
    {0x80, 0xA6},  // the current DF
    {0x80, 0x26},  // the card value
};

}  // namespace

MailboxFirmware::MailboxFirmware(CardEngine& card, const Options& options)
    : m_card(card), m_options(options), m_reply(kSector, 0), m_command(kSector, 0) {}

size_t MailboxFirmware::ApduLength(const uint8_t* area, size_t cap) {
  if (cap < 5) return cap;
  const uint8_t p3 = area[4];
  if (p3 == 0) return 5;
  for (const LeCommand& c : kLeCommands) {
    if (area[0] == c.cla && area[1] == c.ins) return 5;
  }
  // A P3 of 08 gives 13 bytes. The cap keeps the length inside the area whatever P3 says.
  return std::min<size_t>(5 + p3, cap);
}

void MailboxFirmware::Write(const uint8_t* sector) {
  // A sector without the marker is ignored, so the previous reply and the counters stay as they
  // were.
  if (std::memcmp(sector, kCommandMarker, sizeof(kCommandMarker)) != 0) return;
  if (std::memcmp(sector + 16, kReloadKind, 4) == 0 && sector[20] == kReloadByte) {
    ++m_reloads;
    // Only the echo ends; busy reads still due are served before the old reply.
    m_echoLeft = 0;
    return;
  }
  if (std::memcmp(sector + 16, kApduKind, 4) != 0) return;
  ++m_commands;
  m_command.assign(sector, sector + kSector);
  const uint8_t* apdu = sector + 20;
  const size_t len = ApduLength(apdu, kApduArea);
  std::vector<uint8_t> answer;
  // Four zero header bytes are the reset. Transmit is called for its effect, and its answer is
  // replaced by the ATR and 90 00.
  if (apdu[0] == 0 && apdu[1] == 0 && apdu[2] == 0 && apdu[3] == 0) {
    m_card.Transmit(apdu, len);
    answer = m_card.Atr();
    answer.push_back(0x90);
    answer.push_back(0x00);
  } else {
    answer = m_card.Transmit(apdu, len);
  }
  std::fill(m_reply.begin(), m_reply.end(), 0);
  if (answer.size() >= 2) {
    // The length field leaves out SW1 SW2, though they are copied with the data. The limit fits
    // exactly: 22 + 488 + 2 = 512.
    size_t data = answer.size() - 2;
    if (data > kMaxData) {
      // Never more than the sector holds.
      answer.assign({0x6F, 0x00});
      data = 0;
    }
    std::memcpy(m_reply.data(), kReplyMarker, sizeof(kReplyMarker));
    m_reply[20] = static_cast<uint8_t>(data >> 8);
    m_reply[21] = static_cast<uint8_t>(data);
    std::memcpy(m_reply.data() + 22, answer.data(), answer.size());
  }
  std::fill(answer.begin(), answer.end(), 0);
  m_busyLeft = m_options.busyReads;
  m_echoLeft = m_options.echoReads;
}

void MailboxFirmware::Read(uint8_t* sector) {
  // The order matters: with echoReads 2 and busyReads 3, reads 1 and 2 return the command, 3 to 5
  // say busy and the sixth gives the reply.
  if (m_echoLeft > 0) {
    --m_echoLeft;
    std::memcpy(sector, m_command.data(), kSector);
    return;
  }
  if (m_busyLeft > 0) {
    --m_busyLeft;
    std::memset(sector, 0, kSector);
    std::memcpy(sector, kReplyMarker, sizeof(kReplyMarker));
    sector[16] = kBusy;
    return;
  }
  std::memcpy(sector, m_reply.data(), kSector);
}

}  // namespace tokensim
