#include "KeyTestSupport.h"

#include <gtest/gtest.h>

namespace keytest {

std::vector<uint8_t> PublicBlob(IKey* k) {
  const uint32_t type = STD_KEY_TYPE_PUB;
  uint32_t len = 0;
  EXPECT_EQ(CVR_OK, k->Export(&type, nullptr, &len));
  std::vector<uint8_t> blob(len);
  EXPECT_EQ(CVR_OK, k->Export(&type, blob.data(), &len));
  return blob;
}

std::vector<uint8_t> ReadCert(IContainer* c, IKey* k) {
  DWORD param = KP_CERTIFICATE, len = 0;
  if (c->GetKeyParam(k, &param, nullptr, &len) != CVR_OK) return {};
  std::vector<uint8_t> out(len);
  if (c->GetKeyParam(k, &param, out.data(), &len) != CVR_OK) return {};
  out.resize(len);
  return out;
}

}  // namespace keytest
