// `nemrak calibrate`: per-class confidence thresholds stored into a checkpoint.
#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>

#include "commands.hpp"
#include "nemrak/infer/calibrate.hpp"
#include "preflight.hpp"
#include "progress.hpp"

namespace nemrak::app {

// Registers the calibrate subcommand. CLI11 fills the shared Args while it parses, and the
// callback reads them later, after this function has returned. That is why the callback captures
// the shared_ptr and not locals.
void add_calibrate_command(CLI::App& app) {
  struct Args {
    std::string weights, data, split = "val", device;
    std::optional<std::int64_t> max_images, batch;
  };
  auto args = std::make_shared<Args>();
  CLI::App* cmd =
      app.add_subcommand("calibrate",
                         "choose a confidence threshold per class (maximum F1 on a labelled split) "
                         "and store it in the checkpoint");
  cmd->add_option("--weights", args->weights, "checkpoint to calibrate (rewritten)")->required();
  cmd->add_option("--data", args->data, "source manifest data.yaml")->required();
  cmd->add_option("--split", args->split, "split to calibrate on")->capture_default_str();
  cmd->add_option("--max-images", args->max_images, "use at most this many images");
  cmd->add_option("--batch", args->batch, "batch size (default: train.val_batch)");
  cmd->add_option("--device", args->device, "cpu, cuda or cuda:N (default: CUDA when present)");
  cmd->callback([args] {
    infer::CalibrateOptions options;
    options.split = args->split;
    // An empty --device leaves options.device unset, so calibrate keeps its own default. A given
    // device passes through device_argument before it is stored.
    if (!args->device.empty()) {
      device_argument(args->device);
      options.device = args->device;
    }
    options.max_images = args->max_images;
    options.batch = args->batch;
    std::optional<Progress> progress;  // the image count is known once the split is read
    // The bar is created on the first report, because only then is the total known. If calibrate
    // never reports, no bar exists and finish is skipped below.
    options.progress = [&progress](std::int64_t done, std::int64_t total) {
      if (!progress) progress.emplace("calibrate", total, "images");
      progress->update(done);
    };
    infer::calibrate(args->weights, args->data, options);
    if (progress) progress->finish();
  });
}

}  // namespace nemrak::app
