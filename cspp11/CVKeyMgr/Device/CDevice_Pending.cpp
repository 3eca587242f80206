// Operations whose command families (keys, ciphers, digests, external keys and SM2) are not built
// yet. Each answers CVR_NOT_SUPPORTED through __NotBuilt; a family that gets built moves its
// operations out of this file into its own source.
#include "CVCommon/CVLog.h"
#include "CVKeyMgr/Device/CDevice.h"

CVRV CDevice::__NotBuilt(const char* szOperation) {
  CVLOG_DBG("CDevice::%s is not supported by this device layer.", szOperation);
  return CVR_NOT_SUPPORTED;
}

// ---- Keys, ciphers and digests -------------------------------------------------------------------------
CVRV CDevice::GenKeyPair(DWORD, WORD, WORD, BYTE**, DWORD*) { return __NotBuilt("GenKeyPair"); }
CVRV CDevice::ReadPublicKey(WORD, BYTE*, DWORD*) { return __NotBuilt("ReadPublicKey"); }
CVRV CDevice::RSAPrivateOp(WORD, const BYTE*, DWORD, BYTE*, DWORD*) { return __NotBuilt("RSAPrivateOp"); }
CVRV CDevice::PrivateKeyDecrypt(WORD, const BYTE*, DWORD, BYTE*, DWORD*, DWORD) {
  return __NotBuilt("PrivateKeyDecrypt");
}
CVRV CDevice::ImportSessionKey(WORD, DWORD, const BYTE*, DWORD, WORD*) { return __NotBuilt("ImportSessionKey"); }
CVRV CDevice::DestroySessionKey(WORD) { return __NotBuilt("DestroySessionKey"); }
CVRV CDevice::EncryptInit(WORD, DWORD, const BYTE*, DWORD) { return __NotBuilt("EncryptInit"); }
CVRV CDevice::EncryptUpdate(const BYTE*, DWORD, BYTE*, DWORD*) { return __NotBuilt("EncryptUpdate"); }
CVRV CDevice::EncryptFinal(const BYTE*, DWORD, BYTE*, DWORD*) { return __NotBuilt("EncryptFinal"); }
CVRV CDevice::SymCryptOneShot(WORD, DWORD, const BYTE*, DWORD, const BYTE*, DWORD, BYTE*, DWORD*) {
  return __NotBuilt("SymCryptOneShot");
}
CVRV CDevice::DecryptInit(WORD, DWORD, const BYTE*, DWORD) { return __NotBuilt("DecryptInit"); }
CVRV CDevice::DecryptUpdate(const BYTE*, DWORD, BYTE*, DWORD*) { return __NotBuilt("DecryptUpdate"); }
CVRV CDevice::DecryptFinal(const BYTE*, DWORD, BYTE*, DWORD*) { return __NotBuilt("DecryptFinal"); }
CVRV CDevice::SymUpdatePiece(const BYTE*, DWORD, BYTE*, DWORD*) { return __NotBuilt("SymUpdatePiece"); }
CVRV CDevice::Digest(DWORD, const BYTE*, DWORD, BYTE*, DWORD*) { return __NotBuilt("Digest"); }
CVRV CDevice::DigestInit(DWORD) { return __NotBuilt("DigestInit"); }
CVRV CDevice::DigestUpdate(const BYTE*, DWORD) { return __NotBuilt("DigestUpdate"); }
CVRV CDevice::DigestFinal(const BYTE*, BYTE, BYTE*, DWORD*) { return __NotBuilt("DigestFinal"); }
CVRV CDevice::GenRSAKeyPairExport(DWORD, BYTE*, DWORD*) { return __NotBuilt("GenRSAKeyPairExport"); }
CVRV CDevice::GetCardValue(DWORD*) { return __NotBuilt("GetCardValue"); }

// ---- External keys and SM2 ---------------------------------------------------------------------------------
CVRV CDevice::AsymOpOneShot(DWORD, DWORD, WORD, const BYTE*, DWORD) { return __NotBuilt("AsymOpOneShot"); }
CVRV CDevice::VerifyWithExtPubKey(const BYTE*, DWORD, const BYTE*, DWORD, const BYTE*, DWORD) {
  return __NotBuilt("VerifyWithExtPubKey");
}
CVRV CDevice::VerifyWithStoredPubKey(WORD, const BYTE*, DWORD, const BYTE*, DWORD) {
  return __NotBuilt("VerifyWithStoredPubKey");
}
CVRV CDevice::RSAPublicOpExtKey(const BYTE*, DWORD, const BYTE*, DWORD, BYTE*, DWORD*) {
  return __NotBuilt("RSAPublicOpExtKey");
}
CVRV CDevice::PublicKeyEncrypt(WORD, const BYTE*, DWORD, BYTE*, DWORD*, DWORD) {
  return __NotBuilt("PublicKeyEncrypt");
}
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
CVRV CDevice::SM2Decrypt(WORD, const ECCCipherBlob*, BYTE*, DWORD*) { return __NotBuilt("SM2Decrypt"); }
CVRV CDevice::SM2SignDigest(WORD, const BYTE*, DWORD, BYTE*) { return __NotBuilt("SM2SignDigest"); }
CVRV CDevice::SM2SignExtKey(const BYTE*, DWORD, const BYTE*, DWORD, BYTE*) { return __NotBuilt("SM2SignExtKey"); }
CVRV CDevice::SM2DecryptExtKey(const BYTE*, DWORD, const BYTE*, DWORD, const BYTE*, DWORD, const BYTE*, DWORD, BYTE*,
                               DWORD*) {
  return __NotBuilt("SM2DecryptExtKey");
}
