#pragma once
// Reads the cipher vector files of tests/data/crypto: "[CIPHER-MODE]" sections of Key / IV / In /
// Out / Iterations records separated by blank lines; '#' starts a comment line.
#include <cstdint>
#include <string>
#include <vector>

struct CipherVector {
  std::string section;
  int line = 0;
  std::vector<uint8_t> key, iv, in, out;
  long iterations = 1;
};

// Every record of the file, in file order; a malformed record fails the calling test.
std::vector<CipherVector> LoadCipherVectors(const std::string& relative);
