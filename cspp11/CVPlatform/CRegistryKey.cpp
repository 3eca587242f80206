/*
 * Walks and edits a tree of keys in memory, where each key owns its subkeys and destroys them with
 * itself. Names are folded before they reach a map, so lookups ignore ASCII case while the key or
 * value keeps the spelling it was given.
 */
#include "CVPlatform/CRegistryKey.h"

namespace cvplatform {

std::string CRegistryKey::Fold(const std::string& s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

CRegistryKey* CRegistryKey::Find(const std::vector<std::string>& path) {
  CRegistryKey* key = this;
  for (const std::string& component : path) {
    auto it = key->m_subkeys.find(Fold(component));
    if (it == key->m_subkeys.end()) return nullptr;
    key = it->second.get();
  }
  return key;
}

CRegistryKey* CRegistryKey::Create(const std::vector<std::string>& path, bool& created, size_t* made) {
  created = false;
  CRegistryKey* key = this;
  for (const std::string& component : path) {
    // A missing entry appears here as a null slot, which marks the key as new. With "A" present,
    // the path A, B sets created to false, then true, and adds one to made.
    std::unique_ptr<CRegistryKey>& slot = key->m_subkeys[Fold(component)];
    if (!slot) {
      slot = std::make_unique<CRegistryKey>(component);
      created = true;
      if (made) ++*made;
    } else {
      created = false;
    }
    key = slot.get();
  }
  return key;
}

bool CRegistryKey::RemoveSubkey(const std::string& name) { return m_subkeys.erase(Fold(name)) != 0; }

const CRegistryValue* CRegistryKey::FindValue(const std::string& name) const {
  auto it = m_values.find(Fold(name));
  return it == m_values.end() ? nullptr : &it->second;
}

void CRegistryKey::SetValue(const std::string& name, DWORD type, std::vector<uint8_t> data) {
  CRegistryValue& v = m_values[Fold(name)];
  // A later write replaces the stored spelling too.
  v.name = name;
  v.type = type;
  v.data = std::move(data);
}

bool CRegistryKey::RemoveValue(const std::string& name) { return m_values.erase(Fold(name)) != 0; }

}  // namespace cvplatform
