#pragma once
// A progress line on standard error for long steps: the count done of the
// total, the time elapsed and the rate, e.g.
//   train epoch 3: 45/125 batches, 0:37, 1.22 batches/s
// On a terminal the line is redrawn in place; otherwise (a log file) one line
// is printed every `period` seconds, so that a log shows a long step advancing
// without a line per step.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace nemrak::app {

class Progress {
 public:
  // Where and how the line is drawn; the defaults suit standard error.
  struct Output {
    std::FILE* stream = stderr;
    bool live = false;                // redraw in place (a terminal)
    double period = 10.0;             // seconds between lines when not live
    std::function<double()> clock{};  // seconds; the steady clock when empty
  };
  static Output standard_error();

  Progress(std::string label, std::int64_t total, std::string unit = "",
           Output output = standard_error());
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` of `total` finished; `note` (say, the tile within an image) follows
  // the count, and `partial` (0 to 1) is how far the unit after `done` has come.
  // A live line is redrawn when the percentage changes or half a second passed.
  void update(std::int64_t done, const std::string& note = "", double partial = 0.0);
  // Ends the step with a closing line (once).
  void finish(const std::string& note = "");
  // Ends the step without a closing line: a line drawn in place is erased, so
  // that the next line on the terminal starts clean.
  void clear();

 private:
  double now() const;
  std::string text(const std::string& note) const;
  void draw(const std::string& note);

  std::string label_;
  std::int64_t total_;
  std::string unit_;
  Output out_;
  double start_;
  double last_draw_;
  std::int64_t done_ = 0;
  int shown_percent_ = -1;
  bool drawn_ = false;  // a live line is on the terminal
  bool ended_ = false;
};

}  // namespace nemrak::app
