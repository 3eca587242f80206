#pragma once
// The fixture steps the real-stack suites share: the private PC/SC stack with its cards for a whole
// suite, this process's token layer attached to it, and the one token of the stack.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "ZUZudaRudiri/Token/IToken.h"
#include "ZUZudaRudiri/Token/ITokenPkcs11Layer.h"
#include "ZUZudaRudiri/TokenMgr/CTokenMgr.h"
#include "integration/HarnessSuite.h"
#include "integration/PcscHarness.h"

namespace integration {

inline ITokenMgr* Mgr() { return CTokenMgr::GetInstance(); }

// A session layer for suites that test the token and its objects without sessions: it opens none
// and loads no objects.
ITokenPkcs11Layer* NoSessionsLayer();

// Attaches this process's token layer with `pLayer` registered (null: the module's own layer). The
// slots that earlier suites' cards left for the readers of `forgetFor` are given up first, so that
// the slots of its cards are made afresh. A smart-card context of an earlier service is given up
// by the first listing that meets it: that listing (until `readers` readers are seen) happens
// here, not in the monitor's first enumeration. Then the manager is initialised, as the provider
// does: it is used between its Initialize and its Finalize, which releases the tokens of the map.
void AttachTokenLayer(ITokenPkcs11Layer* pLayer, const PcscHarness* forgetFor = nullptr, DWORD readers = 1);
// Finalizes the manager, detaches the token layer and unregisters the session layer.
void DetachTokenLayer();

// Gives up the slot of the shared slot list that belongs to `reader`, if there is one.
void ForgetSlot(const std::string& reader);

// The one token of the stack, by its slot ID in the slot list of `flags`; null when there is not
// exactly one slot.
IToken* LookupToken(DWORD flags = CV_SLOT_FLAG_CSP);

// A suite over one private stack with this process's token layer attached: a suite's
// SetUpTestSuite calls StartStack, its TearDownTestSuite StopStack.
class StackSuite : public HarnessSuite {
 protected:
  // The stack with this process's token layer attached over it, with `pLayer` registered.
  static void StartStack(const std::vector<SimulatedCard>& cards, ITokenPkcs11Layer* pLayer);
  // The slots of the stack's readers go with it: the suites after it fill them again from their
  // own cards. Then the token layer is detached and the stack ended.
  static void StopStack();
};

}  // namespace integration
