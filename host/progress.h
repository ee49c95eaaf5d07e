// Progress of pelmo-run's long steps on standard error: what is being done, for how long, and how
// far where the step can tell. Silent unless standard error is a terminal (and with --json), so
// redirected output and scripts never see it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pelmo::host {

class Progress {
 public:
  // Shows progress on `out` when `enabled`; a disabled one does nothing at all.
  Progress(bool enabled, std::FILE* out = stderr);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts a step; the line is redrawn with the elapsed time until the next step or done().
  void step(std::string what);
  // How far the current step is, as a fraction in [0, 1].
  void fraction(double done);
  // Clears the line: the report follows.
  void done();

  // Whether progress is shown for a run with these outputs.
  static bool wanted(bool json);

 private:
  void draw_locked();
  void tick();

  const bool enabled_;
  std::FILE* const out_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::string what_;
  std::optional<double> fraction_;
  std::chrono::steady_clock::time_point started_;
  std::size_t drawn_ = 0;  // characters on the line now
  std::thread ticker_;
};

}  // namespace pelmo::host
