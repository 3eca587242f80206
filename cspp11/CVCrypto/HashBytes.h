#pragma once
// Word loads, stores and rotations shared by the hash cores.
#include <cstdint>
#include <cstring>

namespace cvhash {

inline uint32_t Rotl32(uint32_t x, unsigned n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }
inline uint32_t Rotr32(uint32_t x, unsigned n) { return (x >> (n & 31)) | (x << ((32 - n) & 31)); }

inline uint32_t Load32BE(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint32_t Load32LE(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store32BE(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void Store32LE(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Wipes memory that held secrets or hash state; the compiler may not drop it.
void WipeBytes(void* p, size_t n);

}  // namespace cvhash
