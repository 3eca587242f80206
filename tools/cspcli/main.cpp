// cspcli: the provider module's front end on the command line.
//
//   cspcli [--module PATH] COMMAND [ARGS]     the commands for a person (cspcli --help lists them)
//   cspcli [--module PATH] acquire ... STEP...  low-level steps on one context
//
// The low-level steps run in order on one context:
//   acquire [CONTAINER|-] [FLAGS]   CPAcquireContext ("-" for no container name; FLAGS in hex)
//   release                         CPReleaseContext
//   random N                        CPGenRandom of N bytes, printed in hex
//   provparam PARAM                 CPGetProvParam: the length, then the value in hex
//   register | unregister           RegisterProvider / UnregisterProvider: the provider key in the
//                                   registry, with this program as the provider's front end
// Every step prints its result and the last error with its name and meaning. The exit status is 0 when every step
// succeeded, 1 when one failed, 2 for a usage or loading error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CCspFrontEnd.h"
#include "CVPlatform/WinBase.h"
#include "CliCommand.h"
#include "ErrorText.h"

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: cspcli [--module PATH] STEP...\n"
               "steps, run in order on one context:\n"
               "  acquire [CONTAINER|-] [FLAGS]  CPAcquireContext (\"-\": no container name; FLAGS in hex)\n"
               "  release                        CPReleaseContext\n"
               "  random N                       CPGenRandom of N bytes (at most 4096), in hex\n"
               "  provparam PARAM                CPGetProvParam of PARAM (decimal): the length, then the value\n"
               "  register | unregister          RegisterProvider / UnregisterProvider\n"
               "\nEach step prints its result and the last error with its name and meaning.\n"
               "Exit status: 0 every step succeeded, 1 a step failed, 2 a usage or loading error.\n");
}

std::string DefaultModulePath() {
  char szPath[MAX_PATH] = {0};
  const DWORD cch = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
  std::string path(szPath, cch < MAX_PATH ? cch : 0);
  const size_t slash = path.rfind('/');
  path = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
  return path + "libqpd310_cspimpl.so";
}

bool ParseNumber(const std::string& text, int base, DWORD* pdwValue) {
  char* pEnd = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &pEnd, base);
  if (text.empty() || *pEnd != '\0' || value > 0xFFFFFFFFul) return false;
  *pdwValue = static_cast<DWORD>(value);
  return true;
}

