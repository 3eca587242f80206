// The simulator's card image is a file anyone may have damaged, and the commands a card receives come
// from the host. An accepted image must write back to bytes that read back to themselves, and a
// card that runs on it must answer every command with a status word.
//
// Input: flags, u16 payload length, the payload, then repeated { u16 length, command APDU }.
// Without flag bit 0 the payload is wrapped in the image header and its checksum, so that the
// fuzzer reaches the file tree; with it the payload is the whole file. Flag bits 1 to 3 choose the
// card's behaviour switches.
#include <string>

#include "FuzzInput.h"
#include "engine/CardCrypto.h"
#include "engine/CardEngineImpl.h"
#include "engine/CardImage.h"

using fuzz::Bytes;
using fuzz::FuzzInput;

namespace {

constexpr size_t kMaxCommands = 32;
constexpr size_t kMaxCommandLen = 300;

Bytes ImageFile(const Bytes& payload) {
  Bytes file = {'T', 'S', 'I', 'M', 'I', 'M', 'G', '1'};
  const uint32_t len = static_cast<uint32_t>(payload.size());
  for (int s = 24; s >= 0; s -= 8) file.push_back(static_cast<uint8_t>(len >> s));
  file.insert(file.end(), payload.begin(), payload.end());
  const Bytes sum = tokensim::CardCrypto::Hash("SHA256", payload.data(), payload.size());
  file.insert(file.end(), sum.begin(), sum.end());
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzInput input(bytes, size);
  const uint8_t flags = input.U8();
  const Bytes payload = input.Take(input.U16());
  const Bytes file = flags & 1 ? payload : ImageFile(payload);

  tokensim::CardImage image;
  std::string error;
  if (!image.Parse(file, error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  const Bytes once = image.Serialize();
  tokensim::CardImage again;
  FUZZ_CHECK(again.Parse(once, error));
  FUZZ_CHECK(again.Serialize() == once);

  // A card in memory on the accepted image (no image path: nothing is written to disk).
  tokensim::CardOptions options;
  options.t0Mode = flags & 2;
  options.strict = !(flags & 4);
  options.fillFF = flags & 8;
  tokensim::CardEngineImpl card(options, std::string());
  FUZZ_CHECK(card.ctx.image.Parse(once, error));
  card.ctx.ResetVolatile();
  for (size_t n = 0; n < kMaxCommands && !input.Empty(); ++n) {
    const Bytes apdu = input.Take(input.U16() % kMaxCommandLen);
    const Bytes answer = card.Transmit(apdu.data(), apdu.size());
    FUZZ_CHECK(answer.size() >= 2);
  }
  return 0;
}
