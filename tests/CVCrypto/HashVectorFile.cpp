/*
 * Turns a text file of digest vectors into HashVector records and converts between hex text and
 * bytes. LoadHashVectors finds the file through TestDataPath, gathers key=value lines in a map,
 * and makes a record of that map at a blank line, a section header or the end of the file.
 * Problems are reported as gtest expectations, which do not stop the load.
 */
#include "CVCrypto/HashVectorFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

// Whitespace is removed before pairing, so "0a 1B" gives the bytes 0a and 1b. std::stoul throws
// when a pair does not begin with a number.
std::vector<uint8_t> HexToBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex)
    if (!isspace(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string BytesToHex(const uint8_t* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

std::string TestDataPath(const std::string& relative) {
  const char* root = std::getenv("CSPP11_TEST_DATA");
  return std::string(root != nullptr ? root : "tests/data") + "/" + relative;
}

static std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::vector<HashVector> LoadHashVectors(const std::string& relative) {
  std::vector<HashVector> out;
  std::ifstream in(TestDataPath(relative));
  EXPECT_TRUE(in.good()) << "cannot open " << TestDataPath(relative);
  std::string section, line;
  std::map<std::string, std::string> rec;
  int lineNo = 0, recLine = 0;
  // Does nothing when the map is empty, so several blank lines in a row add no records. A missing
  // Repeat counts as 1.
  auto flush = [&]() {
    if (rec.empty()) return;
    HashVector v;
    v.section = section;
    v.line = recLine;
    EXPECT_TRUE(rec.count("Msg") && rec.count("Digest")) << relative << ":" << recLine << " incomplete record";
    std::vector<uint8_t> m = HexToBytes(rec["Msg"]);
    long repeat = rec.count("Repeat") ? std::stol(rec["Repeat"]) : 1;
    for (long i = 0; i < repeat; ++i) v.message.insert(v.message.end(), m.begin(), m.end());
    v.digest = HexToBytes(rec["Digest"]);
    out.push_back(std::move(v));
    rec.clear();
  };
  while (std::getline(in, line)) {
    ++lineNo;
    std::string t = Trim(line);
    if (t.empty()) {
      flush();
      continue;
    }
    if (t[0] == '#') continue;
    if (t[0] == '[') {
      // The pending record must be flushed before section changes, or it would be filed under the
      // new header.
      flush();
      section = t.substr(1, t.find(']') - 1);
      continue;
    }
    size_t eq = t.find('=');
    EXPECT_NE(eq, std::string::npos) << relative << ":" << lineNo;
    if (eq == std::string::npos) continue;
    // Remembers where the record's first key stands, for failure messages.
    if (rec.empty()) recLine = lineNo;
    rec[Trim(t.substr(0, eq))] = Trim(t.substr(eq + 1));
  }
  flush();
  return out;
}
