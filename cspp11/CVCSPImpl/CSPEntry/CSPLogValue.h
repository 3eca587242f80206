#pragma once
// How the entry points print their arguments: handles and pointers as 32-bit values (the width of
// the "%08X" fields), the value behind an output pointer or 0 when the pointer is null, "(null)" for
// a null string, and wide strings as narrow text.
#include <cstdint>
#include <string>

#include "CVPlatform/WinTypes.h"

inline uint32_t LogU32(ULONG_PTR uValue) { return static_cast<uint32_t>(uValue); }
inline uint32_t LogU32(const void* pValue) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pValue)); }
inline uint32_t LogDeref(const DWORD* pdwValue) { return pdwValue ? *pdwValue : 0; }
inline uint32_t LogDeref(const ULONG_PTR* phValue) { return phValue ? static_cast<uint32_t>(*phValue) : 0; }
inline const char* LogStr(const char* szText) { return szText ? szText : "(null)"; }
// At most MAX_PATH - 1 characters of the text, converted to narrow text; "(null)" for null.
std::string LogWideStr(const wchar_t* szText);
