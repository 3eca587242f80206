#include "TestDevice.h"

#include <dirent.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "CEngineDevice.h"
#include "CVCommon/CLogManager.h"
#include "support/TestEnvironment.h"

namespace devtest {

Bytes Hex(const char* text) {
  Bytes out;
  int hi = -1;
  for (const char* p = text; *p; ++p) {
    int v;
    if (*p >= '0' && *p <= '9')
      v = *p - '0';
    else if (*p >= 'A' && *p <= 'F')
      v = *p - 'A' + 10;
    else if (*p >= 'a' && *p <= 'f')
      v = *p - 'a' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

void AppendSW(Bytes& raw, uint16_t sw) {
  raw.push_back(static_cast<uint8_t>(sw >> 8));
  raw.push_back(static_cast<uint8_t>(sw & 0xFF));
}

CVRV TestDevice::Connect(const char* szName) {
  if (connectResult != CVR_OK) return connectResult;
  connectedName = szName;
  m_bConnected = true;
  return CVR_OK;
}

CVRV TestDevice::__SendAPDU(const BYTE* pbAPDU, DWORD dwAPDULen, BYTE* pbAnswer, DWORD* pdwAnswerLen) {
  sent.emplace_back(pbAPDU, pbAPDU + dwAPDULen);
  Bytes raw;
  if (!m_script.empty()) {
    ScriptedAnswer next = m_script.front();
    m_script.pop_front();
    if (next.failure != 0) return next.failure;
    raw = next.raw;
  } else if (m_pEngine != nullptr) {
    raw = CEngineDevice::EngineExchange(*m_pEngine, pbAPDU, dwAPDULen);
  } else {
    return CVR_GENERAL_FAILURE;
  }
  return CEngineDevice::TransportAnswer(raw, pbAnswer, pdwAnswerLen, CVR_GENERAL_FAILURE);
}

tokensim::CardOptions CardFixture::DefaultOptions() {
  tokensim::CardOptions options;
  options.serial = Hex("0123456789ABCDEF");
  options.label = "Test Token";
  return options;
}

CardFixture::CardFixture(const tokensim::CardOptions& options)
    : engine(new tokensim::CardEngine(options)), device(new TestDevice(engine.get())) {
  device->Open("Calvorin SmartCard Reader 00 00", 1);
}

CVRV CardFixture::Raw(const char* hex) {
  const Bytes apdu = Hex(hex);
  BYTE answer[CV_APDU_ANSWER_MAX];
  DWORD len = sizeof(answer);
  return device->SendAPDU(apdu.data(), static_cast<DWORD>(apdu.size()), answer, &len);
}

CVRV CardFixture::CreateEF(uint16_t fid, uint16_t size) {
  char hex[64];
  std::snprintf(hex, sizeof(hex), "80E002000B00%04X%04XF0F00100FF00", fid, size);
  return Raw(hex);
}

namespace {

const std::string& LogFolder() {
  static const std::string folder = [] {
    const std::string f = testsupport::RunFolder() + "/devlog";
    std::filesystem::create_directories(f);
    GetLogManager()->Configure(f.c_str(), "DEVTEST", 10 * 1024 * 1024, 2, 5, 0, 0);
    return f;
  }();
  return folder;
}

// Configures the logger before the first test logs anything.
const bool kLogConfigured = !LogFolder().empty();

}  // namespace

std::string ReadLog() {
  std::string all;
  if (DIR* d = opendir(LogFolder().c_str())) {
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

}  // namespace devtest
