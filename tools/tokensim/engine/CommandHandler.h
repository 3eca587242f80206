#pragma once
// The interface of one family of card commands.
#include "engine/Apdu.h"
#include "engine/CardContext.h"

namespace tokensim {

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // Executes the command when it belongs to this family; false leaves it to the next family.
  virtual bool Handle(CardContext& ctx, const Apdu& apdu, Answer& ans) = 0;

 protected:
  // The answer of a command that asks for Le bytes: more than Le answers 6C xx; fewer answers
  // the shorter data, or 6C xx in T=0 mode.
  static void FitLe(const CardContext& ctx, const Apdu& apdu, Answer& ans) {
    if (ans.sw != SW_OK || !apdu.data.empty()) return;
    ans.leChecked = true;
    const size_t have = ans.data.size();
    if (have > apdu.Le() || (ctx.options.t0Mode && have < apdu.Le())) {
      ans.Fail(static_cast<uint16_t>(0x6C00 | (have & 0xFF)));
    }
  }
};

}  // namespace tokensim
