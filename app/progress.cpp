#include "progress.hpp"

#include <unistd.h>

#include <cstdio>

namespace nemrak::app {

Progress::Progress(std::string label, std::int64_t total)
    : label_(std::move(label)), total_(total), tty_(isatty(STDERR_FILENO) == 1) {}

// A step that failed leaves no closing line, only ends a line drawn in place.
Progress::~Progress() {
  if (!finished_ && shown_percent_ >= 0) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
}

void Progress::update(std::int64_t done) {
  done_ = done;
  if (!tty_ || total_ <= 0) return;
  const int percent = static_cast<int>(100 * done / total_);
  if (percent == shown_percent_) return;
  shown_percent_ = percent;
  draw(done, "");
}

void Progress::finish(const std::string& note) {
  if (finished_) return;
  finished_ = true;
  draw(done_, note);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void Progress::draw(std::int64_t done, const std::string& note) const {
  std::fprintf(stderr, "%s%s %lld/%lld%s%s", tty_ ? "\r\033[K" : "", label_.c_str(),
               static_cast<long long>(done), static_cast<long long>(total_),
               note.empty() ? "" : " ", note.c_str());
  std::fflush(stderr);
}

}  // namespace nemrak::app
