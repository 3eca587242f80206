/*
 * Gives the transport tests their hex conversion, a simulated card and a view of the program's
 * log. A static initialiser creates the log folder under the run folder and configures the logger
 * as it does so; ReadLog later joins the contents of the files found in that same folder. Hex and
 * ToHex work on memory alone.
 */
#include "TransportTestSupport.h"

#include <dirent.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "CVCommon/CLogManager.h"
#include "support/TestEnvironment.h"

namespace transporttest {
namespace {

const std::string& LogFolder() {
  static const std::string folder = [] {
    const std::string f = testsupport::RunFolder() + "/transportlog";
    std::filesystem::create_directories(f);
    GetLogManager()->Configure(f.c_str(), "TRANSPORT", 10 * 1024 * 1024, 2, 5, 0, 0);
    return f;
  }();
  return folder;
}

// The logger copies its settings when it is made: configure it before any test logs a line.
const bool kLogConfigured = !LogFolder().empty();

}  // namespace

Bytes Hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  // Digits are taken in pairs, so "01 0A" gives the bytes 01 and 0A. A lone last digit is dropped,
  // and a pair such as "zz" makes std::stoul throw.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string ToHex(const uint8_t* pb, size_t len) {
  std::string out;
  // Holds two digits and the terminating null.
  char two[3];
  for (size_t i = 0; i < len; ++i) {
    std::snprintf(two, sizeof(two), "%02X", pb[i]);
    out += two;
  }
  return out;
}

std::unique_ptr<tokensim::CardEngine> NewCard() {
  tokensim::CardOptions options;
  options.serial = Hex(kCardSerial);
  options.label = "Transport Token";
  options.strict = false;
  return std::make_unique<tokensim::CardEngine>(options);
}

std::string ReadLog() {
  (void)kLogConfigured;
  std::string all;
  if (DIR* d = opendir(LogFolder().c_str())) {
    // readdir promises no order, so text from several log files may not be in time order.
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(LogFolder() + "/" + e->d_name);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    closedir(d);
  }
  return all;
}

}  // namespace transporttest
