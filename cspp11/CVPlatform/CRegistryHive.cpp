/*
 * Turns REGEDIT4 text into a tree of registry keys and back. Parsing first joins the physical
 * lines of a continued hex list into one logical line, then sends it to the key or the value
 * parser. A key line moves a shared current-key pointer into the tree, and the value lines after
 * it are stored there, so line order carries meaning. One count of keys and values runs through
 * the whole parse, and the first malformed line ends it. Serializing walks the tree recursively
 * and picks for each value a form that the parser reads back to the same bytes.
 */
#include "CVPlatform/CRegistryHive.h"

#include <cstdio>

namespace cvplatform {
namespace {

const char kHeader[] = "REGEDIT4";
// A byte takes three characters with its comma, so a full continuation line is 75 characters plus
// the two-space indent and the backslash.
const size_t kHexBytesPerLine = 25;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dropping the carriage return here lets files with CRLF line ends parse like those with LF.
std::string TrimRight(const std::string& s) {
  size_t e = s.find_last_not_of(" \t\r");
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

std::string TrimLeft(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b);
}

// A quoted string at pos (the opening quote) with the \\ and \" escapes; pos ends after the
// closing quote. Any other escape is malformed.
bool ReadQuoted(const std::string& line, size_t& pos, std::string& out, size_t maxLength) {
  if (pos >= line.size() || line[pos] != '"') return false;
  ++pos;
  out.clear();
  while (pos < line.size()) {
    char c = line[pos++];
    if (c == '"') return true;
    if (c == '\\') {
      if (pos >= line.size()) return false;
      char e = line[pos++];
      if (e != '\\' && e != '"') return false;
      c = e;
    }
    // Checked after unescaping, so an escaped pair counts as one character against the limit.
    if (out.size() >= maxLength) return false;
    out.push_back(c);
  }
  return false;  // no closing quote
}

// A hex number of 1 to 8 digits that fills the rest of text.
bool ReadHexNumber(const std::string& text, DWORD& out) {
  // Eight digits fill 32 bits exactly; a ninth would shift the first one out unnoticed.
  if (text.empty() || text.size() > 8) return false;
  out = 0;
  for (char c : text) {
    int d = HexDigit(c);
    if (d < 0) return false;
    out = (out << 4) | static_cast<DWORD>(d);
  }
  return true;
}

// A comma-separated list of bytes in hex, maybe empty.
bool ReadHexList(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  size_t pos = 0;
  std::string rest = TrimLeft(text);
  // An empty list is a value of zero length. A trailing comma is refused, because the loop then
  // finds no digits after it.
  if (rest.empty()) return true;
  while (true) {
    while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t')) ++pos;
    size_t start = pos;
    while (pos < rest.size() && HexDigit(rest[pos]) >= 0) ++pos;
    size_t digits = pos - start;
    if (digits == 0 || digits > 2) return false;
    if (out.size() >= CRegistryHive::kMaxValueSize) return false;
    int value = HexDigit(rest[start]);
    if (digits == 2) value = value * 16 + HexDigit(rest[start + 1]);
    out.push_back(static_cast<uint8_t>(value));
    while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t')) ++pos;
    if (pos == rest.size()) return true;
    if (rest[pos] != ',') return false;
    ++pos;
  }
}

void AppendQuoted(std::string& out, const std::string& s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// A REG_SZ that reads back the same from the string form: text, one terminating NUL, no line breaks.
bool IsPlainString(const CRegistryValue& v) {
  if (v.type != REG_SZ || v.data.empty() || v.data.back() != 0) return false;
  // Stops before the last byte, the terminating NUL checked above. A NUL or line break earlier
  // sends the value to the hex form, since Parse cuts lines at a newline even inside quotes.
  for (size_t i = 0; i + 1 < v.data.size(); ++i) {
    uint8_t c = v.data[i];
    if (c == 0 || c == '\n' || c == '\r') return false;
  }
  return true;
}

}  // namespace

bool CRegistryHive::SplitPath(const std::string& path, std::vector<std::string>& out) {
  out.clear();
  if (path.empty()) return true;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t sep = path.find('\\', pos);
    std::string component = path.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos);
    if (component.empty() || component.size() > kMaxKeyNameLength || out.size() >= kMaxDepth) return false;
    for (char c : component) {
      if (static_cast<unsigned char>(c) < 0x20) return false;  // a line break would split the file's line
    }
    out.push_back(component);
    if (sep == std::string::npos) break;
    // After a trailing separator pos equals the size and the loop ends, so "A\" gives one
    // component, while a doubled separator gives an empty one and fails.
    pos = sep + 1;
  }
  return true;
}

bool CRegistryHive::ParseKeyLine(const std::string& line, CRegistryKey*& current, size_t& entries) {
  if (line.size() < 2 || line.back() != ']' || line[1] == '-') return false;  // "[-KEY]" deletes: not a hive
  std::string path = line.substr(1, line.size() - 2);
  std::vector<std::string> components;
  if (!SplitPath(path, components) || components.empty()) return false;
  if (CRegistryKey::Fold(components[0]) != CRegistryKey::Fold(m_root.Name())) return false;
  // m_root itself stands for the first component, so only the names below it are passed on; a line
  // naming just the root leaves an empty list.
  components.erase(components.begin());
  bool created = false;
  current = m_root.Create(components, created, &entries);
  return current != nullptr && entries <= kMaxEntries;
}

