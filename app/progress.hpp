#pragma once
// A compact progress line on standard error for long steps: redrawn in place
// on a terminal, a single closing line otherwise (logs stay readable).
#include <cstdint>
#include <string>

namespace nemrak::app {

class Progress {
 public:
  Progress(std::string label, std::int64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` of `total` steps finished; redraws when the shown percentage changes.
  void update(std::int64_t done);
  // Ends the line (once) with the final count; `note` is appended to it.
  void finish(const std::string& note = "");

 private:
  void draw(std::int64_t done, const std::string& note) const;

  std::string label_;
  std::int64_t total_;
  std::int64_t done_ = 0;
  int shown_percent_ = -1;
  bool tty_;
  bool finished_ = false;
};

}  // namespace nemrak::app
