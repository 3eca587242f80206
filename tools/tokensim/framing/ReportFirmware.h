#pragma once
// The firmware of the HID and USB mass-storage tokens: the device side of their framings over the
// card engine. Both carry a command frame 'C', the APDU length (two bytes, big-endian), the APDU;
// and an answer frame: a marker ('R'), L (two bytes, big-endian) counting the answer data and
// SW1 SW2, then those L bytes, zero padding to the frame size.
//
// The reset command answers differently on the two: the HID token sends the ATR followed by two
// bytes the host ignores (90 00), the mass-storage token the ATR alone.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/CardEngine.h"

namespace tokensim {

class ReportFirmware {
 public:
  enum class Kind { Hid, MassStorage };

  ReportFirmware(CardEngine& card, Kind kind) : m_card(card), m_kind(kind) {}

  // Executes the command frame of `len` bytes (a frame with trailing padding is fine); the answer
  // frame is padded to frameSize bytes. A frame that is not a command answers an empty vector.
  std::vector<uint8_t> Process(const uint8_t* frame, size_t len, size_t frameSize);

  // The APDU of a command frame, false when the frame is not one.
  static bool ParseCommand(const uint8_t* frame, size_t len, std::vector<uint8_t>* apdu);
  // An answer frame of the answer bytes (data and status word), padded to frameSize.
  static std::vector<uint8_t> AnswerFrame(const std::vector<uint8_t>& answer, size_t frameSize);

 private:
  CardEngine& m_card;
  Kind m_kind;
};

}  // namespace tokensim