bool CRegistryHive::ParseValueLine(const std::string& line, CRegistryKey* current) {
  if (!current) return false;  // a value before the first key
  size_t pos = 0;
  std::string name;
  // Parse skips empty lines, so line[0] exists. For "@" the name stays empty, which is how the
  // tree holds the default value.
  if (line[0] == '@') {
    pos = 1;
  } else if (!ReadQuoted(line, pos, name, kMaxValueNameLength)) {
    return false;
  }
  if (pos >= line.size() || line[pos] != '=') return false;
  std::string data = line.substr(pos + 1);
  std::vector<uint8_t> bytes;
  DWORD type;
  if (!data.empty() && data[0] == '"') {
    size_t p = 0;
    std::string text;
    // One byte of the limit is kept for the NUL added below, and text after the closing quote is
    // refused.
    if (!ReadQuoted(data, p, text, kMaxValueSize - 1) || p != data.size()) return false;
    bytes.assign(text.begin(), text.end());
    bytes.push_back(0);
    type = REG_SZ;
  } else if (data.compare(0, 6, "dword:") == 0) {
    DWORD number;
    if (!ReadHexNumber(data.substr(6), number)) return false;
    // Stored lowest byte first: dword:0000000a becomes 0a 00 00 00.
    bytes = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number >> 16),
             static_cast<uint8_t>(number >> 24)};
    type = REG_DWORD;
  } else if (data.compare(0, 4, "hex:") == 0) {
    if (!ReadHexList(data.substr(4), bytes)) return false;
    type = REG_BINARY;
  } else if (data.compare(0, 4, "hex(") == 0) {
    // For "hex(7):41,00" close is 5, so the type is read from "7" and the list starts at index 7.
    size_t close = data.find("):", 4);
    if (close == std::string::npos || !ReadHexNumber(data.substr(4, close - 4), type)) return false;
    if (!ReadHexList(data.substr(close + 2), bytes)) return false;
  } else {
    return false;  // includes "=-", a deletion, which no hive holds
  }
  current->SetValue(name, type, std::move(bytes));
  return true;
}

bool CRegistryHive::Parse(const std::string& text) {
  // The old content goes before any check, so even a text refused for its size leaves an empty
  // root.
  m_root = CRegistryKey(m_root.Name());
  if (text.size() > kMaxFileSize) return false;
  size_t pos = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
  bool header = false;
  CRegistryKey* current = nullptr;
  size_t entries = 0;
  std::string logical;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = TrimRight(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!logical.empty()) {
      logical += TrimLeft(line);  // the continuation of a hex list
    } else {
      logical = TrimLeft(line);
    }
    // Key and comment lines are exempt, so a comment ending in a backslash does not swallow the
    // line after it.
    if (!logical.empty() && logical.back() == '\\' && logical[0] != '[' && logical[0] != ';') {
      logical.pop_back();
      if (pos < text.size()) continue;
      return false;  // a continuation at the end of the file
    }
    std::string current_line;
    // Leaves logical empty, so that the next line starts afresh instead of being joined to this
    // one.
    current_line.swap(logical);
    if (current_line.empty() || current_line[0] == ';') continue;
    if (!header) {
      if (current_line != kHeader) return false;
      header = true;
      continue;
    }
    bool ok = current_line[0] == '[' ? ParseKeyLine(current_line, current, entries)
                                     : (++entries <= kMaxEntries && ParseValueLine(current_line, current));
    if (!ok) return false;
  }
  // An empty text is a valid empty hive, but one with only blank or comment lines lacks the header
  // and fails.
  return header || text.empty();
}

// Values come before subkeys because the parser gives a value to the latest key line; written
// after a subkey, they would land in that subkey.
void CRegistryHive::SerializeKey(const CRegistryKey& key, const std::string& path, std::string& out) const {
  out += "[" + path + "]\n";
  for (const auto& entry : key.Values()) {
    const CRegistryValue& v = entry.second;
    if (v.name.empty())
      out += "@";
    else
      AppendQuoted(out, v.name);
    out += "=";
    if (IsPlainString(v)) {
      AppendQuoted(out, std::string(v.data.begin(), v.data.end() - 1));
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
      char buf[16];
      // Each byte is widened before its shift, so a high byte of 80 or more never reaches the sign
      // bit of an int.
      DWORD n = static_cast<DWORD>(v.data[0]) | static_cast<DWORD>(v.data[1]) << 8 |
                static_cast<DWORD>(v.data[2]) << 16 | static_cast<DWORD>(v.data[3]) << 24;
      std::snprintf(buf, sizeof buf, "dword:%08x", n);
      out += buf;
    } else {
      char buf[24];
      if (v.type == REG_BINARY)
        out += "hex:";
      else {
        // A REG_DWORD that is not four bytes long also comes here, keeping its type and exact
        // length.
        std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
        out += buf;
      }
      for (size_t i = 0; i < v.data.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", v.data[i]);
        out += buf;
        if (i + 1 < v.data.size()) {
          out += ",";
          // Breaks only when more bytes follow, as Parse refuses a file that ends in a
          // continuation: 25 bytes stay on one line, 26 take two.
          if ((i + 1) % kHexBytesPerLine == 0) out += "\\\n  ";
        }
      }
    }
    out += "\n";
  }
  out += "\n";
  for (const auto& sub : key.Subkeys()) SerializeKey(*sub.second, path + "\\" + sub.second->Name(), out);
}

std::string CRegistryHive::Serialize() const {
  std::string out = std::string(kHeader) + "\n\n";
  SerializeKey(m_root, m_root.Name(), out);
  return out;
}

}  // namespace cvplatform
