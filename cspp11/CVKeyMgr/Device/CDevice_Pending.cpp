// Operations whose command families (external keys and SM2) are not built yet. Each answers
// CVR_NOT_SUPPORTED through __NotBuilt; a family that gets built moves its operations out of this
// file into its own source.
#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/CDevice.h"

// Shared answer of the operations below. The name is passed by hand as a literal, so a renamed
// operation needs its string changed too, or the log names the wrong one. The result is the same
// constant for each caller.
CVRV CDevice::__NotBuilt(const char* szOperation) {
  CVLOG_DBG("CDevice::%s is not supported by this device layer.", szOperation);
  return CVR_NOT_SUPPORTED;
}

// ---- External keys and SM2 ---------------------------------------------------------------------------------
CVRV CDevice::AsymOpOneShot(DWORD, DWORD, WORD, const BYTE*, DWORD) { return __NotBuilt("AsymOpOneShot"); }
// Parameters stay unnamed because no argument is looked at: even null pointers or zero lengths get
// CVR_NOT_SUPPORTED, not a parameter error.
CVRV CDevice::VerifyWithExtPubKey(const BYTE*, DWORD, const BYTE*, DWORD, const BYTE*, DWORD) {
  return __NotBuilt("VerifyWithExtPubKey");
}
CVRV CDevice::VerifyWithStoredPubKey(WORD, const BYTE*, DWORD, const BYTE*, DWORD) {
  return __NotBuilt("VerifyWithStoredPubKey");
}
// The output length is a pointer here but a plain value in RSAPublicOpExtKey2, so the two are not
// interchangeable for callers.
CVRV CDevice::RSAPublicOpExtKey(const BYTE*, DWORD, const BYTE*, DWORD, BYTE*, DWORD*) {
  return __NotBuilt("RSAPublicOpExtKey");
}
CVRV CDevice::PublicKeyEncrypt(WORD, const BYTE*, DWORD, BYTE*, DWORD*, DWORD) {
  return __NotBuilt("PublicKeyEncrypt");
}
// The output buffer, its length and the WORD result stay as the caller left them, so check the
// return value before reading them.
CVRV CDevice::ImportRSAPubKey(DWORD, const BYTE*, BYTE*, DWORD*, WORD*) { return __NotBuilt("ImportRSAPubKey"); }
CVRV CDevice::SM2EncryptExtKey(const ECCPubKeyBlob*, const BYTE*, DWORD, BYTE*, DWORD*) {
  return __NotBuilt("SM2EncryptExtKey");
}
CVRV CDevice::RSAPublicOpExtKey2(const BYTE*, DWORD, const BYTE*, DWORD, BYTE*, DWORD) {
  return __NotBuilt("RSAPublicOpExtKey2");
}
CVRV CDevice::RSAPrivateOpExtKey(const BYTE*, DWORD, const BYTE*, DWORD, BYTE*, DWORD) {
  return __NotBuilt("RSAPrivateOpExtKey");
}
// A call meant to ask for the needed size gets none, because the length is not written either.
CVRV CDevice::SM2Decrypt(WORD, const ECCCipherBlob*, BYTE*, DWORD*) { return __NotBuilt("SM2Decrypt"); }
CVRV CDevice::SM2SignDigest(WORD, const BYTE*, DWORD, BYTE*) { return __NotBuilt("SM2SignDigest"); }
CVRV CDevice::SM2SignExtKey(const BYTE*, DWORD, const BYTE*, DWORD, BYTE*) { return __NotBuilt("SM2SignExtKey"); }
CVRV CDevice::SM2DecryptExtKey(const BYTE*, DWORD, const BYTE*, DWORD, const BYTE*, DWORD, const BYTE*, DWORD, BYTE*,
                               DWORD*) {
  return __NotBuilt("SM2DecryptExtKey");
}
