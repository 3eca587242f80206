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

// Feeds len bytes into a 64-byte block buffer that already holds `used` bytes, compressing every
// block that fills; whole blocks of the input are compressed in place. compress(ptr, nBlocks).
template <typename Compress>
inline void AbsorbBlocks(uint8_t block[64], uint32_t used, const uint8_t* data, uint32_t len, Compress compress) {
  if (used != 0) {
    uint32_t take = 64 - used;
    if (len < take) {
      std::memcpy(block + used, data, len);
      return;
    }
    std::memcpy(block + used, data, take);
    compress(block, 1u);
    data += take;
    len -= take;
  }
  if (len >= 64) {
    compress(data, len / 64);
    data += len & ~63u;
    len &= 63u;
  }
  if (len != 0) std::memcpy(block, data, len);
}

// Pads the buffered `used` bytes with 0x80, zeros and the 64-bit message length in bits (big- or
// little-endian) and compresses the last one or two blocks.
template <typename Compress>
inline void FinishBlocks(uint8_t block[64], uint32_t used, uint64_t bitCount, bool bigEndianLength, Compress compress) {
  block[used++] = 0x80;
  if (used > 56) {
    std::memset(block + used, 0, 64 - used);
    compress(block, 1u);
    used = 0;
  }
  std::memset(block + used, 0, 56 - used);
  uint32_t hi = static_cast<uint32_t>(bitCount >> 32), lo = static_cast<uint32_t>(bitCount);
  if (bigEndianLength) {
    Store32BE(block + 56, hi);
    Store32BE(block + 60, lo);
  } else {
    Store32LE(block + 56, lo);
    Store32LE(block + 60, hi);
  }
  compress(block, 1u);
}

// Wipes memory that held secrets or hash state; the compiler may not drop it.
void WipeBytes(void* p, size_t n);

}  // namespace cvhash
