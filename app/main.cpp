// nemrak: train, calibrate and run the multi-task model; generate and check data.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

#include "commands.hpp"

int main(int argc, char** argv) {
  CLI::App app{"nemrak: one multi-task image model (boxes, masks, keypoints, polylines, tags)"};
  app.require_subcommand(1);
  nemrak::app::add_demo_data_command(app);
  nemrak::app::add_data_command(app);
  nemrak::app::add_train_command(app);
  nemrak::app::add_calibrate_command(app);
  nemrak::app::add_predict_command(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "nemrak: error: %s\n", e.what());
    return 1;
  }
  return 0;
}
