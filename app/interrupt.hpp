#pragma once
// Ctrl-C (SIGINT). Outside a long step it ends the program at once with one
// line. Inside one (training, prediction) it only raises a flag: the step
// looks at it between units of work, stops where nothing is half written and
// says what it kept; a second Ctrl-C ends the program at once.
#include <stdexcept>
#include <string>

namespace nemrak::app {

// Thrown by throw_if_interrupted(); main prints "nemrak: {what}" and ends the
// program as SIGINT does (status 130 in a shell). Steps rethrow it with a text
// that says what they kept.
struct Interrupted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Installs the handler (once, at start), unless SIGINT is ignored (a
// background job): then it stays ignored.
void install_interrupt_handler();

// While one exists, SIGINT only raises the flag.
class DeferInterrupts {
 public:
  DeferInterrupts();
  ~DeferInterrupts();
  DeferInterrupts(const DeferInterrupts&) = delete;
  DeferInterrupts& operator=(const DeferInterrupts&) = delete;
};

bool interrupt_requested();
// Interrupted("interrupted") when SIGINT arrived.
void throw_if_interrupted();
// Ends the process by SIGINT's default action, after "nemrak: {line}" on
// standard error (nothing for an empty line).
[[noreturn]] void die_interrupted(const std::string& line);

}  // namespace nemrak::app
