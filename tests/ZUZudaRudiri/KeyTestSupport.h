#pragma once
// What the key tests read back from a container's keys: the public key as the export blob, the
// certificate the container keeps for a key, and a signature of the key that OpenSSL checks.
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "CVKeyMgr/Device/IDevice.h"
#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/KeySession/IKey.h"
#include "ZUZudaRudiri/Token/IToken.h"

namespace keytest {

// The key's public-key export blob (each export step is checked).
std::vector<uint8_t> PublicBlob(IKey* k);
// The key's certificate (KP_CERTIFICATE); empty when the container has none or refuses.
std::vector<uint8_t> ReadCert(IContainer* c, IKey* k);
// True when the key signs a SHA-256 DigestInfo on the card and OpenSSL verifies the signature
// under `pub` (null: false).
bool SignsFor(IKey* k, EVP_PKEY* pub);

// Creates (flags CV_CRYPT_NEWKEYSET) or opens the token's container `name`, checked, and keeps it
// in `opened` for the test to close at its end.
IContainer* OpenContainer(IToken* token, const char* name, DWORD flags, std::vector<IContainer*>* opened);
// The contents of a card file that starts with a two-byte big-endian length (a certificate file);
// empty when its length cannot be read.
std::vector<uint8_t> PrefixedFile(IDevice* d, WORD fid);

}  // namespace keytest
