#include "nemrak/utils/warn.hpp"

#include <cstdio>
#include <utility>

namespace nemrak {
namespace {

void print_warning(const std::string& text) {
  const std::string line = "UserWarning: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The handler runs under this lock, so a WarningCapture cannot be destroyed
// while another thread is still delivering to it. Recursive so that a handler
// may itself warn or swap handlers.
std::recursive_mutex& handler_mutex() {
  static std::recursive_mutex m;
  return m;
}

WarningHandler& current_handler() {
  static WarningHandler h = print_warning;
  return h;
}

}  // namespace

void warn(const std::string& text) {
  std::lock_guard lock(handler_mutex());
  current_handler()(text);
}

WarningHandler set_warning_handler(WarningHandler handler) {
  std::lock_guard lock(handler_mutex());
  if (!handler) handler = print_warning;
  return std::exchange(current_handler(), std::move(handler));
}

WarningCapture::WarningCapture() {
  previous_ = set_warning_handler([this](const std::string& text) {
    std::lock_guard lock(mutex_);
    texts_.push_back(text);
  });
}

WarningCapture::~WarningCapture() { set_warning_handler(std::move(previous_)); }

std::vector<std::string> WarningCapture::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

std::size_t WarningCapture::count() const {
  std::lock_guard lock(mutex_);
  return texts_.size();
}

void WarningCapture::clear() {
  std::lock_guard lock(mutex_);
  texts_.clear();
}

}  // namespace nemrak
