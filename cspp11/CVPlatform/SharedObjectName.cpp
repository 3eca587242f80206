/*
 * Turns a Win32 object name into one POSIX shared-memory name, and errno values into Win32 error
 * codes. BuildSharedObjectName first refuses to work under a bad configuration, then checks the
 * length, drops a namespace prefix and encodes what is left behind the configured prefix and the
 * kind letter. That letter keeps a mutex and a mapping of the same name apart. Names that grow too
 * long are cut and completed with a digest.
 */
#include "CVPlatform/SharedObjectName.h"

#include <openssl/sha.h>

#include <cerrno>
#include <cstring>

#include "CVPlatform/Settings.h"
#include "CVPlatform/SharedObjectAccess.h"

namespace cvplatform {
namespace {

const char kGlobal[] = "Global\\";
const char kLocal[] = "Local\\";
const size_t kMaxObjectName = 240;  // below NAME_MAX (255) with room for the leading '/'
const size_t kKeptBeforeHash = 120;

bool StartsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// '/' is escaped, so the result stays one path component, and so is '%', so two different inputs
// never encode alike: "a b" gives "a%20b", "a%20b" gives "a%2520b".
void AppendEncoded(std::string& out, const char* s, size_t len) {
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

DWORD BuildSharedObjectName(SharedKind kind, const char* name, std::string& out) {
  std::string configurationError;
  if (GetSettingsError(configurationError)) {
    // Without the configuration it was given, a process could meet another system's objects.
    SetObjectRefusal(configurationError);
    return ERROR_BAD_CONFIGURATION;
  }
  size_t full = std::strlen(name);
  // The length counts the namespace prefix too; out is still untouched on this and the other error
  // returns.
  if (full >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  const char* plain = name;
  if (StartsWith(name, kGlobal)) {
    if (GetSettingU32("DenyGlobalNamespace", 0) != 0) return ERROR_ACCESS_DENIED;
    plain += sizeof(kGlobal) - 1;
  } else if (StartsWith(name, kLocal)) {
    plain += sizeof(kLocal) - 1;
  }
  std::string prefix = GetSetting("NamePrefix");
  out.assign("/");
  AppendEncoded(out, prefix.data(), prefix.size());
  out.push_back(static_cast<char>(kind));
  out.push_back('.');
  size_t base = out.size();
  AppendEncoded(out, plain, std::strlen(plain));
  if (out.size() > kMaxObjectName) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The digest covers the unencoded name without its namespace prefix, so both spellings still
    // meet.
    SHA256(reinterpret_cast<const unsigned char*>(plain), std::strlen(plain), digest);
    out.resize(base + kKeptBeforeHash);
    // '~' is escaped in ordinary names, so it marks a shortened one.
    out.push_back('~');
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char b : digest) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return ERROR_SUCCESS;
}

DWORD ErrorFromErrno(int err) {
  switch (err) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOSPC:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    // EEXIST also lands here, so a caller that must tell it apart tests errno first.
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace cvplatform
