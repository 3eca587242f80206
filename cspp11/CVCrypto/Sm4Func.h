#pragma once
// The free-standing SM4 functions that the key derivation builds on: each takes the 16-byte key
// itself and schedules it for the one call. They return 0, or 1 for a length they do not take or a
// null pointer. The vectors given to them are read, never updated.
#include <cstddef>
#include <cstdint>

// The 32 encryption round keys of a 16-byte key.
int SM4_KeySchedule(const uint8_t key[16], uint32_t rk[32]);

// One 16-byte block.
int SM4_EncryptBlock(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);
int SM4_DecryptBlock(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);

// ECB over a buffer; a length that is not a multiple of 16 returns 1.
int SM4_ECBEncrypt(const uint8_t key[16], const uint8_t* in, size_t len, uint8_t* out);
int SM4_ECBDecrypt(const uint8_t key[16], const uint8_t* in, size_t len, uint8_t* out);

// CBC decryption of a buffer under a 16-byte vector; a length that is not a multiple of 16 returns 1.
int SM4_CBCDecrypt(const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, size_t len, uint8_t* out);

// CBC encryption of exactly two blocks (32 bytes).
int SM4_CBCEncrypt2(const uint8_t key[16], const uint8_t iv[16], const uint8_t in[32], uint8_t out[32]);

// OFB over any non-zero length (the last block may be partial); encryption and decryption are the
// same operation. An empty input returns 1.
int SM4_OFB(const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, size_t len, uint8_t* out);

// out = a XOR b over 16 bytes, and over len bytes (4-byte words, with an unaligned head and tail).
int SM4_Xor16(const uint8_t a[16], const uint8_t b[16], uint8_t out[16]);
int SM4_Xor(const uint8_t* a, const uint8_t* b, uint8_t* out, size_t len);
