#pragma once
// The progress of a long operation on standard error. On a terminal one line is redrawn in place
// with the time passed while the work runs; elsewhere (a log, a pipe) a line when it starts and
// one when it ends. The work runs on the caller's thread; only the drawing has a thread.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class CProgressLine {
 public:
  explicit CProgressLine(std::string description);
  // Ends the display as failed when Finish was not called.
  ~CProgressLine();
  CProgressLine(const CProgressLine&) = delete;
  CProgressLine& operator=(const CProgressLine&) = delete;

  // Ends the display with "done" or "failed" and the time taken.
  void Finish(bool bSucceeded);

 private:
  void Draw();
  double Seconds() const;

  std::string m_description;
  bool m_bLive;
  std::chrono::steady_clock::time_point m_start;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_bDone = false;
  std::thread m_drawer;
};
