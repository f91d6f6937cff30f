// nemrak: train, calibrate and run the multi-task model; generate and check data.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "commands.hpp"

namespace {

// Training frees and allocates the same multi-megabyte activation buffers at
// every step. By default glibc returns such blocks to the kernel and the next
// step faults every page in again, which on small models and virtual machines
// costs more than the arithmetic (an epoch of the demo ran twice as fast with
// freed memory kept). Keep freed blocks below 32 MiB in the process.
void keep_freed_memory() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // glibc's largest allowed value
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  keep_freed_memory();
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
