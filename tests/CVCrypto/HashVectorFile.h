#pragma once
// Reads the digest vector file of tests/data/crypto: "[ALG]" sections of Msg / Repeat / Digest
// records separated by blank lines; '#' starts a comment line.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct HashVector {
  std::string section;
  int line = 0;
  std::vector<uint8_t> message;  // Msg repeated Repeat times
  std::vector<uint8_t> digest;
};

std::vector<uint8_t> HexToBytes(const std::string& hex);
std::string BytesToHex(const uint8_t* p, size_t n);
inline std::string BytesToHex(const std::vector<uint8_t>& v) { return BytesToHex(v.data(), v.size()); }

// Path of a file below tests/data (CSPP11_TEST_DATA).
std::string TestDataPath(const std::string& relative);

// Every record of the file, in file order; a malformed file fails the calling test.
std::vector<HashVector> LoadHashVectors(const std::string& relative);
