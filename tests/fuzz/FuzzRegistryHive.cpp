// Hive files are outside input: any text may be refused, but an accepted one must come out of the
// writer in a form that reads back to itself, so that a rewrite never changes what the registry
// holds. Two hive names are tried, since every key line must begin with the hive's own name.
#include <string>

#include "CVPlatform/CRegistryHive.h"
#include "FuzzInput.h"

using cvplatform::CRegistryHive;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* root : {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"}) {
    CRegistryHive hive(root);
    if (!hive.Parse(text)) continue;
    const std::string once = hive.Serialize();
    CRegistryHive again(root);
    FUZZ_CHECK(again.Parse(once));
    FUZZ_CHECK(again.Serialize() == once);
  }
  return 0;
}
