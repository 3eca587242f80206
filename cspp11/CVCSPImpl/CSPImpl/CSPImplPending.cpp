// The implementations behind the entry points that this build does not carry yet: the provider's
// registration. Each answers CSP_NOT_BUILT_YET (CVR_NOT_SUPPORTED; the caller
// sees ERROR_INVALID_FUNCTION) and changes nothing. An implementation leaves this file when it is
// built in a file of its own.
#include "CVCSPImpl/CSPEntry/CCSPImpl.h"
#include "CVCSPImpl/CSPEntry/MapError.h"

namespace {
constexpr CVRV CSP_NOT_BUILT_YET = CVR_NOT_SUPPORTED;
}

DWORD CCSPImpl::RegisterProvider() { return MapError(CSP_NOT_BUILT_YET); }
DWORD CCSPImpl::UnregisterProvider() { return MapError(CSP_NOT_BUILT_YET); }
