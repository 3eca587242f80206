// Card answers are outside input: a token, a reader driver or anything between them may answer any
// bytes. The input picks one operation of the device layer and its few free parameters, then gives
// the raw answers (data then SW1 SW2) of the commands it sends, in order; a length of FFxx stands for
// a transport failure instead of an answer, and when the answers run out the transport fails.
// Every output is exactly as large as the caller's contract asks (on the heap, or between guard
// bytes for fixed-size records), and a successful answer length must fit the capacity given.
//
// Input: op, p1, p2, then repeated { u16 length, bytes }.
#include "DeviceOperations.h"
#include "FuzzInput.h"
#include "TestDevice.h"

using devtest::TestDevice;
using fuzz::FuzzInput;

namespace {

constexpr size_t kMaxAnswers = 24;
constexpr size_t kMaxAnswerLen = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzInput input(bytes, size);
  const uint8_t op = input.U8(), p1 = input.U8(), p2 = input.U8();
  // A fresh device for every input, so that no cached state carries over and each input replays
  // alike.
  TestDevice dev;
  if (dev.Open("Calvorin SmartCard Reader 00 00", 1) != CVR_OK) return 0;
  for (size_t n = 0; n < kMaxAnswers && !input.Empty(); ++n) {
    const uint16_t len = input.U16();
    if (len >= 0xFF00)
      dev.ScriptFailure(len & 1 ? CVR_GENERAL_FAILURE : CVR_CARD_STATUS(0x6F, 0x00));
    else
      dev.Script(input.Take(len % kMaxAnswerLen));
  }
  RunDeviceOperation(dev, op, p1, p2);
  return 0;
}
