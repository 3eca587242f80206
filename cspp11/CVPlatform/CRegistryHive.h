#pragma once
// A registry hive and its text form: the REGEDIT4 format that "regedit /e" writes.
//
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Name]
//   "Text"="C:\\path with \"quotes\""
//   @="the default value"
//   "Number"=dword:0000000a
//   "Bytes"=hex:01,02,ff
//   "Other"=hex(7):41,00,00,00
//
// Hex lists may continue on the next line after a trailing backslash; ';' starts a comment line.
// The file is outside input: Parse refuses anything it does not fully understand, and bounds the
// file, the names, the depth, the number of keys and values, and the values. Internal to the
// platform library.
#include <cstddef>
#include <string>
#include <vector>

#include "CVPlatform/CRegistryKey.h"

namespace cvplatform {

class CRegistryHive {
 public:
  static constexpr size_t kMaxFileSize = 16u << 20;
  static constexpr size_t kMaxKeyNameLength = 255;
  static constexpr size_t kMaxValueNameLength = 16383;
  static constexpr size_t kMaxDepth = 512;
  static constexpr size_t kMaxValueSize = 1u << 20;
  static constexpr size_t kMaxEntries = 1u << 18;  // keys and values of one file

  // rootName is the hive's name as it begins every key line ("HKEY_LOCAL_MACHINE").
  explicit CRegistryHive(std::string rootName) : m_root(std::move(rootName)) {}

  CRegistryKey& Root() { return m_root; }

  // Replaces the content with a parsed text; false (content undefined) when it is malformed.
  bool Parse(const std::string& text);
  std::string Serialize() const;

  // Splits a subkey path at its backslashes; false for a leading separator, an empty component,
  // a component longer than kMaxKeyNameLength or with a control character, or a path deeper than
  // kMaxDepth. One trailing
  // separator is allowed.
  static bool SplitPath(const std::string& path, std::vector<std::string>& out);

 private:
  bool ParseKeyLine(const std::string& line, CRegistryKey*& current, size_t& entries);
  bool ParseValueLine(const std::string& line, CRegistryKey* current);
  void SerializeKey(const CRegistryKey& key, const std::string& path, std::string& out) const;

  CRegistryKey m_root;
};

}  // namespace cvplatform
