/*
 * Shows that a long operation is running and how long it took. The constructor prints a start line
 * or starts a thread that runs Draw; Finish sets m_bDone under m_lock, wakes and joins that
 * thread, then prints the result. The destructor calls Finish too, which does nothing the second
 * time.
 */
#include "CProgressLine.h"

#include <cstdio>

#include "CVPlatform/Terminal.h"

namespace {
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(200);
const char kSpinner[] = {'|', '/', '-', '\\'};
}  // namespace

CProgressLine::CProgressLine(std::string description)
    : m_description(std::move(description)),
      m_bLive(cvplatform::CVStdErrIsTerminal()),
      m_start(std::chrono::steady_clock::now()) {
  if (!m_bLive) {
    std::fprintf(stderr, "%s ...\n", m_description.c_str());
    return;
  }
  try {
    m_drawer = std::thread([this] { Draw(); });
  } catch (...) {
    m_bLive = false;  // no thread: the start and end lines only
    std::fprintf(stderr, "%s ...\n", m_description.c_str());
  }
}

CProgressLine::~CProgressLine() { Finish(false); }

double CProgressLine::Seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

void CProgressLine::Draw() {
  std::unique_lock<std::mutex> guard(m_lock);
  for (unsigned tick = 0; !m_bDone; ++tick) {
    std::fprintf(stderr, "\r%s %c %.0f s ", m_description.c_str(), kSpinner[tick % sizeof(kSpinner)], Seconds());
    std::fflush(stderr);
    // Waiting releases the lock, which lets Finish set m_bDone; the wake-up then ends the loop
    // without sitting out the interval.
    m_wake.wait_for(guard, REDRAW_INTERVAL, [this] { return m_bDone; });
  }
}

void CProgressLine::Finish(bool bSucceeded) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_bDone) return;
    m_bDone = true;
  }
  m_wake.notify_all();
  // Joined first, so that no redraw can land after the final line.
  if (m_drawer.joinable()) m_drawer.join();
  std::fprintf(stderr, "%s%s ... %s in %.1f s\n", m_bLive ? "\r\033[K" : "", m_description.c_str(),
               bSucceeded ? "done" : "failed", Seconds());
  std::fflush(stderr);
}
