/*
 * Gives front ends one engine object whose calls go almost entirely straight to a CardEngineImpl
 * it owns. Open chooses between the two ways to get a card: the public constructor manufactures
 * one, while the private constructor wraps an implementation that has already loaded its image.
 * Manufacturing reports failure through LastError, loading through a string, and Open turns both
 * into a null result.
 */
#include "engine/CardEngine.h"

#include <sys/stat.h>

#include "engine/CardEngineImpl.h"

namespace tokensim {

CardEngine::CardEngine(const CardOptions& options, const std::string& imagePath)
    : m_impl(std::make_unique<CardEngineImpl>(options, imagePath)) {
  m_impl->Manufacture();
}

CardEngine::CardEngine(std::unique_ptr<CardEngineImpl> impl) : m_impl(std::move(impl)) {}

// Defaulted here because unique_ptr needs the complete CardEngineImpl type to delete it, and the
// header only declares that type.
CardEngine::~CardEngine() = default;

std::unique_ptr<CardEngine> CardEngine::Open(const std::string& imagePath, const CardOptions& options,
                                             std::string* error) {
  struct stat st;
  if (imagePath.empty() || stat(imagePath.c_str(), &st) != 0) {
    auto engine = std::unique_ptr<CardEngine>(new CardEngine(options, imagePath));
    // A constructor has no result to return, so failed personalisation or a failed first save
    // shows only in LastError.
    if (!engine->LastError().empty()) {
      if (error) *error = engine->LastError();
      return nullptr;
    }
    return engine;
  }
  auto impl = std::make_unique<CardEngineImpl>(options, imagePath);
  std::string why;
  if (!impl->Load(why)) {
    if (error) *error = why;
    return nullptr;
  }
  // This constructor skips Manufacture, which would overwrite the card just read.
  return std::unique_ptr<CardEngine>(new CardEngine(std::move(impl)));
}

std::vector<uint8_t> CardEngine::Transmit(const uint8_t* apdu, size_t len) { return m_impl->Transmit(apdu, len); }

std::vector<uint8_t> CardEngine::Atr() const { return {0x3B, 0x02, 0x14, 0x50}; }

void CardEngine::Reset() { m_impl->Reset(); }
void CardEngine::PowerOn() { m_impl->PowerOn(); }
void CardEngine::PowerOff() { m_impl->PowerOff(); }
bool CardEngine::IsPowered() const { return m_impl->powered; }
void CardEngine::Insert() { m_impl->Insert(); }
void CardEngine::Remove() { m_impl->Remove(); }
bool CardEngine::IsPresent() const { return m_impl->present; }
const std::vector<LogEntry>& CardEngine::Log() const { return m_impl->log; }
void CardEngine::ClearLog() { m_impl->log.clear(); }
void CardEngine::SetT0Mode(bool on) { m_impl->ctx.options.t0Mode = on; }
bool CardEngine::T0Mode() const { return m_impl->ctx.options.t0Mode; }
void CardEngine::SetStrict(bool on) { m_impl->ctx.options.strict = on; }
// The seen counter starts at 0, so commands sent earlier do not count towards nth.
void CardEngine::AddFault(const Fault& fault) { m_impl->faults.push_back({fault, 0}); }
void CardEngine::ClearFaults() { m_impl->faults.clear(); }
const std::string& CardEngine::ImagePath() const { return m_impl->imagePath; }
const std::string& CardEngine::LastError() const { return m_impl->lastError; }

}  // namespace tokensim
