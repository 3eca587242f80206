#pragma once
// The built-in secrets of the system: the 16-character key string (16 ASCII digits) that the device
// layer passes as the secret of the key derivation and uses as its secure-messaging key, and the eight
// 16-byte constants of the key derivation. Their values are settings (config/defaults.conf, overridable
// by the configuration file); this is the one place that reads them. Never log what it returns.
#include <cstdint>

#include "CVCommon/CVRV.h"

constexpr uint32_t BUILTIN_SECRET_LEN = 16;

enum class BuiltinSecret : uint32_t {
  KeyString,  // "BuiltinKeyString": 16 ASCII digits, returned as their 16 character bytes
  Derive10,   // "DeriveConstant10" .. "DeriveConstant70": the constant of each derivation selector
  Derive20,
  Derive30,
  Derive40,
  Derive50,
  Derive60,
  Derive70,
  DeriveIV,  // "DeriveIV": the initial vector of the derivation's final encryption
};

// Copies the 16 bytes of a built-in secret into out. 0, or 0xE2000005 for a null output or an unknown
// value of which, or 0xE2000002 when the setting is missing or malformed; out is untouched on error.
CVRV GetBuiltinSecret(BuiltinSecret which, uint8_t out[BUILTIN_SECRET_LEN]);
