#pragma once
// Narrow text of the system is UTF-8; wide text is wchar_t (UTF-32 here). Invalid input bytes become
// U+FFFD, so a conversion never fails.
#include <string>

std::wstring CVUtf8ToWide(const char* text);
std::string CVWideToUtf8(const wchar_t* text);
inline std::wstring CVUtf8ToWide(const std::string& text) { return CVUtf8ToWide(text.c_str()); }
inline std::string CVWideToUtf8(const std::wstring& text) { return CVWideToUtf8(text.c_str()); }
