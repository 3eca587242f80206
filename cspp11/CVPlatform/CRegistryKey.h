#pragma once
// One key of a registry hive in memory: its values and subkeys, both found without regard to
// case like the system's. Internal to the platform library.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CVPlatform/WinTypes.h"

namespace cvplatform {

struct CRegistryValue {
  std::string name;  // as written, "" for the default value
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
};

class CRegistryKey {
 public:
  explicit CRegistryKey(std::string name) : m_name(std::move(name)) {}

  const std::string& Name() const { return m_name; }

  // The key at a path below this one (components without separators), or null.
  CRegistryKey* Find(const std::vector<std::string>& path);
  // The key at a path, made with every missing key on the way; created tells whether the last was
  // new, made (when given) grows by the number of keys made.
  CRegistryKey* Create(const std::vector<std::string>& path, bool& created, size_t* made = nullptr);
  // Removes a direct subkey; false when there is none of that name.
  bool RemoveSubkey(const std::string& name);
  bool HasSubkeys() const { return !m_subkeys.empty(); }

  const CRegistryValue* FindValue(const std::string& name) const;
  void SetValue(const std::string& name, DWORD type, std::vector<uint8_t> data);
  bool RemoveValue(const std::string& name);

  // In name order (lower case), as written out.
  const std::map<std::string, CRegistryValue>& Values() const { return m_values; }
  const std::map<std::string, std::unique_ptr<CRegistryKey>>& Subkeys() const { return m_subkeys; }

  // The lower-case form names are compared in (ASCII letters only, as the system's ANSI calls do).
  static std::string Fold(const std::string& s);

 private:
  std::string m_name;
  std::map<std::string, CRegistryValue> m_values;
  std::map<std::string, std::unique_ptr<CRegistryKey>> m_subkeys;
};

}  // namespace cvplatform
