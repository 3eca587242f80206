/*
 * Parses a text file line by line into cipher vectors. Fields gather in a map until a blank line,
 * a section header or the end of the file flushes them into one vector under the current section.
 * Problems are reported as non-fatal test failures, so parsing carries on and the caller still
 * gets a list.
 */
#include "CVCrypto/CipherVectorFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "CVCrypto/HashVectorFile.h"

namespace {

// Stripping '\r' lets files with CRLF line ends parse alike.
std::string TrimCipherLine(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::vector<CipherVector> LoadCipherVectors(const std::string& relative) {
  std::vector<CipherVector> out;
  std::ifstream file(TestDataPath(relative));
  EXPECT_TRUE(file.good()) << "cannot open " << TestDataPath(relative);
  std::string section, line;
  std::map<std::string, std::string> rec;
  int lineNo = 0, recLine = 0;
  auto flush = [&]() {
    if (rec.empty()) return;
    CipherVector v;
    v.section = section;
    v.line = recLine;
    EXPECT_TRUE(rec.count("In") && rec.count("Out")) << relative << ":" << recLine << " incomplete record";
    for (const auto& kv : rec)
      EXPECT_TRUE(kv.first == "Key" || kv.first == "IV" || kv.first == "In" || kv.first == "Out" ||
                  kv.first == "Iterations")
          << relative << ":" << recLine << " unknown field " << kv.first;
    // operator[] adds an empty string for a missing field, so the presence check on In and Out has
    // to come first.
    v.key = HexToBytes(rec["Key"]);
    v.iv = HexToBytes(rec["IV"]);
    v.in = HexToBytes(rec["In"]);
    v.out = HexToBytes(rec["Out"]);
    if (rec.count("Iterations")) v.iterations = std::stol(rec["Iterations"]);
    EXPECT_EQ(v.in.size(), v.out.size()) << relative << ":" << recLine;
    out.push_back(std::move(v));
    rec.clear();
  };
  while (std::getline(file, line)) {
    ++lineNo;
    std::string t = TrimCipherLine(line);
    if (!t.empty() && t[0] == '#') continue;
    if (t.empty()) {
      flush();
      continue;
    }
    if (t.front() == '[' && t.back() == ']') {
      // The open record belongs to the old section, so it is flushed before the name changes.
      flush();
      section = t.substr(1, t.size() - 2);
      continue;
    }
    size_t eq = t.find('=');
    EXPECT_NE(eq, std::string::npos) << relative << ":" << lineNo << " malformed line";
    if (eq == std::string::npos) continue;
    if (rec.empty()) recLine = lineNo;
    // A repeated field name overwrites the earlier value.
    rec[TrimCipherLine(t.substr(0, eq))] = TrimCipherLine(t.substr(eq + 1));
  }
  // The last record may have no blank line after it.
  flush();
  EXPECT_FALSE(out.empty()) << relative << " holds no vectors";
  return out;
}
