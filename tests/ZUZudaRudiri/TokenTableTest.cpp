// The operation table of IToken: slots 1 to 29 in their numbered order, and the login-flag lookup
// after them, so that adding to the interface never moves a numbered slot.
#include <gtest/gtest.h>

#include "ZUZudaRudiri/Token/IToken.h"
#include "support/VtableSlot.h"

namespace {

using testsupport::SlotOf;

struct Entry {
  const char* name;
  long slot;
};

#define SLOT(op) \
  { #op, SlotOf(&IToken::op) }

TEST(TokenTable, EveryOperationInItsSlot) {
  const Entry table[] = {
      SLOT(AddRef),
      SLOT(Release),
      SLOT(SetRemoved),
      SLOT(IsRemoved),
      SLOT(InitToken),
      SLOT(GetDevice),
      SLOT(EnumContainer),
      SLOT(CreateContainer),
      SLOT(OpenContainer),
      SLOT(CloseContainer),
      SLOT(DeleteContainer),
      SLOT(DeleteAllContainers),
      SLOT(FindContainer),
      SLOT(OpenSession),
      SLOT(CloseSession),
      SLOT(CloseAllSessions),
      SLOT(HasSession),
      SLOT(Login),
      SLOT(Logout),
      SLOT(GetTokenInfo),
      SLOT(DeleteObject),
      SLOT(AddObject),
      SLOT(GetObjectList),
      SLOT(ClearObjects),
      SLOT(NotifyObjectChanged),
      SLOT(IsTokenInitialized),
      SLOT(ReLogin),
      SLOT(GetCreateStatus),
      SLOT(ChangePIN),
      SLOT(GetCachedLogin),
  };
  static_assert(sizeof(table) / sizeof(table[0]) == 30, "slots 1 to 30");
  for (long i = 0; i < 30; ++i) EXPECT_EQ(table[i].slot, i + 1) << table[i].name;
}

}  // namespace