std::string Hex(const std::vector<BYTE>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (BYTE b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

bool Report(const char* szCall, BOOL bResult) {
  const DWORD dwErr = GetLastError();
  std::printf("%s: %s (last error %s)\n", szCall, bResult ? "TRUE" : "FALSE", ErrorText(dwErr).c_str());
  return bResult != FALSE;
}

bool IsStep(const std::string& word) {
  return word == "acquire" || word == "release" || word == "random" || word == "provparam" || word == "register" ||
         word == "unregister";
}

// Runs the steps from args[i]; false when a step failed. *pUsage is set for a malformed step.
bool RunSteps(CCspFrontEnd& frontEnd, const std::vector<std::string>& args, size_t i, bool* pUsage) {
  ICSPImpl* p = frontEnd.Provider();
  bool bAll = true;
  // The next word when it is an argument rather than the next step.
  auto argument = [&](std::string* pArg) {
    if (i >= args.size() || IsStep(args[i])) return false;
    *pArg = args[i++];
    return true;
  };
  while (i < args.size()) {
    const std::string step = args[i++];
    std::string arg;
    DWORD dwValue = 0;
    if (step == "acquire") {
      std::string container = "-";
      argument(&container);
      DWORD dwFlags = 0;
      if (argument(&arg) && !ParseNumber(arg, 16, &dwFlags)) return *pUsage = true, false;
      const BOOL bOk =
          p->CPAcquireContext(&frontEnd.Context(), container == "-" ? nullptr : container.c_str(), dwFlags, nullptr);
      bAll &= Report("CPAcquireContext", bOk);
      if (bOk) std::printf("  hProv = 0x%llX\n", static_cast<unsigned long long>(frontEnd.Context()));
    } else if (step == "release") {
      const BOOL bOk = p->CPReleaseContext(frontEnd.Context(), 0);
      bAll &= Report("CPReleaseContext", bOk);
      if (bOk) frontEnd.Context() = 0;
    } else if (step == "random") {
      if (!argument(&arg) || !ParseNumber(arg, 10, &dwValue) || dwValue > 4096) return *pUsage = true, false;
      std::vector<BYTE> buffer(dwValue);
      const BOOL bOk = p->CPGenRandom(frontEnd.Context(), dwValue, buffer.data());
      bAll &= Report("CPGenRandom", bOk);
      if (bOk) std::printf("  %s\n", Hex(buffer).c_str());
    } else if (step == "provparam") {
      if (!argument(&arg) || !ParseNumber(arg, 10, &dwValue)) return *pUsage = true, false;
      DWORD cbData = 0;
      BOOL bOk = p->CPGetProvParam(frontEnd.Context(), dwValue, nullptr, &cbData, 0);
      bAll &= Report("CPGetProvParam (length)", bOk);
      if (bOk && cbData <= 65536) {
        std::vector<BYTE> buffer(cbData);
        bOk = p->CPGetProvParam(frontEnd.Context(), dwValue, buffer.data(), &cbData, 0);
        bAll &= Report("CPGetProvParam", bOk);
        if (bOk) {
          buffer.resize(cbData < buffer.size() ? cbData : buffer.size());
          std::printf("  %s\n", Hex(buffer).c_str());
        }
      }
    } else if (step == "register" || step == "unregister") {
      const bool bRegister = step == "register";
      const DWORD dwErr = bRegister ? p->RegisterProvider() : p->UnregisterProvider();
      std::printf("%s: %s\n", bRegister ? "RegisterProvider" : "UnregisterProvider", ErrorText(dwErr).c_str());
      bAll &= dwErr == 0;
    } else {
      return *pUsage = true, false;
    }
  }
  return bAll;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  std::string modulePath = DefaultModulePath();
  if (i + 1 < args.size() && args[i] == "--module") {
    modulePath = args[i + 1];
    i += 2;
  }
  if (i >= args.size()) {
    PrintOverview();
    return CLI_USAGE;
  }
  if (args[i] == "--help" || args[i] == "-h" || args[i] == "help") {
    const CLI_COMMAND* pCommand = i + 1 < args.size() ? FindCommand(args[i + 1]) : nullptr;
    pCommand ? PrintCommandHelp(*pCommand) : PrintOverview();
    return CLI_OK;
  }
  const bool bSteps = args[i] == "acquire" || args[i] == "release" || args[i] == "provparam";
  if (bSteps)
    for (size_t j = i; j < args.size(); ++j)
      if (args[j] == "--help" || args[j] == "-h") {
        Usage(stdout);
        return 0;
      }
  CLI_ARGS command;
  const CLI_COMMAND* pCommand = bSteps ? nullptr : FindCommand(args[i]);
  if (!bSteps) {
    if (!pCommand) {
      std::fprintf(stderr, "cspcli: unknown command %s\n", args[i].c_str());
      PrintOverview();
      return CLI_USAGE;
    }
    command.command = args[i];
    if (!ParseCommandWords(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()),
                           &command))
      return CLI_USAGE;
    if (command.Has("help")) {
      PrintCommandHelp(*pCommand);
      return CLI_OK;
    }
    // Every command takes one word besides its options (the container, the reader or the count)
    // or, with an empty synopsis, none: a word more is a mistake, not something to ignore.
    const size_t maxWords = *pCommand->szSynopsis ? 1 : 0;
    if (command.positional.size() > maxWords) {
      std::fprintf(stderr, "cspcli %s: unexpected word %s (cspcli %s --help)\n", command.command.c_str(),
                   command.positional[maxWords].c_str(), command.command.c_str());
      return CLI_USAGE;
    }
  }
  CCspFrontEnd frontEnd;
  std::string error;
  if (!frontEnd.Load(modulePath, &error)) {
    std::fprintf(stderr, "cspcli: %s\n", error.c_str());
    return 2;
  }
  if (pCommand) return pCommand->pfnRun(frontEnd, command);
  bool bUsage = false;
  const bool bAll = RunSteps(frontEnd, args, i, &bUsage);
  if (bUsage) {
    Usage(stderr);
    return 2;
  }
  return bAll ? 0 : 1;
}
