/*
 * Clears memory through explicit_bzero, skipping null pointers and zero lengths.
 */
#include "CVCrypto/HashBytes.h"

#include <string.h>

namespace cvhash {

void WipeBytes(void* p, size_t n) {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

}  // namespace cvhash
