/*
 * Carries a command APDU from the front end to the command families and shapes the answer.
 * Transmit logs each exchange around Execute, which first asks the fault script, then splits the
 * header, and handles the reset command and GET RESPONSE itself; the rest goes through Dispatch.
 * Changed card contents are saved before the answer is returned, so a failed save can still
 * replace the status word. Data held back under T=0 stays in the volatile state until GET RESPONSE
 * fetches it.
 */
#include "engine/CardEngineImpl.h"

#include <algorithm>
#include <cstring>

#include "engine/CipherCommands.h"
#include "engine/FileCommands.h"
#include "engine/KeyGenCommands.h"
#include "engine/Personalisation.h"
#include "engine/PinCommands.h"
#include "engine/PrivateKeyCommands.h"
#include "engine/PublicKeyCommands.h"
#include "engine/Sm2Commands.h"

namespace tokensim {
namespace {

const uint8_t kAtr[] = {0x3B, 0x02, 0x14, 0x50};

Bytes WithStatus(const Answer& ans) {
  Bytes out = ans.data;
  out.push_back(static_cast<uint8_t>(ans.sw >> 8));
  out.push_back(static_cast<uint8_t>(ans.sw));
  return out;
}

// The low byte holds the count, with 00 for 256 or more: 20 bytes left give 61 14, 300 give 61 00.
void MoreData(Answer& ans, size_t remaining) {
  ans.sw = static_cast<uint16_t>(0x6100 | (std::min<size_t>(remaining, 256) & 0xFF));
}

}  // namespace

CardEngineImpl::CardEngineImpl(const CardOptions& options, const std::string& path) : imagePath(path) {
  ctx.options = options;
  // Dispatch asks the handlers in this order and the first to accept a command ends the search.
  m_handlers.push_back(std::make_unique<FileCommands>());
  m_handlers.push_back(std::make_unique<PinCommands>());
  m_handlers.push_back(std::make_unique<CipherCommands>());
  m_handlers.push_back(std::make_unique<KeyGenCommands>());
  m_handlers.push_back(std::make_unique<PrivateKeyCommands>());
  m_handlers.push_back(std::make_unique<PublicKeyCommands>());
  m_handlers.push_back(std::make_unique<Sm2Commands>());
}

void CardEngineImpl::Manufacture() {
  ctx.Manufacture();
  const CardOptions& o = ctx.options;
  if (!o.soPin.empty() || !o.userPin.empty()) {
    std::string error;
    if (o.soPin.empty() || o.userPin.empty())
      lastError = "personalisation needs both the SO PIN and the user PIN";
    else if (!Personalisation::Apply(ctx, error))
      lastError = error;
  }
  // A card that could not be made as asked is not written out.
  if (!lastError.empty()) return;
  // There is no command to answer here, so a failed save is reported through lastError and this
  // answer is dropped.
  Answer none;
  Persist(none);
}

bool CardEngineImpl::Load(std::string& error) {
  if (!ctx.image.Load(imagePath, error)) return false;
  ctx.ResetVolatile();
  return true;
}

Bytes CardEngineImpl::Transmit(const uint8_t* apdu, size_t len) {
  LogEntry entry;
  entry.command.assign(apdu, apdu + len);
  if (present && powered) entry.response = Execute(apdu, len);
  // Logged after execution and in every case, so a command to an absent or unpowered card, or one
  // that fires a Remove fault, appears with an empty response.
  log.push_back(entry);
  return entry.response;
}

Bytes CardEngineImpl::Execute(const uint8_t* raw, size_t len) {
  Answer ans;
  Fault fault;
  // Faults are matched before the length check, so even a malformed command can count towards one
  // and fire it.
  const bool fired = NextFault(raw, len, fault);
  if (fired) {
    switch (fault.kind) {
      case FaultKind::Remove:
        Remove();
        return Bytes();
      case FaultKind::StatusWord:
        // Returns before pending data is wiped, so an answer waiting for GET RESPONSE survives
        // this fault.
        ans.sw = fault.sw;
        return WithStatus(ans);
      case FaultKind::Endless61:
        ctx.vol->endless61 = true;
        ctx.vol->endless61Len = static_cast<uint8_t>(fault.sw & 0xFF);
        MoreData(ans, ctx.vol->endless61Len ? ctx.vol->endless61Len : 256);
        return WithStatus(ans);
      case FaultKind::ResetBefore:
        Reset();
        break;
      default:
        break;
    }
  }

  Apdu a;
  if (len < 4) {
    ans.sw = SW_WRONG_LENGTH;
    return WithStatus(ans);
  }
  a.cla = raw[0];
  a.ins = raw[1];
  a.p1 = raw[2];
  a.p2 = raw[3];
  a.p3 = len > 4 ? raw[4] : 0;
  // With data present P3 is Lc and must match exactly: 00 A4 00 00 02 3F 00 passes with two data
  // bytes, while a further Le byte makes three and is refused.
  if (len > 5) {
    a.data.assign(raw + 5, raw + len);
    if (a.data.size() != a.p3) {
      ans.sw = SW_WRONG_LENGTH;
      return WithStatus(ans);
    }
  }

  if (a.cla == 0 && a.ins == 0 && a.p1 == 0 && a.p2 == 0) {
    // The reset command: the volatile state goes and the answer is the ATR.
    Reset();
    ans.data.assign(kAtr, kAtr + sizeof(kAtr));
  } else if (a.cla == 0x00 && a.ins == 0xC0) {
    GetResponse(a, ans);
  } else {
    // Any command other than reset and GET RESPONSE drops the unread rest of the previous answer
    // and ends an endless 61 sequence.
    Wipe(ctx.vol->pending);
    ctx.vol->endless61 = false;
    Dispatch(a, ans);
    // Comes before the T=0 step: after a failed save the status is no longer SW_OK, so the answer
    // is not turned into 61 xx.
    Persist(ans);
    if (fired && fault.kind == FaultKind::ShortAnswer)
      ans.data.resize(ans.data.size() - std::min<size_t>(fault.count, ans.data.size()));
    if (fired && fault.kind == FaultKind::LongAnswer) ans.data.insert(ans.data.end(), fault.count, 0xEE);
    // Under T=0 the data waits for GET RESPONSE after a case-4 command, and after a command without
    // data whose answer is not the Le it carries and that does not fit answers to Le (the last block
    // of a private-key operation "80 CA 00 02 00", a digest final without data, a secure read).
    const bool notLe = a.data.empty() && !ans.leChecked && ans.data.size() != a.Le();
    if (ctx.options.t0Mode && ans.sw == SW_OK && !ans.data.empty() && (!a.data.empty() || notLe)) {
      // For example, 40 bytes of answer move to pending and the host sees only 61 28.
      ctx.vol->pending = std::move(ans.data);
      ans.data.clear();
      MoreData(ans, ctx.vol->pending.size());
    }
  }
  return WithStatus(ans);
}

void CardEngineImpl::Dispatch(const Apdu& a, Answer& ans) {
  for (auto& h : m_handlers)
    if (h->Handle(ctx, a, ans)) return;
  // The class only selects which error is answered once no handler has accepted the command.
  const bool knownClass = a.cla == 0x00 || a.cla == 0x04 || a.cla == 0x80 || a.cla == 0x84 || a.cla == 0x8C;
  ans.Fail(knownClass ? SW_INS_UNKNOWN : SW_CLA_UNKNOWN);
}

void CardEngineImpl::GetResponse(const Apdu& a, Answer& ans) {
  VolatileState& vol = *ctx.vol;
  if (a.p1 != 0 || a.p2 != 0) return ans.Fail(SW_WRONG_P1P2);
  // The flag stays set and Le is ignored, so each GET RESPONSE repeats the same filler and the
  // same 61 xx.
  if (vol.endless61) {
    ans.data.assign(vol.endless61Len ? vol.endless61Len : 256, 0xEE);
    return MoreData(ans, ans.data.size());
  }
  if (vol.pending.empty()) return ans.Fail(SW_CONDITIONS);
  const size_t want = a.Le();
  // Nothing is consumed here, so the host can repeat the command with the length given: with 16
  // bytes left, asking for 32 answers 6C 10.
  if (want > vol.pending.size()) return ans.Fail(static_cast<uint16_t>(0x6C00 | (vol.pending.size() & 0xFF)));
  ans.data.assign(vol.pending.begin(), vol.pending.begin() + static_cast<long>(want));
  // Reading 256 of 300 pending bytes leaves 44, announced as 61 2C.
  vol.pending.erase(vol.pending.begin(), vol.pending.begin() + static_cast<long>(want));
  if (!vol.pending.empty()) MoreData(ans, vol.pending.size());
}

bool CardEngineImpl::NextFault(const uint8_t* apdu, size_t len, Fault& fired) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    const Bytes& m = it->fault.match;
    if (m.size() > len || !std::equal(m.begin(), m.end(), apdu)) continue;
    // With nth 3 the first two matches only raise the counter and the third fires. Faults listed
    // after the one that fires do not see this command, so their counters stay put.
    if (++it->seen < it->fault.nth) continue;
    // Copied before the erase, which destroys the list entry.
    fired = it->fault;
    faults.erase(it);
    return true;
  }
  return false;
}

void CardEngineImpl::Persist(Answer& ans) {
  if (!ctx.dirty) return;
  ctx.dirty = false;
  if (imagePath.empty()) return;
  std::string error;
  if (!ctx.image.Save(imagePath, error)) {
    // The change is not acknowledged when it could not be kept.
    lastError = error;
    ans.Fail(SW_MEMORY_FAILURE);
  }
}

void CardEngineImpl::Reset() {
  ctx.ResetVolatile();
  // A reset has no status word to carry a save error, so a failure shows only in lastError.
  Answer none;
  Persist(none);
}

void CardEngineImpl::PowerOn() {
  powered = true;
  Reset();
}

void CardEngineImpl::PowerOff() { powered = false; }

void CardEngineImpl::Insert() {
  present = true;
  PowerOn();
}

// The volatile state is left as it is; Insert clears it through PowerOn and Reset.
void CardEngineImpl::Remove() {
  present = false;
  powered = false;
}

}  // namespace tokensim
