/*
 * Enciphers or deciphers a whole buffer in one call. SymmEncrypt and SymmDecrypt differ only in
 * the direction they hand to Symm, which checks the arguments, schedules the key in a local
 * CSymmSchedule and runs it over the data.
 */
#include "CVCrypto/SymmCipher.h"

#include "CVCrypto/SymmSchedule.h"

namespace {

CVRV Symm(const stdAlgID* pAlgID, const uint8_t* pbKey, const uint32_t* pulKeyLen, const uint8_t* pbIn,
          const uint32_t* pulInLen, uint8_t* pbOut, uint8_t* pbIV, bool encrypt) {
  if (!pAlgID) return CVR_INVALID_PARAMETER;
  // The identifier is settled first, so an unsupported one gives CVR_NOT_SUPPORTED whatever the
  // key and data arguments are.
  const uint32_t block = CSymmSchedule::BlockLen(*pAlgID);
  if (block == 0) return CVR_NOT_SUPPORTED;
  if (!pulKeyLen || !pulInLen || !pbKey) return CVR_INVALID_PARAMETER;
  const uint32_t len = *pulInLen;
  if (len % block != 0) return CVR_INVALID_PARAMETER;
  // A schedule on the stack for this call only: no state, and no copy of the key, survives it.
  CSymmSchedule ks;
  const CVRV rv = ks.Setup(*pAlgID, pbKey, *pulKeyLen, encrypt);
  if (rv != CVR_OK) return rv;
  // Empty input succeeds only after the key has been accepted; the data pointers may then be null.
  if (len == 0) return CVR_OK;
  if (!pbIn || !pbOut) return CVR_INVALID_PARAMETER;
  ks.Run(pbIn, pbOut, len, pbIV);
  return CVR_OK;
}

}  // namespace

CVRV SymmEncrypt(const stdAlgID* pAlgID, const uint8_t* pbKey, const uint32_t* pulKeyLen, const uint8_t* pbIn,
                 const uint32_t* pulInLen, uint8_t* pbOut, uint8_t* pbIV) {
  return Symm(pAlgID, pbKey, pulKeyLen, pbIn, pulInLen, pbOut, pbIV, true);
}

CVRV SymmDecrypt(const stdAlgID* pAlgID, const uint8_t* pbKey, const uint32_t* pulKeyLen, const uint8_t* pbIn,
                 const uint32_t* pulInLen, uint8_t* pbOut, uint8_t* pbIV) {
  return Symm(pAlgID, pbKey, pulKeyLen, pbIn, pulInLen, pbOut, pbIV, false);
}
