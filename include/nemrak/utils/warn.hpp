#pragma once
// Process-wide warnings. Every call reaches the handler (no de-duplication);
// the default handler prints "UserWarning: <text>" to standard error.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace nemrak {

using WarningHandler = std::function<void(const std::string&)>;

void warn(const std::string& text);

// Installs a handler (an empty one restores the default); returns the previous one.
WarningHandler set_warning_handler(WarningHandler handler);

// Captures every warning issued while it lives (from any thread), then restores
// the handler it replaced.
class WarningCapture {
 public:
  WarningCapture();
  ~WarningCapture();
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;

  std::vector<std::string> texts() const;
  std::size_t count() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  WarningHandler previous_;
};

}  // namespace nemrak
