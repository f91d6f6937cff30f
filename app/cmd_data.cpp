// `nemrak demo-data` and `nemrak data check`.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "commands.hpp"
#include "demo_data.hpp"
#include "nemrak/data/sources.hpp"
#include "nemrak/data/summary.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "preflight.hpp"
#include "progress.hpp"

namespace nemrak::app {

// Options and target folder live in shared_ptrs because CLI11 writes them during parsing and the
// callback runs after this function returns.
void add_demo_data_command(CLI::App& app) {
  auto opt = std::make_shared<DemoOptions>();
  auto dir = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand("demo-data", "write the synthetic demo data set into DIR");
  cmd->add_option("DIR", *dir, "output folder (created; earlier demo data is replaced)")
      ->required();
  cmd->add_option("--seed", opt->seed, "generator seed (same seed: identical files)")
      ->capture_default_str();
  cmd->add_option("--train-images", opt->train_images, "images per training source")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  cmd->add_option("--val-images", opt->val_images, "images of the validation source")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  cmd->add_option("--holdout-images", opt->holdout_images, "unlabelled large scenes")
      ->capture_default_str()
      ->check(CLI::Range(0, 1000));
  cmd->callback([opt, dir] {
    // The total matches write_demo_data's count of three training sources plus validation plus
    // holdout. For example, --train-images 10 --val-images 5 --holdout-images 2 gives 3*10+5+2 =
    // 37 steps. Only the generator's done count is forwarded; its total is ignored.
    Progress progress("demo-data", 3 * opt->train_images + opt->val_images + opt->holdout_images,
                      "images");
    const DemoReport r = write_demo_data(*dir, *opt, [&](int done, int) { progress.update(done); });
    progress.finish();
    std::printf("demo data in %s: %d annotated images, %d objects, %d unlabelled scenes\n",
                dir->c_str(), r.images, r.instances, r.holdout);
    std::fflush(stdout);
  });
}

void add_data_command(CLI::App& app) {
  CLI::App* data = app.add_subcommand("data", "inspect data sets");
  // A bare `nemrak data` is rejected by CLI11, since exactly one subcommand is required.
  data->require_subcommand(1);
  // first holds the manifest path and second the taxonomy path, both filled when check is parsed.
  auto paths = std::make_shared<std::pair<std::string, std::string>>();
  CLI::App* check = data->add_subcommand(
      "check", "load every source of a manifest and print what it holds per task");
  check->add_option("DATA_YAML", paths->first, "source manifest")->required();
  check->add_option("TAXONOMY_YAML", paths->second, "label space")->required();
  check->callback([paths] {
    // Unknown labels are counted and listed, not fatal: that is what a check is for.
    const data::Taxonomy taxonomy = read_taxonomy(paths->second, true);
    const auto sources = data::load_sources(paths->first, taxonomy);
    // Sources are loaded against the taxonomy, summarised per task and printed line by line.
    // stdout is flushed at the end so the whole report is out before anything else is written.
    for (const std::string& line :
         data::summary_lines(data::summarize_sources(sources, taxonomy))) {
      std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
  });
}

}  // namespace nemrak::app
