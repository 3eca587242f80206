#pragma once
// What the key tests read back from a container's keys: the public key as the export blob, the
// certificate the container keeps for a key, and a signature of the key that OpenSSL checks.
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/KeySession/IKey.h"

namespace keytest {

// The key's public-key export blob (each export step is checked).
std::vector<uint8_t> PublicBlob(IKey* k);
// The key's certificate (KP_CERTIFICATE); empty when the container has none or refuses.
std::vector<uint8_t> ReadCert(IContainer* c, IKey* k);
// True when the key signs a SHA-256 DigestInfo on the card and OpenSSL verifies the signature
// under `pub` (null: false).
bool SignsFor(IKey* k, EVP_PKEY* pub);

}  // namespace keytest
