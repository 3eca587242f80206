#pragma once
// Helpers of the logging tests: fresh folders, file contents and a clean manager per test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CVCommon/CLogManager.h"
#include "support/TestEnvironment.h"

namespace logtest {

inline std::string FreshFolder(const std::string& name) {
  const std::string folder = testsupport::RunFolder() + "/log-" + name;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A manager with exactly these settings and no loggers yet.
inline CLogManager* Configured(const std::string& folder, const char* module, int32_t maxFileSize,
                               int32_t maxFileNumber, int32_t maxLevel, uint8_t separateByName, uint8_t logFileInfo) {
  LogShutdown();
  CLogManager* manager = GetLogManager();
  manager->Configure(folder.c_str(), module, maxFileSize, maxFileNumber, maxLevel, separateByName, logFileInfo);
  return manager;
}

// The line after its "YYYY-mm-dd HH:MM:SS" time, which must be there.
inline std::string AfterTime(const std::string& line) {
  if (line.size() < 19) return "<short line: " + line + ">";
  for (size_t i : {4u, 7u})
    if (line[i] != '-') return "<no time: " + line + ">";
  if (line[10] != ' ' || line[13] != ':' || line[16] != ':') return "<no time: " + line + ">";
  return line.substr(19);
}

}  // namespace logtest
