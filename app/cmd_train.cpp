// `nemrak train`: one training run from a run configuration file, on one
// process or, with --nproc, as several ranks on this machine.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "nemrak/data/collate.hpp"
#include "nemrak/data/dataset.hpp"
#include "nemrak/data/sources.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/engine/dataloader.hpp"
#include "nemrak/engine/distributed.hpp"
#include "nemrak/engine/launch.hpp"
#include "nemrak/engine/trainer.hpp"
#include "nemrak/engine/validation.hpp"
#include "nemrak/losses/losses.hpp"
#include "nemrak/models/model.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/pyjson.hpp"
#include "nemrak/utils/seed.hpp"
#include "run_config.hpp"

namespace nemrak::app {

namespace {

struct TrainArgs {
  std::string config;
  std::string resume;
  std::int64_t nproc = 1;
  std::string device;
};

const json& section(const json& config, const char* key) {
  static const json empty = json::object();
  auto it = config.find(key);
  return it == config.end() || it->is_null() ? empty : *it;
}

double config_float(const json& sec, const char* key, double fallback) {
  auto it = sec.find(key);
  return it == sec.end() || it->is_null() ? fallback : utils::py_float(*it);
}

std::int64_t max_keypoints(const data::Taxonomy& taxonomy) {
  std::int64_t k = 0;
  for (std::int64_t c = 0; c < taxonomy.num_categories(); ++c) {
    k = std::max<std::int64_t>(k, static_cast<std::int64_t>(taxonomy.kpt_names(c).size()));
  }
  return k;
}

// Starts `nproc` ranks of this very command; each rank trains with its share.
int launch_ranks(const TrainArgs& args) {
  std::vector<std::string> command = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                      "train", "--config", args.config};
  if (!args.resume.empty()) command.insert(command.end(), {"--resume", args.resume});
  if (!args.device.empty()) command.insert(command.end(), {"--device", args.device});
  const engine::LaunchResult result = engine::launch(command, {.nproc = args.nproc});
  NEMRAK_CHECK(result.exit_code == 0, Error, "distributed training failed: {}", result.message);
  return 0;
}

void train(const TrainArgs& args) {
  NEMRAK_CHECK(args.nproc >= 1, ValueError, "--nproc must be at least 1, got {}", args.nproc);
  if (args.nproc > 1 && std::getenv("RANK") == nullptr) {
    launch_ranks(args);
    return;
  }
  RunConfig run = read_run_config(args.config);
  json& config = run.config;
  const json& train_cfg = section(config, "train");
  // The library never seeds on its own: everything below draws from seeded generators.
  utils::seed_everything(config_int(run, "train", "seed", 0));
  if (std::getenv("WORLD_SIZE") != nullptr) engine::init_process_group();

  data::Taxonomy taxonomy = data::Taxonomy::from_yaml(run.taxonomy);
  settle_model(run, taxonomy.num_categories(), max_keypoints(taxonomy));
  const std::int64_t img_size = config_int(run, "train", "img_size", 640);
  config["train"]["img_size"] = img_size;
  config["taxonomy"] = taxonomy.spec_dict();  // a checkpoint alone rebuilds the label space

  const json& model_cfg = config.at("model");
  const json& tasks = section(model_cfg, "tasks");
  const json& pline = section(tasks, "polyline");
  const auto pline_n =
      static_cast<int>(pline.contains("n_points") ? utils::py_int(pline.at("n_points")) : 16);

  std::vector<data::SourceData> train_sources, val_sources;
  for (data::SourceData& source : data::load_sources(run.data, taxonomy)) {
    (source.split == "val" ? val_sources : train_sources).push_back(std::move(source));
  }
  std::size_t train_images = 0;
  for (const data::SourceData& source : train_sources) train_images += source.records.size();
  data::MTDataset train_set(train_sources, taxonomy,
                            {.augment = true,
                             .scale_translate = {.size = static_cast<int>(img_size)},
                             .pline_n = pline_n});

  std::optional<c10::Device> device;
  if (!args.device.empty()) device = c10::Device(args.device);
  auto loader = engine::build_dataloader(
      std::move(train_set), config_int(run, "train", "batch", 16),
      config_int(run, "train", "workers", 0), data::collate,
      {.device = device ? std::variant<std::string, c10::Device>(*device)
                        : std::variant<std::string, c10::Device>(std::string("cuda")),
       .distributed = engine::is_distributed()});
  NEMRAK_CHECK(loader.size() > 0, ValueError,
               "{}: the train split yields no batch ({} training images, batch {})", run.data,
               train_images, config_int(run, "train", "batch", 16));

  auto model = std::make_shared<models::MultiTaskModelImpl>(
      models::model_options(model_cfg, taxonomy.num_tags()));
  losses::MultiTaskCriterion criterion(model_cfg, taxonomy, section(train_cfg, "loss"),
                                       model->refine, section(train_cfg, "assign"));

  engine::TrainerOptions options;
  options.device = device;
  options.distributed = engine::is_distributed();
  if (!val_sources.empty()) {
    auto val_set = std::make_shared<data::MTDataset>(
        val_sources, taxonomy,
        data::DatasetOptions{.augment = false,
                             .scale_translate = {.size = static_cast<int>(img_size)},
                             .pline_n = pline_n});
    const json& infer_cfg = section(config, "infer");
    engine::ValidationOptions vopt;
    vopt.batch = config_int(run, "train", "val_batch", 8);
    vopt.nms_iou = config_float(infer_cfg, "nms_iou", 0.7);
    vopt.max_det = infer_cfg.contains("max_det") ? utils::py_int(infer_cfg.at("max_det")) : 300;
    vopt.mask_thres = config_float(infer_cfg, "mask_thresh", 0.5);
    vopt.num_kpts = criterion->num_kpts;
    vopt.n_pline = criterion->n_pline > 0 ? criterion->n_pline : 16;
    vopt.box_offset = config_float(model_cfg, "box_offset", 0.0);
    auto tax = std::make_shared<data::Taxonomy>(taxonomy);
    options.val_fn = [val_set, tax, vopt](models::MultiTaskNet& ema_model) {
      const engine::ValidationResult result = engine::validate(ema_model, *val_set, *tax, vopt);
      std::cout << "val: " << result.summary() << std::endl;
      return result.fitness();
    };
  }
  engine::Trainer trainer(model, criterion, train_cfg, run.run_dir, config, std::move(options));
  if (!args.resume.empty()) trainer.resume(args.resume);
  trainer.fit(loader, config_int(run, "train", "epochs", 100));
}

}  // namespace

void add_train_command(CLI::App& app) {
  auto args = std::make_shared<TrainArgs>();
  CLI::App* cmd = app.add_subcommand("train", "train the model from a run configuration");
  cmd->add_option("--config", args->config, "run configuration YAML")->required();
  cmd->add_option("--resume", args->resume, "continue from this checkpoint (last.pt)");
  cmd->add_option("--nproc", args->nproc, "processes of data-parallel training on this machine")
      ->capture_default_str();
  cmd->add_option("--device", args->device, "cpu, cuda or cuda:N (default: CUDA when present)");
  cmd->callback([args] { train(*args); });
}

}  // namespace nemrak::app
