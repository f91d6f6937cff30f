#pragma once
// Training driver: the mixed-precision policy and the Trainer, which runs the
// criterion with gradient accumulation, clipping, an EMA model, validation with
// early stop, checkpoints and a CSV run log.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>
#include <torch/optim/adamw.h>
#include <nlohmann/json.hpp>

#include "nemrak/data/collate.hpp"
#include "nemrak/engine/dataloader.hpp"
#include "nemrak/engine/ema.hpp"
#include "nemrak/engine/scaler.hpp"
#include "nemrak/losses/losses.hpp"
#include "nemrak/models/model.hpp"
#include "nemrak/utils/csv.hpp"
#include "nemrak/utils/pyjson.hpp"

namespace nemrak::engine {

// ---- Mixed precision ---------------------------------------------------------------------------

// The autocast type of the training forward pass, decided once per run from the `amp` setting
// ("bf16", "fp16" or "off", matched exactly) and the training device:
//   "off"                          -> nullopt, nothing printed, CUDA never queried;
//   not a CUDA device / no CUDA    -> nullopt, prints the "AMP: no CUDA device ..." notice
//                                     (any setting but "off", valid or not);
//   "bf16" without native bfloat16 -> at::kHalf, prints the "AMP: this GPU has no native bf16 ..."
//                                     notice;
//   "bf16" / "fp16"                -> at::kBFloat16 / at::kHalf;
//   anything else                  -> KeyError whose message is the setting.
// nullopt means full precision; the gradient scaler is enabled exactly for at::kHalf. Notices go
// to standard output from every process.
std::optional<c10::ScalarType> resolve_amp(const std::string& requested, const c10::Device& device);

// Scoped CUDA autocast of type `dtype` for the training forward pass. Does nothing when `dtype`
// is nullopt or `device` is not a CUDA device; otherwise restores the previous autocast state
// (and drops the autocast cast cache once the outermost region closes) on destruction.
class AutocastGuard {
 public:
  AutocastGuard(const c10::Device& device, std::optional<c10::ScalarType> dtype);
  ~AutocastGuard();
  AutocastGuard(const AutocastGuard&) = delete;
  AutocastGuard& operator=(const AutocastGuard&) = delete;

 private:
  bool active_ = false;
  bool prev_enabled_ = false;
  c10::ScalarType prev_dtype_ = c10::ScalarType::Half;
};

// ---- End of mixed precision --------------------------------------------------------------------

// ---- Trainer -----------------------------------------------------------------------------------

// Fitness of the averaged model, larger is better; called on the main process only.
using ValFn = std::function<double(models::MultiTaskNet& ema_model)>;

// Told when an epoch's micro-batches start (`done` 0), after every one of them
// (`done` of the loader's `total`) and once more when they are over
// (`finished`), before the epoch's console line; on every process. An
// exception thrown here ends `fit`.
using BatchFn =
    std::function<void(std::int64_t epoch, std::int64_t done, std::int64_t total, bool finished)>;

struct TrainerOptions {
  std::optional<c10::Device> device{};  // none: CUDA when available, else the CPU
  ValFn val_fn{};                       // none: the fitness is the negated training loss
  bool distributed = false;             // data-parallel when a process group is active
  bool sync_bn = false;                 // synchronised batch norm (distributed runs only)
  BatchFn on_batch{};                   // progress within an epoch
};

// One training run: gradient accumulation and clipping, mixed precision, the EMA
// model, validation with early stop, checkpoints and the run log.
class Trainer {
 public:
  // `train_cfg`: the run configuration's `train` section; reads "accum" (1),
  // "grad_clip" (10.0), "val_every" (5, at least 1), "patience" (0), "amp" ("bf16"),
  // "init_scale" (1024), "lr0" and "weight_decay" (required, KeyError),
  // "ema_decay" (0.9999). `run_dir` is created. ValueError for a grad_clip
  // that is not a positive number.
  Trainer(std::shared_ptr<models::MultiTaskNet> model, losses::MultiTaskCriterion criterion,
          utils::json train_cfg, const std::filesystem::path& run_dir, utils::json full_config,
          TrainerOptions options = {});

  // Restores weights, EMA, optimiser and scaler from a checkpoint; training
  // continues at the epoch after the saved one.
  void resume(const std::filesystem::path& path);
  // Trains epochs self.epoch .. epochs - 1 (`epochs` counts from epoch 0).
  // ZeroDivisionError for accum 0, ValueError for a negative one.
  void fit(DataLoader<data::Batch>& train_loader, std::int64_t epochs);

  // Distributed set-up; single-process runs never need them.
  static std::shared_ptr<models::MultiTaskNet> _sync_bn_except_external(
      std::shared_ptr<models::MultiTaskNet> model, const losses::MultiTaskCriterionImpl& criterion);
  static std::vector<at::Tensor> _detach_external_heads(
      models::MultiTaskNet& model, const losses::MultiTaskCriterionImpl& criterion);
  void _sync_external_grads();

  void _set_lr();
  void _optimizer_step();
  void _save(const std::string& name) const;
  // The run log opened for appending on the main process, null elsewhere.
  std::unique_ptr<utils::CsvAppender> _open_log(const std::filesystem::path& path) const;
  // Prints `msg` as one line on the main process.
  void _say(const std::string& msg) const;

  c10::Device device;
  bool distributed;
  losses::MultiTaskCriterion criterion;
  std::shared_ptr<models::MultiTaskNet> core;   // never wrapped: checkpoints, EMA, clipping
  std::vector<at::Tensor> _manual_sync;         // refine-head parameters averaged by hand
  std::shared_ptr<models::MultiTaskNet> model;  // what the training forward pass runs
  utils::json cfg;
  utils::json full_config;
  ValFn val_fn;
  BatchFn on_batch;
  std::filesystem::path run_dir;
  std::int64_t accum;
  double grad_clip;
  std::int64_t val_every;
  std::int64_t patience;
  std::int64_t checks_since_best = 0;
  std::optional<c10::ScalarType> amp_dtype;
  std::unique_ptr<GradScaler> scaler;
  std::unique_ptr<torch::optim::AdamW> optimizer;
  std::unique_ptr<ModelEMA> ema;
  std::int64_t epoch = 0;
  std::int64_t opt_step = 0;
  std::int64_t skipped_steps = 0;
  double best_fitness = -std::numeric_limits<double>::infinity();
  std::function<double(std::int64_t)> lr_fn;  // learning-rate multiplier by optimiser step

 private:
  // The data-parallel wrapper around `core` and its scope without gradient
  // synchronisation (distributed runs only).
  std::shared_ptr<models::MultiTaskNet> _wrap_data_parallel();
  std::shared_ptr<void> _no_sync();
};

}  // namespace nemrak::engine
