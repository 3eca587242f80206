// CPGenRandom: random bytes from the token's challenge command, in pieces the card answers whole.
#include "CVCSPImpl/CSPEntry/CCSPImpl.h"
#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/Token/IToken.h"

namespace {
// At most 240 bytes are asked for at a time, which also keeps each length within the BYTE passed
// to GetChallenge.
constexpr DWORD kChallengeMax = 240;
}  // namespace

CVRV CCSPImpl::__GenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
  IContainer* pContainer = nullptr;
  CVRV rv = __GetContext(hProv, &pContainer);
  if (rv != CVR_OK) return rv;
  pContainer->ReLogin(0);
  // A zero length succeeds before the buffer and device are looked at, so a null buffer is
  // accepted with it.
  if (dwLen == 0) return CVR_OK;
  if (pbBuffer == nullptr) return CVR_INVALID_PARAMETER;
  IToken* pToken = pContainer->GetToken();
  IDevice* pDevice = pToken ? pToken->GetDevice() : nullptr;
  if (pDevice == nullptr) return CVR_NO_DEVICE;
  for (DWORD done = 0; done < dwLen;) {
    // For dwLen 500 the pieces are 240, 240 and 20; if one fails, the earlier ones stay in the
    // buffer.
    const DWORD n = dwLen - done < kChallengeMax ? dwLen - done : kChallengeMax;
    rv = pDevice->GetChallenge(pbBuffer + done, static_cast<BYTE>(n));
    if (rv != CVR_OK) return rv;
    done += n;
  }
  return CVR_OK;
}
