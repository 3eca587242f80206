#pragma once
// The CPU's SHA extensions for SHA-1 and SHA-256, chosen at run time when cpuid reports them.
#include <cstddef>
#include <cstdint>

namespace cvhash {

// cpuid reports SHA, SSSE3 and SSE4.1.
bool CpuHasShaExtensions();
// True while the SHA-extension cores are in use: the CPU has them and they are not switched off.
bool UseShaExtensions();
// Switches the SHA-extension cores off (false) or back on where the CPU has them (true); the
// portable cores serve meanwhile. Lets tests and benchmarks run both paths.
void AllowShaExtensions(bool allow);

// The 64 round constants of SHA-256, aligned for vector loads; shared by both cores.
extern const uint32_t kSha256K[64];

void Sha1CompressShaExt(uint32_t state[5], const uint8_t* blocks, size_t nBlocks);
void Sha256CompressShaExt(uint32_t state[8], const uint8_t* blocks, size_t nBlocks);

}  // namespace cvhash
