// The operation table of IDevice is a binary contract with the user-interface library: every
// operation must sit in its slot (support/VtableSlot.h reads the slot of an operation).
#include <gtest/gtest.h>

#include "CVKeyMgr/Device/CDevice.h"
#include "support/VtableSlot.h"

namespace {

using testsupport::SlotOf;

#define SLOT(cls, op) \
  { #op, SlotOf(&cls::op) }

struct Entry {
  const char* name;
  long slot;
};

}  // namespace

TEST(DeviceTable, EveryOperationInItsSlot) {
  const Entry table[] = {
      SLOT(IDevice, Release),
      SLOT(IDevice, FreeBuffer),
      SLOT(IDevice, GetDevType),
      SLOT(IDevice, GetATR),
      SLOT(IDevice, Lock),
      SLOT(IDevice, Unlock),
      SLOT(IDevice, Reserved7),
      SLOT(IDevice, GetName),
      SLOT(IDevice, GetSlotID),
      SLOT(IDevice, SendAPDU),
      SLOT(IDevice, GetDevInfo),
      SLOT(IDevice, GetDevCaps),
      SLOT(IDevice, SetTokenInfo),
      SLOT(IDevice, GetTokenInfo),
      SLOT(IDevice, SetLabel),
      SLOT(IDevice, GetLabel),
      SLOT(IDevice, GetSN),
      SLOT(IDevice, Reserved18),
      SLOT(IDevice, GetChallenge),
      SLOT(IDevice, WriteKeyEncrypted),
      SLOT(IDevice, WriteKeyPlain),
      SLOT(IDevice, ExternalAuthRaw),
      SLOT(IDevice, GetUserPINRetry),
      SLOT(IDevice, VerifyPIN),
      SLOT(IDevice, GetPINInfo),
      SLOT(IDevice, GetCachedLogin),
      SLOT(IDevice, ChangePIN),
      SLOT(IDevice, UnblockPIN),
      SLOT(IDevice, ClearSecurityState),
      SLOT(IDevice, CreateDefaultApp),
      SLOT(IDevice, CreateApp),
      SLOT(IDevice, CreateAppFiles),
      SLOT(IDevice, DeleteDF),
      SLOT(IDevice, CreateContainerFiles),
      SLOT(IDevice, DeleteContainerFiles),
      SLOT(IDevice, DeleteFile),
      SLOT(IDevice, SelectFile),
      SLOT(IDevice, ReadFile),
      SLOT(IDevice, WriteFile),
      SLOT(IDevice, GenKeyPair),
      SLOT(IDevice, Reserved41),
      SLOT(IDevice, ReadPublicKey),
      SLOT(IDevice, AsymOpOneShot),
      SLOT(IDevice, RSAPrivateOp),
      SLOT(IDevice, VerifyWithExtPubKey),
      SLOT(IDevice, VerifyWithStoredPubKey),
      SLOT(IDevice, RSAPublicOpExtKey),
      SLOT(IDevice, PublicKeyEncrypt),
      SLOT(IDevice, PrivateKeyDecrypt),
      SLOT(IDevice, ImportSessionKey),
      SLOT(IDevice, ImportRSAPubKey),
      SLOT(IDevice, DestroySessionKey),
      SLOT(IDevice, Reserved53),
      SLOT(IDevice, Reserved54),
      SLOT(IDevice, Reserved55),
      SLOT(IDevice, EncryptInit),
      SLOT(IDevice, EncryptUpdate),
      SLOT(IDevice, EncryptFinal),
      SLOT(IDevice, SymCryptOneShot),
      SLOT(IDevice, DecryptInit),
      SLOT(IDevice, DecryptUpdate),
      SLOT(IDevice, DecryptFinal),
      SLOT(IDevice, Reserved63),
      SLOT(IDevice, Reserved64),
      SLOT(IDevice, Reserved65),
      SLOT(IDevice, Digest),
      SLOT(IDevice, DigestInit),
      SLOT(IDevice, DigestUpdate),
      SLOT(IDevice, DigestFinal),
      SLOT(IDevice, SM2EncryptExtKey),
      SLOT(IDevice, RSAPublicOpExtKey2),
      SLOT(IDevice, RSAPrivateOpExtKey),
      SLOT(IDevice, SM2Decrypt),
      SLOT(IDevice, SM2SignDigest),
      SLOT(IDevice, SM2SignExtKey),
      SLOT(IDevice, SM2DecryptExtKey),
      SLOT(IDevice, GetCurrentDF),
      SLOT(IDevice, GetFileInfo),
      SLOT(IDevice, GenRSAKeyPairExport),
      SLOT(IDevice, CreateBinaryFile),
      SLOT(IDevice, DeleteEF),
      SLOT(IDevice, GetCardValue),
      SLOT(IDevice, DeleteCurrentDF),
      SLOT(IDevice, CreateBinaryFile2),
      // Added by the device object; the transports override 86 to 88.
      SLOT(CDevice, SymUpdatePiece),
      SLOT(CDevice, Connect),
      SLOT(CDevice, Disconnect),
      SLOT(CDevice, __SendAPDU),
      SLOT(CDevice, WriteFileData),
  };
  static_assert(sizeof(table) / sizeof(table[0]) == 89, "slots 1 to 89");
  for (long i = 0; i < 89; ++i) EXPECT_EQ(table[i].slot, i + 1) << table[i].name;
}
