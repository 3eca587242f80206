#include "CVPlatform/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

const char kSystemFile[] = "/etc/cspp11/cspp11.conf";

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

struct Value {
  std::string text;
  std::string origin;  // "file:line" for a value of the configuration file, empty for a built-in one
};

// Parses "name = value" lines; '#' starts a comment. A line that is neither blank nor of that form
// is an error (returned) when the text comes from a file, and skipped in the built-in defaults.
std::string ParseInto(const std::string& text, const std::string& file, std::map<std::string, Value>& out) {
  size_t pos = 0;
  for (size_t number = 1; pos <= text.size(); ++number) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = (nl == std::string::npos) ? text.size() + 1 : nl + 1;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    if (Trim(line).empty()) continue;
    const std::string where = file + ":" + std::to_string(number);
    size_t eq = line.find('=');
    std::string name = eq == std::string::npos ? std::string() : Trim(line.substr(0, eq));
    if (name.empty()) {
      if (file.empty()) continue;
      return where + ": not a line of the form \"name = value\"";
    }
    out[name] = Value{Trim(line.substr(eq + 1)), file.empty() ? std::string() : where};
  }
  return std::string();
}

constexpr off_t kMaxFileSize = 1 << 20;

// Reads a configuration file: a regular file of at most kMaxFileSize bytes, opened without
// blocking (a FIFO is refused, not waited on). Empty, or the reason it cannot be used; missing
// tells a file that does not exist.
std::string ReadBounded(const char* path, std::string& out, bool& missing) {
  missing = false;
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return std::strerror(errno);
  }
  std::string reason;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    reason = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
  } else if (st.st_size > kMaxFileSize) {
    reason = "larger than " + std::to_string(kMaxFileSize) + " bytes";
  } else {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        reason = std::strerror(errno);
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > static_cast<size_t>(kMaxFileSize)) {  // grew while it was read
        reason = "larger than " + std::to_string(kMaxFileSize) + " bytes";
        break;
      }
    }
  }
  close(fd);
  return reason;
}

struct Store {
  std::mutex lock;
  std::map<std::string, Value> configured;       // built-in defaults, then the configuration file
  std::map<std::string, std::string> overrides;  // SetSetting
  std::string error;                             // the first configuration error

  Store() {
    ParseInto(kBuiltInDefaults, std::string(), configured);
    const char* named = std::getenv("CSPP11_CONFIG");
    const bool isNamed = named && *named;
    const char* path = isNamed ? named : kSystemFile;
    std::string text;
    bool missing = false;
    std::string reason = ReadBounded(path, text, missing);
    if (!reason.empty()) {
      // Only the system's own file may be absent: a named one that cannot be read is never
      // replaced by another configuration.
      if (isNamed || !missing) Fail(std::string("configuration file ") + path + ": " + reason);
      return;
    }
    std::map<std::string, Value> parsed = configured;
    std::string parseError = ParseInto(text, path, parsed);
    if (!parseError.empty()) {
      Fail(parseError);
      return;
    }
    configured.swap(parsed);
  }

  // Keeps the first error and says it once: the library has no other channel before its log is
  // configured (and the log's own configuration depends on the settings).
  void Fail(const std::string& text) {
    if (!error.empty()) return;
    error = text;
    std::fprintf(stderr, "cspp11: configuration error: %s\n", text.c_str());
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

Value Lookup(const char* name) {
  if (!name) return Value();
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  auto o = s.overrides.find(name);
  if (o != s.overrides.end()) return Value{o->second, std::string()};
  auto c = s.configured.find(name);
  return c == s.configured.end() ? Value() : c->second;
}

// A value of the configuration file that its reader cannot use is an error of the configuration
// (its value is not repeated: it may be a secret).
void Malformed(const Value& v, const char* name, const char* expected) {
  if (v.origin.empty()) return;
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  s.Fail(v.origin + ": setting " + name + ": the value is not " + expected);
}

}  // namespace

std::string GetSetting(const char* name) { return Lookup(name).text; }

uint32_t GetSettingU32(const char* name, uint32_t def) {
  Value v = Lookup(name);
  if (v.text.empty()) return def;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v.text.c_str(), &end, 0);
  if (!end || *end != '\0' || errno != 0 || n > 0xFFFFFFFFull || v.text[0] == '-') {
    Malformed(v, name, "an unsigned 32-bit number");
    return def;
  }
  return static_cast<uint32_t>(n);
}

bool GetSettingBytes(const char* name, uint8_t* out, size_t len) {
  Value v = Lookup(name);
  bool ok = v.text.size() == 2 * len && out;
  for (size_t i = 0; ok && i < 2 * len; ++i) ok = HexDigit(v.text[i]) >= 0;
  if (!ok) {
    if (out) Malformed(v, name, (std::to_string(len) + " bytes in hex").c_str());
    return false;
  }
  for (size_t i = 0; i < len; ++i)
    out[i] = static_cast<uint8_t>(HexDigit(v.text[2 * i]) << 4 | HexDigit(v.text[2 * i + 1]));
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

bool GetSettingsError(std::string& text) {
  Store& s = TheStore();
  std::lock_guard<std::mutex> guard(s.lock);
  text = s.error;
  return !text.empty();
}

}  // namespace cvplatform
