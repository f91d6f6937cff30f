#include "interrupt.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace nemrak::app {

namespace {

volatile std::sig_atomic_t requested = 0;
volatile std::sig_atomic_t deferred = 0;
// On a terminal the line starts on a fresh row, after "^C" or a progress line.
bool stderr_is_terminal = false;

[[noreturn]] void default_action() {
  std::signal(SIGINT, SIG_DFL);
  std::raise(SIGINT);
  _exit(130);  // not reached: SIGINT's default action ends the process
}

// Only async-signal-safe calls here.
void on_sigint(int) {
  if (deferred && !requested) {
    requested = 1;
    return;
  }
  static const char line[] = "\nnemrak: interrupted\n";
  const std::size_t skip = stderr_is_terminal ? 0 : 1;
  [[maybe_unused]] const auto n = write(STDERR_FILENO, line + skip, sizeof line - 1 - skip);
  default_action();
}

}  // namespace

void install_interrupt_handler() {
  struct sigaction old {};
  if (sigaction(SIGINT, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  stderr_is_terminal = isatty(STDERR_FILENO) == 1;
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

DeferInterrupts::DeferInterrupts() { deferred = 1; }
DeferInterrupts::~DeferInterrupts() { deferred = 0; }

bool interrupt_requested() { return requested != 0; }

void throw_if_interrupted() {
  if (requested) throw Interrupted("interrupted");
}

void die_interrupted(const std::string& line) {
  std::fflush(stdout);
  if (!line.empty()) std::fprintf(stderr, "nemrak: %s\n", line.c_str());
  std::fflush(stderr);
  default_action();
}

}  // namespace nemrak::app
