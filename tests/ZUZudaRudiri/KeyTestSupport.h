#pragma once
// What the key tests read back from a container's keys: the public key as the export blob, and the
// certificate the container keeps for a key.
#include <cstdint>
#include <vector>

#include "ZUZudaRudiri/ContainerBase/IContainer.h"
#include "ZUZudaRudiri/KeySession/IKey.h"

namespace keytest {

// The key's public-key export blob (each export step is checked).
std::vector<uint8_t> PublicBlob(IKey* k);
// The key's certificate (KP_CERTIFICATE); empty when the container has none or refuses.
std::vector<uint8_t> ReadCert(IContainer* c, IKey* k);

}  // namespace keytest
