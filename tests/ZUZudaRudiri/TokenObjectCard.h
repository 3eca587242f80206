#pragma once
// A card written the way applications write one, for the object-list round trips (in process and
// over the real stack): two data objects, a container whose two key pairs the provider generated
// with the provider's certificate on the exchange key, and a container that holds only a public
// key (written by a public-key object); and the list a token must load from such a card.
#include <list>
#include <string>
#include <vector>

#include "CVPlatform/WinTypes.h"
#include "ZUZudaRudiri/Object/Pkcs11Types.h"

class IToken;
class IObject;
class IDevice;

namespace objcard {

using Bytes = std::vector<uint8_t>;

constexpr char kPairName[] = "pair";
constexpr char kPublicName[] = "pubonly";

// What was written, as the list must show it.
struct WrittenCard {
  BYTE pairIndex = 0xFF;    // record of the key-pair container
  BYTE publicIndex = 0xFF;  // record of the public-only container
  BYTE publicK = 0;         // key place of its public key
  Bytes exchangeCert;       // the provider's certificate on the exchange key
  Bytes exchangeN, signatureN, publicN;
  Bytes rootCert;  // the certificate of the pair's data file, when one was written
};

// Writes the card through the token's provider containers (with the user PIN) and through token
// objects on the device. Fatal gtest failures on the way.
void WriteCard(IToken* pToken, IDevice* pDevice, const char* szUserPIN, WrittenCard* pCard);

// The objects a load of the card yields, in order, with what each must read.
struct Expected {
  CK_OBJECT_CLASS cls;
  std::string label;  // without terminating zero
  WORD fid;           // the object's card file (container objects: record + 1)
  CK_BBOOL bPrivate;
  Bytes value;      // data objects and certificates: CKA_VALUE; keys: CKA_MODULUS
  CK_BBOOL use[2];  // public keys: ENCRYPT, VERIFY; private keys: DECRYPT, SIGN
};
// The full list; without the signature key's private half; without the public-only container.
std::vector<Expected> ExpectedObjects(const WrittenCard& card, bool bSignaturePrivate = true,
                                      bool bPublicContainer = true);

// Writes a certificate into the data file of the key-pair container and marks the file present, as
// the product's tools do.
void WriteRootCertificate(IDevice* pDevice, const Bytes& der, WrittenCard* pCard);

// Each object of the list is of its kind's class and reads what is expected of it, in order.
void CheckList(const std::list<IObject*>& list, const std::vector<Expected>& expected);

// The object of the list with this card file and class, or null.
IObject* FindObject(const std::list<IObject*>& list, CK_OBJECT_CLASS cls, WORD fid);

// Checks the card's container records and data table against what the list holds (the card
// image read back by another device).
void CheckCardImage(IDevice* pDevice, const WrittenCard& card, bool bSignaturePrivate, bool bPublicContainer);

}  // namespace objcard
