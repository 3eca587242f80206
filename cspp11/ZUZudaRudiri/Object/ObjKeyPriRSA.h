#pragma once
// The RSA private key (CKO_PRIVATE_KEY, CKK_RSA). A token key lives on the card as key k of a key
// container: its private-key file 0xEF11 + 2i + k, written only under secure messaging, the key
// bytes of record i of the container information and the record's key-information block k. The
// card file id is 0 while the object has no card key.
//
// The private values never leave the card once written: a created token key wipes them from memory
// after the card write, and a key rebuilt from the card holds only its public numbers; both are
// sensitive and unextractable from then on. A key without a label whose modulus matches a stored
// public key is written into that key's slot (or bound to it when the slot holds the private half
// already); a key never takes a slot that holds another private key, nor one whose public key has
// another modulus. A token copy writes a card key of its own, which a key without its private values
// in memory cannot.
#include "CVCrypto/RSARef.h"
#include "ZUZudaRudiri/Object/CPrivateKey.h"

struct ContainerRecord;

class CPrivateKeyRSA : public CPrivateKey {
 public:
  explicit CPrivateKeyRSA(IDevice* pOwner);
  ~CPrivateKeyRSA() override;
  // The factory's maker for RSA private keys, and its registration (the previous maker out).
  static IObject* Make(IDevice* pOwner);
  static PFN_CV_OBJECT_MAKER Register();

  // A token object first takes its private half off its container record; then the object goes.
  void Destroy() override;
  bool Match(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  // A new key object of the card key, released by the caller.
  CK_RV GetIKey(IKey** ppKey) override;
  // The size of the key record, 1412.
  CK_RV GetObjectSize(CK_ULONG* pulSize) override;
  // The private numbers only while CKA_SENSITIVE is 0 and CKA_EXTRACTABLE 1.
  CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV Clone(IObject** ppObject) override;
  CK_RV IsValidateAttribute(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  CK_RV SetAttrValue(const CK_ULONG* pulMode, const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount) override;
  // Writes the key information into the card key's record when the template changes it.
  /* 15 */ virtual CK_RV _UpdateAttrToSCard(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount);

  const R_RSA_PRIVATE_KEY& GetKey() const { return m_key; }

  // Writes the key into slot k of record index: the record (new container: made from the name; else
  // the record as read), the private-key file under secure messaging and, when the slot has no
  // public key, the public-key file's numbers. dwSlot 0 or 1 forces the slot, any other value takes
  // it from CKA_DECRYPT and CKA_SIGN.
  CK_RV _WritePrivateKeyToSCard(ContainerRecord* pRecord, CK_ULONG bNewContainer, const char* pName, CK_ULONG ulNameLen,
                                CK_BYTE bContainerIndex, const R_RSA_PRIVATE_KEY* pKey, DWORD dwSlot = 2,
                                BYTE bUsage = 0);

 private:
  CK_RV _CreateOnSCard(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount);
  CK_RV _CopyToSCard(const CK_ATTRIBUTE* pTemplate, const CK_ULONG* pulCount);
  CK_RV _ReadFromSCard();
  // The KeySpec of the card key: 1 exchange, 2 signature, 3 both, by the key's usage flags.
  uint32_t _KeySpec() const;
  CK_RV _ReadKeyFromTemplate(const CAttributeMap& map);
  // The record's key-information block of the card key: DERIVE, UNWRAP, DECRYPT and SIGN, and the
  // subject and id where asked (only those the template gives: the block keeps the identity the
  // slot's public half or an earlier object wrote).
  CK_RV _WriteKeyInfo(bool bSubject, bool bId);
  CK_RV _WriteToNewUuidContainer(const char* szWhat, DWORD dwSlot, BYTE bUsage);
  // True when the record's slot k can take this key: no private key, and no public key of another
  // modulus.
  bool _SlotTakes(const ContainerRecord& record, DWORD dwIndex, DWORD k);
  // After the card write: the private numbers are wiped and the key is sensitive and unextractable.
  void _ForgetPrivateValues();
  bool _HasPrivateValues() const;

  R_RSA_PRIVATE_KEY m_key;
};
