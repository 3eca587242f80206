/*
 * Looks settings up by name in a map built anew for each call. The compiled-in text is parsed
 * first and the settings file, when it opens, goes into the same map, so a later value replaces an
 * earlier one. Nothing is cached, so a changed file shows at the next call. The hex getter decodes
 * what the plain one returns.
 */
#include "engine/CardSettings.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace tokensim {
namespace {

const char kDefaults[] =
#include "cspp11_defaults.inc"
    ;

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

void Parse(const std::string& text, std::map<std::string, std::string>& out) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The '#' cuts the line wherever it stands, so a value cannot contain one. Only the first '='
    // splits: "a = b=c" gives a the value "b=c".
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = Trim(line.substr(0, eq));
    if (!name.empty()) out[name] = Trim(line.substr(eq + 1));
  }
}

std::map<std::string, std::string> Load() {
  std::map<std::string, std::string> values;
  Parse(kDefaults, values);
  const char* path = std::getenv("CSPP11_CONFIG");
  // An empty CSPP11_CONFIG counts as unset.
  std::ifstream file(path && *path ? path : "/etc/cspp11/cspp11.conf");
  if (file) {
    std::stringstream text;
    text << file.rdbuf();
    Parse(text.str(), values);
  }
  return values;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string CardSettings::Get(const std::string& name) {
  const auto values = Load();
  auto it = values.find(name);
  return it == values.end() ? std::string() : it->second;
}

bool CardSettings::GetBytes(const std::string& name, size_t len, Bytes& out) {
  const std::string v = Get(name);
  if (v.size() != 2 * len) return false;
  Bytes b(len);
  for (size_t i = 0; i < len; ++i) {
    const int hi = HexDigit(v[2 * i]), lo = HexDigit(v[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // Reached only when every digit was good, so out keeps its old content on failure.
  out.swap(b);
  return true;
}

}  // namespace tokensim
