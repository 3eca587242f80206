/*
 * Turns the fixed-size name fields, file times and algorithm codes given to the dialogs into text.
 * Names go through Field, which stops at their size and passes them to PrintableText; container
 * entries also draw on CertificateText and FileTimeDate. No function keeps state, and a list whose
 * count is out of range gives no entries.
 */
#include "DialogText.h"

#include <cstdio>
#include <cstring>

namespace {

// A NUL-terminated field of at most its size, printable.
std::string Field(const char* p, size_t cb) { return PrintableText(std::string(p, strnlen(p, cb))); }

constexpr long long FILETIME_TICKS_PER_SECOND = 10000000;
constexpr long long FILETIME_UNIX_EPOCH_SECONDS = 11644473600LL;  // 1601-01-01 to 1970-01-01

std::string CertificateText(const char* szRole, const SAFEUI_CERT_SUMMARY& c) {
  std::string text = std::string(szRole) + " certificate of \"" + Field(c.szSubjectCN, sizeof(c.szSubjectCN)) +
                     "\" from \"" + Field(c.szIssuerCN, sizeof(c.szIssuerCN)) + "\", valid " +
                     FileTimeDate(c.ftNotBefore) + " to " + FileTimeDate(c.ftNotAfter);
  // Usage 0 is left out, not shown as a number.
  if (c.dwUsage) text += ", usage " + std::to_string(c.dwUsage);
  return text;
}

}  // namespace

// Replaces byte for byte, so the length stays the same: a tab or ESC becomes '?', and so does a
// line break unless bKeepLineBreaks is set. The unsigned cast lets bytes from 0x80 up pass, as in
// UTF-8 names.
std::string PrintableText(const std::string& text, bool bKeepLineBreaks) {
  std::string shown = text;
  for (char& c : shown)
    if ((static_cast<unsigned char>(c) < 0x20 && !(bKeepLineBreaks && c == '\n')) || c == 0x7F) c = '?';
  return shown;
}

std::vector<std::string> TokenEntries(const SAFEUI_TOKEN_LIST& list) {
  std::vector<std::string> entries;
  if (list.bCount == 0 || list.bCount > SAFEUI_MAX_ITEMS) return entries;
  for (BYTE i = 0; i < list.bCount; ++i) entries.push_back(Field(list.szNames[i], sizeof(list.szNames[i])));
  return entries;
}

std::vector<std::string> ContainerEntries(const SAFEUI_CONTAINER_LIST& list) {
  std::vector<std::string> entries;
  // Checked before a record is read; too large a count gives nothing, not a shortened list.
  if (list.dwCount == 0 || list.dwCount > SAFEUI_MAX_ITEMS) return entries;
  for (DWORD i = 0; i < list.dwCount; ++i) {
    const SAFEUI_CONTAINER_RECORD& r = list.records[i];
    std::string entry = Field(r.szName, sizeof(r.szName));
    if (r.bHasExchangeCert) entry += "\n     " + CertificateText("exchange", r.exchange);
    if (r.bHasSignatureCert) entry += "\n     " + CertificateText("signature", r.signature);
    if (!r.bHasExchangeCert && !r.bHasSignatureCert) entry += "\n     no certificate";
    entries.push_back(entry);
  }
  return entries;
}

std::string FileTimeDate(const FILETIME& ft) {
  const unsigned long long ticks =
      (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | static_cast<unsigned long long>(ft.dwLowDateTime);
  if (ticks == 0) return "-";
  const long long seconds = static_cast<long long>(ticks / FILETIME_TICKS_PER_SECOND) - FILETIME_UNIX_EPOCH_SECONDS;
  // Rounds down before 1970 too: second -1 is day -1, where plain division would give 0.
  long long days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  // The civil date of a day count since 1970-01-01 (proleptic Gregorian calendar).
  days += 719468;
  // Days now count from 0000-03-01, so a leap day ends its year; an era is 400 years. 1970-01-01
  // is day 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, giving day 1, month 1, year 369 +
  // 1600 + 1.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];  // room for any three 64-bit numbers
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", year, month, day);
  return text;
}

std::string KeyPairDescription(DWORD dwAlgId, DWORD dwKeySpec) {
  std::string text = "Generating the ";
  if (dwAlgId == 513) text += "1024-bit ";
  if (dwAlgId == 514) text += "2048-bit ";
  text += "RSA ";
  if (dwKeySpec == 1) text += "exchange ";
  if (dwKeySpec == 2) text += "signature ";
  return text + "key pair on the token";
}
