/*
 * Reads a built-in secret from the settings and hands it out as 16 raw bytes. The selector is
 * mapped to a setting name; the key string is then checked as text, while the other values are
 * fetched as bytes. Both paths fill the caller's buffer only after the value has been accepted,
 * and wipe their temporary copy on success.
 */
#include "CVCrypto/BuiltinSecrets.h"

#include <cstring>
#include <string>

#include "CVPlatform/Settings.h"

namespace {

const char* SettingName(BuiltinSecret which) {
  switch (which) {
    case BuiltinSecret::KeyString:
      return "BuiltinKeyString";
    case BuiltinSecret::Derive10:
      return "DeriveConstant10";
    case BuiltinSecret::Derive20:
      return "DeriveConstant20";
    case BuiltinSecret::Derive30:
      return "DeriveConstant30";
    case BuiltinSecret::Derive40:
      return "DeriveConstant40";
    case BuiltinSecret::Derive50:
      return "DeriveConstant50";
    case BuiltinSecret::Derive60:
      return "DeriveConstant60";
    case BuiltinSecret::Derive70:
      return "DeriveConstant70";
    case BuiltinSecret::DeriveIV:
      return "DeriveIV";
  }
  // Reached when an integer outside the enumerators was cast to BuiltinSecret; GetBuiltinSecret
  // turns the null into CVR_INVALID_PARAMETER.
  return nullptr;
}

// The key string: exactly 16 ASCII digits.
CVRV ReadKeyString(uint8_t* out) {
  std::string value = cvplatform::GetSetting(SettingName(BuiltinSecret::KeyString));
  bool ok = value.size() == BUILTIN_SECRET_LEN;
  for (size_t i = 0; ok && i < value.size(); ++i) ok = value[i] >= '0' && value[i] <= '9';
  if (ok) std::memcpy(out, value.data(), BUILTIN_SECRET_LEN);
  // Runs for a rejected string too, since that may still be a mistyped secret.
  explicit_bzero(&value[0], value.size());
  return ok ? CVR_OK : CVR_GENERAL_FAILURE;
}

}  // namespace

CVRV GetBuiltinSecret(BuiltinSecret which, uint8_t out[BUILTIN_SECRET_LEN]) {
  const char* name = SettingName(which);
  if (!out || !name) return CVR_INVALID_PARAMETER;
  if (which == BuiltinSecret::KeyString) return ReadKeyString(out);
  uint8_t value[BUILTIN_SECRET_LEN];
  if (!cvplatform::GetSettingBytes(name, value, sizeof value)) return CVR_GENERAL_FAILURE;
  std::memcpy(out, value, sizeof value);
  explicit_bzero(value, sizeof value);
  return CVR_OK;
}
