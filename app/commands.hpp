#pragma once
// The subcommands of the `nemrak` command line. Each adds itself to the
// application; its callback runs the command and throws on failure, which
// main turns into one error line and a non-zero exit.
namespace CLI {
class App;
}

namespace nemrak::app {

void add_demo_data_command(CLI::App& app);
void add_data_command(CLI::App& app);
void add_train_command(CLI::App& app);
void add_calibrate_command(CLI::App& app);
void add_predict_command(CLI::App& app);

}  // namespace nemrak::app
