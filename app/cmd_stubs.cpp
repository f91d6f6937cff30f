// Commands whose libraries are still being built.
#include <CLI/CLI.hpp>

#include "commands.hpp"

namespace nemrak::app {

void add_train_command(CLI::App&) {}
void add_calibrate_command(CLI::App&) {}

}  // namespace nemrak::app
