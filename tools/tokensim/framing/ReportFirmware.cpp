/*
 * Unpacks a 'C' frame into an APDU, runs it on the card and packs the answer into an 'R' frame.
 * Nothing is kept between frames here; the state lives in the card engine.
 */
#include "framing/ReportFirmware.h"

#include <algorithm>

namespace tokensim {

bool ReportFirmware::ParseCommand(const uint8_t* frame, size_t len, std::vector<uint8_t>* apdu) {
  if (len < 3 || frame[0] != 'C') return false;
  const size_t n = (static_cast<size_t>(frame[1]) << 8) | frame[2];
  // The length test above keeps len - 3 from wrapping. In a 64-byte frame n may be up to 61, and
  // bytes after the APDU are ignored as padding.
  if (n > len - 3) return false;
  apdu->assign(frame + 3, frame + 3 + n);
  return true;
}

std::vector<uint8_t> ReportFirmware::AnswerFrame(const std::vector<uint8_t>& answer, size_t frameSize) {
  std::vector<uint8_t> out;
  out.push_back('R');
  out.push_back(static_cast<uint8_t>(answer.size() >> 8));
  out.push_back(static_cast<uint8_t>(answer.size()));
  out.insert(out.end(), answer.begin(), answer.end());
  // This pads but never cuts: an 18-byte answer in a 64-byte frame gets length 00 12 and 43 zeros.
  // Process therefore checks the size first.
  if (out.size() < frameSize) out.resize(frameSize, 0);
  return out;
}

std::vector<uint8_t> ReportFirmware::Process(const uint8_t* frame, size_t len, size_t frameSize) {
  std::vector<uint8_t> apdu;
  if (!ParseCommand(frame, len, &apdu)) return std::vector<uint8_t>();
  std::vector<uint8_t> answer;
  if (apdu.size() >= 4 && apdu[0] == 0 && apdu[1] == 0 && apdu[2] == 0 && apdu[3] == 0) {
    m_card.Transmit(apdu);
    answer = m_card.Atr();
    if (m_kind == Kind::Hid) {
      answer.push_back(0x90);
      answer.push_back(0x00);
    }
  } else {
    answer = m_card.Transmit(apdu);
  }
  // An answer that does not fit the frame is refused by the card rather than cut.
  if (answer.size() + 3 > frameSize) answer.assign({0x6F, 0x00});
  std::vector<uint8_t> out = AnswerFrame(answer, frameSize);
  std::fill(answer.begin(), answer.end(), 0);
  std::fill(apdu.begin(), apdu.end(), 0);
  return out;
}

}  // namespace tokensim
