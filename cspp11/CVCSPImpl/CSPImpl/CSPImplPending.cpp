// The implementations behind the entry points that this build does not carry yet: context
// acquisition and token selection, keys, hashes and signatures, encryption and random numbers.
// Each answers CSP_NOT_BUILT_YET (CVR_NOT_SUPPORTED; the caller
// sees ERROR_INVALID_FUNCTION) and changes nothing. An implementation leaves this file when it is
// built in a file of its own.
#include "CVCSPImpl/CSPEntry/CCSPImpl.h"

namespace {
constexpr CVRV CSP_NOT_BUILT_YET = CVR_NOT_SUPPORTED;
}

CVRV CCSPImpl::__GenKey(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*) { return CSP_NOT_BUILT_YET; }
CVRV CCSPImpl::__DeriveKey(HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*) { return CSP_NOT_BUILT_YET; }
CVRV CCSPImpl::__SetKeyParam(HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD) { return CSP_NOT_BUILT_YET; }
CVRV CCSPImpl::__GetKeyParam(HCRYPTPROV, HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD) { return CSP_NOT_BUILT_YET; }
CVRV CCSPImpl::__ExportKey(HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*) { return CSP_NOT_BUILT_YET; }
CVRV CCSPImpl::__ImportKey(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*) { return CSP_NOT_BUILT_YET; }
CVRV CCSPImpl::__DuplicateKey(HCRYPTPROV, HCRYPTKEY, DWORD*, DWORD, HCRYPTKEY*) { return CSP_NOT_BUILT_YET; }
