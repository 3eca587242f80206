/*
 * Chooses a cipher engine by identifier range. Token engines come through one process-wide atomic
 * function pointer, so this layer needs no link to the one above it.
 */
#include "CVCrypto/ISymmBase.h"

#include <atomic>
#include <new>

#include "CVCrypto/CSoftSymmBase.h"

namespace {
std::atomic<ISymmBase::TokenEngineMaker> g_pfnTokenEngineMaker{nullptr};
}

void ISymmBase::SetTokenEngineMaker(TokenEngineMaker pfnMaker) { g_pfnTokenEngineMaker.store(pfnMaker); }

ISymmBase* ISymmBase::CreateISymmBase(stdAlgID algID) {
  if (algID >= CV_ALGID_DES && algID <= CV_ALGID_3DES) return new (std::nothrow) CSoftSymmBase();
  if (algID >= CV_ALGID_TOKEN_CIPHER5 && algID <= CV_ALGID_TOKEN_CIPHER3) {
    const TokenEngineMaker pfnMaker = g_pfnTokenEngineMaker.load();
    // Until a maker is registered, token identifiers yield null.
    return pfnMaker ? pfnMaker(algID) : nullptr;
  }
  return nullptr;
}
