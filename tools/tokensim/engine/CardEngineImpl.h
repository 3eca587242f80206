#pragma once
// The engine behind CardEngine: the transport conventions (reset command, GET RESPONSE, T=0
// answers), the scripted faults, the command log, persistence, and the dispatch to the command
// families.
#include <string>

#include "engine/CardContext.h"
#include "engine/CommandHandler.h"

namespace tokensim {

class CardEngineImpl {
 public:
  CardEngineImpl(const CardOptions& options, const std::string& imagePath);

  // Makes a fresh card and saves it when there is an image path.
  void Manufacture();
  bool Load(std::string& error);

  Bytes Transmit(const uint8_t* apdu, size_t len);
  void Reset();
  void PowerOn();
  void PowerOff();
  void Insert();
  void Remove();

  CardContext ctx;
  std::string imagePath;
  std::string lastError;
  bool present = true;
  bool powered = true;
  std::vector<LogEntry> log;

  struct ActiveFault {
    Fault fault;
    uint32_t seen = 0;
  };
  std::vector<ActiveFault> faults;

 private:
  Bytes Execute(const uint8_t* apdu, size_t len);
  void Dispatch(const Apdu& apdu, Answer& ans);
  void GetResponse(const Apdu& apdu, Answer& ans);
  // The first fault that fires on this command, removed from the script; null when none fires.
  bool NextFault(const uint8_t* apdu, size_t len, Fault& fired);
  void Persist(Answer& ans);

  std::vector<std::unique_ptr<CommandHandler>> m_handlers;
};

}  // namespace tokensim
