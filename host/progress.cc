/*
 * Keeps one status line on a terminal up to date from two threads. The caller's step and fraction
 * change the state and draw at once, while a ticker thread redraws about every 200 ms so that the
 * elapsed time moves; one mutex guards the state and the writes. After done has emptied the text,
 * ticks draw nothing until the next step.
 */
#include "progress.h"

#include <unistd.h>

#include <cmath>

namespace pelmo::host {

using namespace std::chrono_literals;

bool Progress::wanted(bool json) { return !json && ::isatty(STDERR_FILENO) == 1; }

Progress::Progress(bool enabled, std::FILE* out) : enabled_(enabled), out_(out) {
  if (enabled_) ticker_ = std::thread([this] { tick(); });
}

Progress::~Progress() {
  // Empties the text first, so a tick before the join cannot bring the line back.
  done();
  if (ticker_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    ticker_.join();
  }
}

void Progress::step(std::string what) {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  what_ = std::move(what);
  fraction_.reset();
  started_ = std::chrono::steady_clock::now();
  draw_locked();
}

void Progress::fraction(double done) {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  // 0.501 and then 0.509 both floor to 50, so the second waits for a tick.
  const bool changed =
      !fraction_ || std::floor(*fraction_ * 100) != std::floor(done * 100);
  fraction_ = done;
  if (changed) draw_locked();
}

void Progress::done() {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  what_.clear();
  if (drawn_ > 0) {
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    drawn_ = 0;
  }
}

void Progress::draw_locked() {
  if (what_.empty()) return;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  char tail[64];
  if (fraction_) {
    std::snprintf(tail, sizeof tail, " %3.0f%%  %.1f s", std::floor(*fraction_ * 100), seconds);
  } else {
    std::snprintf(tail, sizeof tail, "  %.1f s", seconds);
  }
  const std::string line = "pelmo-run: " + what_ + tail;
  // The erase removes what a longer earlier line left behind.
  std::fprintf(out_, "\r%s\033[K", line.c_str());
  std::fflush(out_);
  drawn_ = line.size();
}

void Progress::tick() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, 200ms);
    if (!stopping_) draw_locked();
  }
}

}  // namespace pelmo::host
