#pragma once
// The commands of cspcli for a person: each takes its words after the command name and returns the
// exit status (0 done, 1 the provider or a check failed, 2 a usage error, 3 a file error).
#include <map>
#include <string>
#include <vector>

#include "CCspFrontEnd.h"

enum CLI_EXIT { CLI_OK = 0, CLI_FAILED = 1, CLI_USAGE = 2, CLI_FILE = 3 };

// The words of a command: its options (--name value, or --name alone for a switch) and the rest.
struct CLI_ARGS {
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  bool Has(const std::string& name) const { return options.count(name) != 0; }
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
  }
};

struct CLI_COMMAND {
  const char* szName;
  const char* szSynopsis;  // after "cspcli NAME"
  const char* szHelp;      // what it does and its options, one item a line
  int (*pfnRun)(CCspFrontEnd& frontEnd, const CLI_ARGS& args);
};

// The commands, ending with an entry whose name is null.
extern const CLI_COMMAND g_cliCommands[];
const CLI_COMMAND* FindCommand(const std::string& name);

// Splits words into options and positional words: value options take the next word, the switches
// --silent and --help stand alone. False (with a message) for an option that is unknown or lacks
// its value.
bool ParseCommandWords(const std::vector<std::string>& words, CLI_ARGS* pArgs);

void PrintCommandHelp(const CLI_COMMAND& command);
void PrintOverview();
