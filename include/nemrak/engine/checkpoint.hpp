#pragma once
// Checkpoint files: one string-keyed dictionary written with torch::pickle_save
// (PyTorch's torch.load reads it too), replacing the target atomically, and read
// back with type and shape checks.
//
// Entries, in this order, each present when it was given: "model" and "ema"
// (weight name -> tensor, the names of the module's own named_parameters() then
// named_buffers()), "updates" (EMA update count), "optimizer" ("state":
// parameter index -> {"step", "exp_avg", "exp_avg_sq"[, "max_exp_avg_sq"]},
// "param_groups": [{"lr", "betas", "eps", "weight_decay", "amsgrad", "params"}],
// as PyTorch lays out an optimiser's state), "epoch", "opt_step",
// "best_fitness" (a float, minus infinity allowed), "config" (the run
// configuration as nested dictionaries and lists), "scaler" ({"scale",
// "growth_factor", "backoff_factor", "growth_interval", "_growth_tracker"}, or
// empty for a scaler that is off).
#include <cstdint>
#include <filesystem>
#include <optional>

#include <ATen/core/Dict.h>
#include <ATen/core/ivalue.h>
#include <nlohmann/json.hpp>

namespace torch::nn {
class Module;
}
namespace torch::optim {
class AdamW;
}

namespace nemrak::engine {

class ModelEMA;
class GradScaler;

// The whole saved dictionary (text keys), entries in saved order.
using CheckpointMap = c10::Dict<c10::IValue, c10::IValue>;

// What save_checkpoint writes; a null pointer or empty optional leaves the entry out.
struct SaveCheckpointArgs {
  const torch::nn::Module* model = nullptr;
  const ModelEMA* ema = nullptr;
  const torch::optim::AdamW* optimizer = nullptr;
  std::optional<std::int64_t> epoch{};
  std::optional<std::int64_t> opt_step{};
  std::optional<double> best_fitness{};
  const nlohmann::ordered_json* config = nullptr;
  const GradScaler* scaler = nullptr;
};

// Objects that load_checkpoint restores in place; null pointers are skipped.
struct LoadCheckpointTargets {
  torch::nn::Module* model = nullptr;
  ModelEMA* ema = nullptr;
  torch::optim::AdamW* optimizer = nullptr;
  GradScaler* scaler = nullptr;
};

// What load_checkpoint read: the plain entries, typed, and the whole map.
struct Checkpoint {
  std::optional<std::int64_t> epoch;
  std::optional<std::int64_t> opt_step;
  std::optional<double> best_fitness;
  nlohmann::ordered_json config;  // null when the file has none
  CheckpointMap entries{c10::StringType::get(), c10::AnyType::get()};
};

void save_checkpoint(const std::filesystem::path& path, const SaveCheckpointArgs& args);

// Restores every target from its entry (all checked before any is changed).
// OSError when the file is missing or unreadable; ValueError naming the path
// (and the entry) when it is no checkpoint, is truncated, or an entry does not
// fit its target.
Checkpoint load_checkpoint(const std::filesystem::path& path,
                           const LoadCheckpointTargets& targets = {});

// The whole map, tensors on the CPU, for callers that rewrite entries.
CheckpointMap read_checkpoint(const std::filesystem::path& path);
// Writes `map` to a temporary file beside `path` and renames it over `path`.
void write_checkpoint(const std::filesystem::path& path, const CheckpointMap& map);

// Copies the weights of entry `entry` of `map` into `module` (names, types and
// shapes checked first; missing or extra names refused). `path` names the file
// in messages.
void load_weights(const CheckpointMap& map, const std::string& entry, torch::nn::Module& module,
                  const std::filesystem::path& path);

// The run configuration as it is stored (nested dictionaries, lists, numbers,
// texts, booleans, None) and back; ValueError for what JSON cannot hold.
c10::IValue config_to_ivalue(const nlohmann::ordered_json& config);
nlohmann::ordered_json config_from_ivalue(const c10::IValue& value);

}  // namespace nemrak::engine
