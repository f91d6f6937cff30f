/*
 * Draws progress for a step either live, redrawing one line in place with a carriage return and an
 * erase-line escape, or as full lines at most once per period. update decides whether to draw,
 * draw writes, and text builds the count, note, clock and rate. Once finish or clear has ended the
 * step, update, finish and clear draw nothing more, and the destructor only closes a live line
 * left open.
 */
#include "progress.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace nemrak::app {

namespace {

// 0:07, 12:34, 1:02:03.
std::string clock_text(double seconds) {
  // Negative times clamp to zero and fractions are cut, so 59.9 seconds shows 0:59.
  const auto s = static_cast<std::int64_t>(std::max(0.0, seconds));
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

// A live line is redrawn at most this often unless its percentage changes.
constexpr double LIVE_REDRAW = 0.5;

}  // namespace

Progress::Output Progress::standard_error() {
  Output out;
  out.live = isatty(STDERR_FILENO) == 1;
  return out;
}

Progress::Progress(std::string label, std::int64_t total, std::string unit, Output output)
    : label_(std::move(label)), total_(total), unit_(std::move(unit)), out_(std::move(output)) {
  start_ = now();
  last_draw_ = start_;
}

// A step that failed leaves no closing line, only ends a line drawn in place.
Progress::~Progress() {
  if (drawn_ && !ended_) {
    std::fputc('\n', out_.stream);
    std::fflush(out_.stream);
  }
}

double Progress::now() const {
  if (out_.clock) return out_.clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Progress::update(std::int64_t done, const std::string& note, double partial) {
  done_ = done;
  if (ended_) return;
  const double t = now();
  if (out_.live) {
    // The unit in progress adds partial credit, and a total of 0 is treated as 1 to avoid dividing
    // by zero. Example: done 45, partial 0.5, total 125 gives 36 percent.
    const double share = (static_cast<double>(done) + std::clamp(partial, 0.0, 1.0)) /
                         static_cast<double>(std::max<std::int64_t>(total_, 1));
    const int percent = static_cast<int>(100.0 * share);
    if (percent == shown_percent_ && t - last_draw_ < LIVE_REDRAW) return;
    shown_percent_ = percent;
  } else if (t - last_draw_ < out_.period) {
    return;
  }
  last_draw_ = t;
  draw(note);
}

void Progress::finish(const std::string& note) {
  if (ended_) return;
  draw(note);
  if (out_.live) {
    std::fputc('\n', out_.stream);
    std::fflush(out_.stream);
  }
  ended_ = true;
}

void Progress::clear() {
  if (ended_) return;
  ended_ = true;
  if (drawn_) {
    std::fputs("\r\033[K", out_.stream);
    std::fflush(out_.stream);
  }
}

std::string Progress::text(const std::string& note) const {
  const double elapsed = now() - start_;
  std::string out = fmt::format("{}: {}/{}", label_, done_, total_);
  if (!unit_.empty()) out += " " + unit_;
  if (!note.empty()) out += ", " + note;
  out += ", " + clock_text(elapsed);
  // The rate is left out until something is done and time has passed.
  if (done_ > 0 && elapsed > 0) {
    out += fmt::format(", {:.2f} {}/s", static_cast<double>(done_) / elapsed,
                       unit_.empty() ? "steps" : unit_);
  }
  return out;
}

void Progress::draw(const std::string& note) {
  if (out_.live) {
    std::fprintf(out_.stream, "\r\033[K%s", text(note).c_str());
    drawn_ = true;
  } else {
    std::fprintf(out_.stream, "%s\n", text(note).c_str());
  }
  std::fflush(out_.stream);
}

}  // namespace nemrak::app
