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
#include "interrupt.hpp"
#include "nemrak/data/collate.hpp"
#include "nemrak/data/dataset.hpp"
#include "nemrak/data/sources.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/engine/checkpoint.hpp"
#include "nemrak/engine/dataloader.hpp"
#include "nemrak/engine/distributed.hpp"
#include "nemrak/engine/launch.hpp"
#include "nemrak/engine/trainer.hpp"
#include "nemrak/engine/validation.hpp"
#include "nemrak/losses/losses.hpp"
#include "nemrak/models/model.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/paths.hpp"
#include "nemrak/utils/pyjson.hpp"
#include "nemrak/utils/seed.hpp"
#include "preflight.hpp"
#include "progress.hpp"
#include "run_config.hpp"

namespace nemrak::app {

namespace {

// Filled by CLI11. nproc 1 means a single process with no launcher.
struct TrainArgs {
  std::string config;
  std::string resume;
  std::int64_t nproc = 1;
  std::string device;
};

// Returns the named sub-object, or a shared static empty object when the key is missing or null.
// Callers can then chain lookups and call find or contains without null checks. A real section is
// a reference into config and is valid only while config lives.
const json& section(const json& config, const char* key) {
  static const json empty = json::object();
  auto it = config.find(key);
  return it == config.end() || it->is_null() ? empty : *it;
}

// A missing or null key gives the fallback. Any other value goes through py_float, so an integer
// such as 1 is read as 1.0.
double config_float(const json& sec, const char* key, double fallback) {
  auto it = sec.find(key);
  return it == sec.end() || it->is_null() ? fallback : utils::py_float(*it);
}

// The largest number of keypoint names over all categories, or 0 when none has keypoints. For
// example, categories with 0, 17 and 5 names give 17.
std::int64_t max_keypoints(const data::Taxonomy& taxonomy) {
  std::int64_t k = 0;
  for (std::int64_t c = 0; c < taxonomy.num_categories(); ++c) {
    k = std::max<std::int64_t>(k, static_cast<std::int64_t>(taxonomy.kpt_names(c).size()));
  }
  return k;
}

// Starts `nproc` ranks of this very command; each rank trains with its share.
int launch_ranks(const TrainArgs& args) {
  // Re-runs this same binary through /proc/self/exe, which is Linux-only. Only config, resume and
  // device are forwarded. --nproc is not forwarded, and train launches only when RANK is unset, so
  // a child with RANK in its environment trains instead of launching again.
  std::vector<std::string> command = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                      "train", "--config", args.config};
  if (!args.resume.empty()) command.insert(command.end(), {"--resume", args.resume});
  if (!args.device.empty()) command.insert(command.end(), {"--device", args.device});
  engine::LaunchResult result;
  {
    // Ctrl-C reaches the ranks too; rank 0 says what it kept, this process waits for them.
    const DeferInterrupts defer;
    // Inside the deferral this process keeps waiting for the ranks through a Ctrl-C. Afterwards
    // interrupt_requested reports it, and die_interrupted ends with an empty message because rank
    // 0 reports what was kept.
    result = engine::launch(command, {.nproc = args.nproc});
  }
  if (interrupt_requested()) die_interrupted("");
  // A failed launch becomes one Error carrying launch's message. On success the function returns
  // 0.
  NEMRAK_CHECK(result.exit_code == 0, Error, "distributed training failed: {}", result.message);
  return 0;
}

// A run resumed from a checkpoint that already holds every epoch asked for
// would end at once without training.
void check_epochs_left(const RunConfig& run, const std::string& resume) {
  // The checkpoint is loaded only for its epoch. A checkpoint without an epoch is let through.
  const engine::Checkpoint saved = engine::load_checkpoint(resume);
  const std::int64_t epochs = config_int(run, "train", "epochs", 100);
  // Epochs are zero-based. A saved epoch 99 means 100 epochs are done, so with train.epochs 100
  // the test 99+1 < 100 fails and the run is refused, while train.epochs 120 lets it continue.
  if (!saved.epoch || *saved.epoch + 1 < epochs) return;
  utils::raise<ValueError>(
      "{}: the run already trained {} epochs and {} asks for train.epochs {}: nothing to train "
      "(raise train.epochs to train on)",
      resume, *saved.epoch + 1, run.path, epochs);
}

// What an interrupted run leaves: the checkpoint of its last finished epoch.
std::string interrupted_text(const engine::Trainer& trainer, std::int64_t first_epoch,
                             const RunConfig& run, const std::string& resume) {
  // An epoch beyond first_epoch means one finished in this run, so last.pt holds epoch-1. For
  // example, resuming at epoch 5 and stopping in epoch 7 reports epoch 6 kept.
  const std::int64_t epoch = trainer.epoch;
  if (epoch > first_epoch) {
    const std::string last = utils::path_join(run.run_dir, "last.pt");
    return fmt::format(
        "interrupted in epoch {}; kept {} (epoch {}) and log.csv: continue with --resume {}", epoch,
        last, epoch - 1, last);
  }
  // No epoch finished in this run: a resume checkpoint is named as untouched, otherwise nothing
  // was written.
  if (!resume.empty()) {
    return fmt::format("interrupted in epoch {}, before its end; {} is unchanged", epoch, resume);
  }
  return fmt::format("interrupted in epoch {}, before its end: no checkpoint was written", epoch);
}

void train(const TrainArgs& args) {
  // The config, device and remaining epochs are checked before any launch, so a mistake fails once
  // in the parent and not in every rank.
  NEMRAK_CHECK(args.nproc >= 1, ValueError, "--nproc must be at least 1, got {}", args.nproc);
  // Everything a command-line mistake can break is checked before data loads.
  RunConfig run = read_run_config(args.config);
  std::optional<c10::Device> device;
  if (!args.device.empty()) device = device_argument(args.device);
  if (!args.resume.empty()) check_epochs_left(run, args.resume);
  if (args.nproc > 1 && std::getenv("RANK") == nullptr) {
    launch_ranks(args);
    return;
  }
  json& config = run.config;
  const json& train_cfg = section(config, "train");
  // The library never seeds on its own: everything below draws from seeded generators.
  utils::seed_everything(config_int(run, "train", "seed", 0));
  if (std::getenv("WORLD_SIZE") != nullptr) engine::init_process_group();

  // The taxonomy's category and keypoint counts reach settle_model before model_cfg is read below.
  data::Taxonomy taxonomy = read_taxonomy(run.taxonomy);
  settle_model(run, taxonomy.num_categories(), max_keypoints(taxonomy));
  const std::int64_t img_size = config_int(run, "train", "img_size", 640);
  // The resolved size (default 640) is written back, so the config handed to the Trainer carries
  // the value actually used.
  config["train"]["img_size"] = img_size;
  config["taxonomy"] = taxonomy.spec_dict();  // a checkpoint alone rebuilds the label space

  const json& model_cfg = config.at("model");
  const json& tasks = section(model_cfg, "tasks");
  const json& pline = section(tasks, "polyline");
  // Points per polyline come from model.tasks.polyline.n_points, default 16. The train and
  // validation datasets both use this value.
  const auto pline_n =
      static_cast<int>(pline.contains("n_points") ? utils::py_int(pline.at("n_points")) : 16);

  std::vector<data::SourceData> train_sources, val_sources;
  // Only sources whose split is exactly "val" validate; every other split trains.
  for (data::SourceData& source : data::load_sources(run.data, taxonomy)) {
    (source.split == "val" ? val_sources : train_sources).push_back(std::move(source));
  }
  std::size_t train_images = 0;
  for (const data::SourceData& source : train_sources) train_images += source.records.size();
  data::MTDataset train_set(train_sources, taxonomy,
                            {.augment = true,
                             .scale_translate = {.size = static_cast<int>(img_size)},
                             .pline_n = pline_n});

  // Without --device the loader is given the string "cuda". With --device it is given the parsed
  // device.
  auto loader = engine::build_dataloader(
      std::move(train_set), config_int(run, "train", "batch", 16),
      config_int(run, "train", "workers", 0), data::collate,
      {.device = device ? std::variant<std::string, c10::Device>(*device)
                        : std::variant<std::string, c10::Device>(std::string("cuda")),
       .distributed = engine::is_distributed()});
  // An empty loader fails here with the image count and batch size instead of starting a training
  // with no steps.
  NEMRAK_CHECK(loader.size() > 0, ValueError,
               "{}: the train split yields no batch ({} training images, batch {})", run.data,
               train_images, config_int(run, "train", "batch", 16));

  // Model and criterion are built from the same model_cfg, and the criterion also takes the
  // model's refine setting.
  auto model = std::make_shared<models::MultiTaskModelImpl>(
      models::model_options(model_cfg, taxonomy.num_tags()));
  losses::MultiTaskCriterion criterion(model_cfg, taxonomy, section(train_cfg, "loss"),
                                       model->refine, section(train_cfg, "assign"));

  engine::TrainerOptions options;
  options.device = device;
  options.distributed = engine::is_distributed();
  // With no validation source, val_fn is left empty.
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
    // The taxonomy is copied once into a shared_ptr, so copies of val_fn share it instead of
    // copying it again.
    auto tax = std::make_shared<data::Taxonomy>(taxonomy);
    options.val_fn = [val_set, tax, vopt](models::MultiTaskNet& ema_model) {
      Progress progress("validate", static_cast<std::int64_t>(val_set->size()), "images");
      engine::ValidationOptions with_progress = vopt;
      // The validation progress also polls for interrupts, so Ctrl-C stops validation between
      // reports.
      with_progress.progress = [&progress](std::int64_t done, std::int64_t) {
        throw_if_interrupted();
        progress.update(done);
      };
      const engine::ValidationResult result =
          engine::validate(ema_model, *val_set, *tax, with_progress);
      // The bar is cleared first so the summary line prints on its own clean row.
      progress.clear();
      std::cout << "val: " << result.summary() << std::endl;
      return result.fitness();
    };
  }
  // The epoch's batches on standard error; the epoch lines on standard output stay as they are.
  std::optional<Progress> progress;
  options.on_batch = [&progress](std::int64_t epoch, std::int64_t done, std::int64_t total,
                                 bool finished) {
    // Ranks other than the main one draw nothing but still poll for interrupts on every call
    // except the closing one.
    if (!engine::is_main()) {
      if (!finished) throw_if_interrupted();
      return;
    }
    // The closing call clears the epoch's bar and resets it, so the next epoch creates a fresh bar
    // with its own label and total.
    if (finished) {
      if (progress) progress->clear();
      progress.reset();
      return;
    }
    if (!progress) progress.emplace(fmt::format("epoch {}", epoch), total, "batches");
    progress->update(done);
    throw_if_interrupted();
  };
  // The callbacks hold a reference to the local progress, which outlives fit because both live in
  // this function.
  engine::Trainer trainer(model, criterion, train_cfg, run.run_dir, config, std::move(options));
  if (!args.resume.empty()) trainer.resume(args.resume);
  // Read after resume, so interrupted_text can tell whether an epoch finished during this run.
  const std::int64_t first_epoch = trainer.epoch;
  try {
    const DeferInterrupts defer;
    trainer.fit(loader, config_int(run, "train", "epochs", 100));
  } catch (const Interrupted&) {
    // The bar is dropped before the message so no partial bar line remains.
    progress.reset();
    // Rank 0 speaks for the run.
    if (!engine::is_main()) die_interrupted("");
    throw Interrupted(interrupted_text(trainer, first_epoch, run, args.resume));
  }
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
