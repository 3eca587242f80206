#include "CVPlatform/Settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "CVPlatform/ForkSafeLock.h"

namespace cvplatform {
namespace {

const char kBuiltInDefaults[] =
#include "cspp11_defaults.inc"
    ;

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Parses "name = value" lines; '#' starts a comment, malformed lines are skipped.
void ParseInto(const std::string& text, std::map<std::string, std::string>& out) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = (nl == std::string::npos) ? text.size() + 1 : nl + 1;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = Trim(line.substr(0, eq));
    if (name.empty()) continue;
    out[name] = Trim(line.substr(eq + 1));
  }
}

bool ReadFile(const char* path, std::string& out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}

struct Store {
  std::mutex lock;
  std::map<std::string, std::string> configured;  // built-in defaults, then the configuration file
  std::map<std::string, std::string> overrides;   // SetSetting

  Store() {
    ParseInto(kBuiltInDefaults, configured);
    const char* path = std::getenv("CSPP11_CONFIG");
    std::string text;
    if ((path && *path && ReadFile(path, text)) || ReadFile("/etc/cspp11/cspp11.conf", text))
      ParseInto(text, configured);
  }
};

Store& TheStore() {
  static Store* store = [] {  // never destroyed: settings are read until the last exit handler
    auto* made = new Store();
    ProtectAcrossFork(&made->lock);
    return made;
  }();
  return *store;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string GetSetting(const char* name) {
  if (!name) return std::string();
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  auto o = s.overrides.find(name);
  if (o != s.overrides.end()) return o->second;
  auto c = s.configured.find(name);
  return c == s.configured.end() ? std::string() : c->second;
}

uint32_t GetSettingU32(const char* name, uint32_t def) {
  std::string v = GetSetting(name);
  if (v.empty()) return def;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v.c_str(), &end, 0);
  if (!end || *end != '\0' || n > 0xFFFFFFFFull || v[0] == '-') return def;
  return static_cast<uint32_t>(n);
}

bool GetSettingBytes(const char* name, uint8_t* out, size_t len) {
  std::string v = GetSetting(name);
  if (v.size() != 2 * len || !out) return false;
  for (size_t i = 0; i < len; ++i) {
    int hi = HexDigit(v[2 * i]), lo = HexDigit(v[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
  }
  for (size_t i = 0; i < len; ++i)
    out[i] = static_cast<uint8_t>(HexDigit(v[2 * i]) << 4 | HexDigit(v[2 * i + 1]));
  return true;
}

void SetSetting(const char* name, const char* value) {
  if (!name) return;
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  if (value)
    s.overrides[name] = value;
  else
    s.overrides.erase(name);
}

}  // namespace cvplatform
