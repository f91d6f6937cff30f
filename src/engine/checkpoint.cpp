/*
 * Saves and restores training state as a pickled dictionary keyed by text: model and EMA weights,
 * AdamW state, loss-scaler state, counters and a JSON configuration. save_checkpoint puts each
 * part it is given into the map and writes it through utils::replace_file. load_checkpoint first
 * reads the file and checks the top level, then checks every requested target's entry against the
 * live object before changing any of them, so a file that fails a check leaves model, EMA,
 * optimizer and scaler as they were. Weights are matched by dotted names from a pre-order module
 * walk. Optimizer state is keyed by a running parameter index across groups. Saved tensors are
 * detached and moved to the CPU.
 */
#include "nemrak/engine/checkpoint.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <torch/csrc/jit/serialization/pickle.h>
#include <torch/nn/module.h>
#include <torch/optim/adamw.h>

#include "nemrak/engine/ema.hpp"
#include "nemrak/engine/scaler.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/files.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/tensor_check.hpp"

namespace nemrak::engine {
namespace detail {

using json = nlohmann::ordered_json;
using c10::IValue;

// Text-keyed dictionary of any value, used for the top-level map and every nested record keyed by
// field names.
c10::impl::GenericDict text_dict() {
  return c10::impl::GenericDict(c10::StringType::get(), c10::AnyType::get());
}

// Entry `key` of `map`, or nullptr.
const IValue* find(const CheckpointMap& map, std::string_view key) {
  // Looks the key up as a text IValue; a key of another kind never matches.
  const auto it = map.find(IValue(std::string(key)));
  return it == map.end() ? nullptr : &it->value();
}

std::string where(const std::filesystem::path& path) { return path.string(); }

// Every checkpoint fault ends here as a ValueError of the form "path: entry: what".
[[noreturn]] void bad(const std::filesystem::path& path, const std::string& entry,
                      const std::string& what) {
  utils::raise<ValueError>("{}: {}: {}", where(path), entry, what);
}

void collect_weights(const torch::nn::Module& module, const std::string& prefix,
                     std::vector<std::pair<std::string, at::Tensor>>& out) {
  // named_parameters(false) yields only this module's own parameters; children are reached by the
  // recursion below with "child." added to the prefix. Undefined tensors are skipped, and save and
  // load use the same walk, so both sides skip them alike.
  for (const auto& p : module.named_parameters(false)) {
    if (p.value().defined()) out.emplace_back(prefix + p.key(), p.value());
  }
  for (const auto& b : module.named_buffers(false)) {
    if (b.value().defined()) out.emplace_back(prefix + b.key(), b.value());
  }
  for (const auto& c : module.named_children()) {
    collect_weights(*c.value(), prefix + c.key() + ".", out);
  }
}

// Weights of `module` under its own names, in PyTorch's state-dict order: every
// module's own parameters, then its own buffers, modules in pre-order.
std::vector<std::pair<std::string, at::Tensor>> weights_of(const torch::nn::Module& module) {
  std::vector<std::pair<std::string, at::Tensor>> out;
  collect_weights(module, "", out);
  return out;
}

IValue weights_value(const torch::nn::Module& module) {
  c10::impl::GenericDict d(c10::StringType::get(), c10::TensorType::get());
  // detach().cpu() stores tensors with no autograd history and no device placement.
  for (const auto& [name, t] : weights_of(module)) d.insert(name, t.detach().cpu());
  return d;
}

c10::impl::GenericDict dict_entry(const CheckpointMap& map, const std::string& entry,
                                  const std::filesystem::path& path) {
  const IValue* v = find(map, entry);
  if (v == nullptr) bad(path, entry, "missing entry");
  if (!v->isGenericDict()) bad(path, entry, "not a dictionary");
  return v->toGenericDict();
}

// Builds the optimizer record: "state" maps parameter index to its moments and step, and
// "param_groups" holds each group's hyperparameters and parameter ids.
IValue optimizer_value(const torch::optim::AdamW& opt) {
  c10::impl::GenericDict state(c10::IntType::get(), c10::AnyType::get());
  c10::impl::GenericList groups(c10::AnyType::get());
  std::int64_t index = 0;
  // index runs across all groups in order; for example, groups of 2 and 3 parameters get ids [0,1]
  // and [2,3,4].
  for (const auto& group : opt.param_groups()) {
    const auto& o = static_cast<const torch::optim::AdamWOptions&>(group.options());
    c10::List<std::int64_t> ids;
    for (const auto& p : group.params()) {
      // State is looked up by the text form of the parameter's TensorImpl pointer, the same key
      // apply_optimizer writes. A parameter without state gets no "state" entry but still takes an
      // index.
      const auto it = opt.state().find(c10::guts::to_string(p.unsafeGetTensorImpl()));
      if (it != opt.state().end()) {
        const auto& s = static_cast<const torch::optim::AdamWParamState&>(*it->second);
        auto entry = text_dict();
        entry.insert("step", s.step());
        entry.insert("exp_avg", s.exp_avg().detach().cpu());
        entry.insert("exp_avg_sq", s.exp_avg_sq().detach().cpu());
        // max_exp_avg_sq is saved only when it is defined, so the loader treats it as optional.
        if (s.max_exp_avg_sq().defined()) {
          entry.insert("max_exp_avg_sq", s.max_exp_avg_sq().detach().cpu());
        }
        state.insert(index, entry);
      }
      ids.push_back(index++);
    }
    auto g = text_dict();
    g.insert("lr", o.lr());
    g.insert("betas", c10::ivalue::Tuple::create(std::get<0>(o.betas()), std::get<1>(o.betas())));
    g.insert("eps", o.eps());
    g.insert("weight_decay", o.weight_decay());
    g.insert("amsgrad", o.amsgrad());
    g.insert("params", ids);
    groups.push_back(g);
  }
  auto out = text_dict();
  out.insert("state", state);
  out.insert("param_groups", groups);
  return out;
}

// An integer is accepted where a number is expected; any other kind raises.
double number(const IValue& v, const std::filesystem::path& path, const std::string& entry) {
  if (v.isDouble()) return v.toDouble();
  if (v.isInt()) return static_cast<double>(v.toInt());
  bad(path, entry, "not a number");
}

// A double is rejected even if it is whole, such as 3.0.
std::int64_t integer(const IValue& v, const std::filesystem::path& path, const std::string& entry) {
  if (!v.isInt()) bad(path, entry, "not an integer");
  return v.toInt();
}

const IValue& field(const c10::impl::GenericDict& d, const char* key,
                    const std::filesystem::path& path, const std::string& entry) {
  const auto it = d.find(IValue(std::string(key)));
  if (it == d.end()) bad(path, entry, fmt::format("missing {}", utils::repr_str(key)));
  return it->value();
}

// The saved tensor must have the parameter's exact shape. It is converted to the parameter's dtype
// and device and cloned, so the state does not share storage with the loaded map.
at::Tensor tensor_field(const c10::impl::GenericDict& d, const char* key, const at::Tensor& like,
                        const std::filesystem::path& path, const std::string& entry) {
  const IValue& v = field(d, key, path, entry + "." + key);
  if (!v.isTensor()) bad(path, entry + "." + key, "not a tensor");
  const at::Tensor t = v.toTensor();
  if (!t.sizes().equals(like.sizes())) {
    bad(path, entry + "." + key,
        fmt::format("shape {} does not fit the parameter's {}", utils::shape_of(t),
                    utils::shape_of(like)));
  }
  return t.to(like.options()).clone();
}

// One group's hyperparameters as read from the checkpoint, applied in group order.
struct GroupOptions {
  double lr, beta1, beta2, eps, weight_decay;
  bool amsgrad;
};

// The "optimizer" entry checked against `opt`, ready to be applied.
struct OptimizerState {
  std::vector<GroupOptions> options;
  std::vector<at::Tensor> params;  // by saved index
  // Pairs of a saved parameter index and the state built for it.
  std::vector<std::pair<std::size_t, std::unique_ptr<torch::optim::AdamWParamState>>> states;
};

// Group count and per-group parameter count must match the live optimizer. The saved "params" ids
// are not read; params is the live parameters concatenated in group order, so saved index i is
// taken to mean the i-th live parameter.
OptimizerState checked_optimizer(const CheckpointMap& map, const torch::optim::AdamW& opt,
                                 const std::filesystem::path& path) {
  const std::string name = "optimizer";
  const auto d = dict_entry(map, name, path);
  const IValue& groups_v = field(d, "param_groups", path, name);
  const IValue& state_v = field(d, "state", path, name);
  if (!groups_v.isList()) bad(path, name + ".param_groups", "not a list");
  if (!state_v.isGenericDict()) bad(path, name + ".state", "not a dictionary");
  const auto groups = groups_v.toList();
  const auto& live = opt.param_groups();
  if (groups.size() != live.size()) {
    bad(path, name,
        fmt::format("{} parameter groups do not fit the optimizer's {}", groups.size(),
                    live.size()));
  }
  OptimizerState out;
  auto& options = out.options;
  auto& params = out.params;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const std::string gname = fmt::format("{}.param_groups[{}]", name, gi);
    const IValue gv = groups.get(gi);
    if (!gv.isGenericDict()) bad(path, gname, "not a dictionary");
    const auto g = gv.toGenericDict();
    const IValue& ids = field(g, "params", path, gname);
    if (!ids.isList()) bad(path, gname + ".params", "not a list");
    const auto& live_params = live[gi].params();
    if (ids.toList().size() != live_params.size()) {
      bad(path, gname,
          fmt::format("{} parameters do not fit the optimizer group's {}", ids.toList().size(),
                      live_params.size()));
    }
    const IValue& betas = field(g, "betas", path, gname);
    // betas must be a two-element tuple; both elements are then read as numbers.
    if (!betas.isTuple() || betas.toTupleRef().elements().size() != 2) {
      bad(path, gname + ".betas", "not a pair");
    }
    const auto& bs = betas.toTupleRef().elements();
    const IValue& ams = field(g, "amsgrad", path, gname);
    if (!ams.isBool()) bad(path, gname + ".amsgrad", "not a boolean");
    options.push_back({number(field(g, "lr", path, gname), path, gname + ".lr"),
                       number(bs[0], path, gname + ".betas"), number(bs[1], path, gname + ".betas"),
                       number(field(g, "eps", path, gname), path, gname + ".eps"),
                       number(field(g, "weight_decay", path, gname), path, gname + ".weight_decay"),
                       ams.toBool()});
    params.insert(params.end(), live_params.begin(), live_params.end());
  }
  // Every state key must be an integer in [0, params.size()); with 5 parameters in all, key 5 or
  // -1 raises.
  for (const auto& item : state_v.toGenericDict()) {
    if (!item.key().isInt()) bad(path, name + ".state", "keys are not parameter indices");
    const std::int64_t idx = item.key().toInt();
    const std::string sname = fmt::format("{}.state[{}]", name, idx);
    if (idx < 0 || idx >= static_cast<std::int64_t>(params.size())) {
      bad(path, sname, fmt::format("no parameter of that index ({} in all)", params.size()));
    }
    if (!item.value().isGenericDict()) bad(path, sname, "not a dictionary");
    const auto s = item.value().toGenericDict();
    const at::Tensor& p = params[static_cast<std::size_t>(idx)];
    auto st = std::make_unique<torch::optim::AdamWParamState>();
    st->step(integer(field(s, "step", path, sname), path, sname + ".step"));
    st->exp_avg(tensor_field(s, "exp_avg", p, path, sname));
    st->exp_avg_sq(tensor_field(s, "exp_avg_sq", p, path, sname));
    if (s.contains(IValue(std::string("max_exp_avg_sq")))) {
      st->max_exp_avg_sq(tensor_field(s, "max_exp_avg_sq", p, path, sname));
    }
    out.states.emplace_back(static_cast<std::size_t>(idx), std::move(st));
  }
  return out;
}

// Expects checked_optimizer's result for this same optimizer, with one options entry per live
// group.
void apply_optimizer(OptimizerState state, torch::optim::AdamW& opt) {
  auto& live = opt.param_groups();
  for (std::size_t gi = 0; gi < live.size(); ++gi) {
    auto& o = static_cast<torch::optim::AdamWOptions&>(live[gi].options());
    const GroupOptions& g = state.options[gi];
    o.lr(g.lr).betas({g.beta1, g.beta2}).eps(g.eps).weight_decay(g.weight_decay).amsgrad(g.amsgrad);
  }
  // Existing state is dropped first, so a parameter with no saved state starts from fresh moments
  // instead of keeping stale ones.
  opt.state().clear();
  for (auto& [idx, st] : state.states) {
    // The key is the parameter's TensorImpl address as text, matching how optimizer_value looked
    // state up.
    opt.state()[c10::guts::to_string(state.params[idx].unsafeGetTensorImpl())] = std::move(st);
  }
}

// A scaler whose state() is empty saves an empty dictionary, which checked_scaler reads back as
// saved without scaling.
IValue scaler_value(const GradScaler& scaler) {
  auto out = text_dict();
  if (const auto state = scaler.state()) {
    out.insert("scale", state->scale);
    out.insert("growth_factor", state->growth_factor);
    out.insert("backoff_factor", state->backoff_factor);
    out.insert("growth_interval", state->growth_interval);
    out.insert("_growth_tracker", state->growth_tracker);
  }
  return out;
}

// The "scaler" entry checked against `scaler`; nullopt for a scaler saved off.
std::optional<GradScaler::State> checked_scaler(const CheckpointMap& map, const GradScaler& scaler,
                                                const std::filesystem::path& path) {
  const std::string name = "scaler";
  const auto& d = dict_entry(map, name, path);
  // An empty entry means the checkpoint was saved without scaling; restoring it into an enabled
  // scaler raises, and a disabled one gets nullopt.
  if (d.empty()) {
    // Loss scaling restarts from nothing rather than from a wrong scale.
    if (scaler.is_enabled()) bad(path, name, "saved without loss scaling, which this run uses");
    return std::nullopt;
  }
  GradScaler::State s{
      number(field(d, "scale", path, name), path, name + ".scale"),
      number(field(d, "growth_factor", path, name), path, name + ".growth_factor"),
      number(field(d, "backoff_factor", path, name), path, name + ".backoff_factor"),
      integer(field(d, "growth_interval", path, name), path, name + ".growth_interval"),
      integer(field(d, "_growth_tracker", path, name), path, name + "._growth_tracker")};
  // Building a throwaway scaler from the saved values reuses the scaler's own argument checks; its
  // ValueError is re-raised with the path and entry name.
  try {
    GradScaler probe(true, {.init_scale = s.scale,
                            .growth_factor = s.growth_factor,
                            .backoff_factor = s.backoff_factor,
                            .growth_interval = s.growth_interval});
  } catch (const ValueError& e) {
    bad(path, name, e.what());
  }
  if (s.growth_tracker < 0) bad(path, name, "negative _growth_tracker");
  return s;
}

// Reads the whole file in 64 KiB chunks. errno is captured before fclose so that closing cannot
// overwrite it; an open or read failure raises os_error.
std::vector<char> read_bytes(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw utils::os_error(errno, path.string());
  std::vector<char> bytes;
  char buf[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  const int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) throw utils::os_error(err, path.string());
  return bytes;
}

}  // namespace detail

// Converts JSON configuration to IValues recursively: objects become text-keyed dictionaries and
// arrays become lists of any value. An unsigned value above INT64_MAX raises, as does any other
// type, such as binary.
c10::IValue config_to_ivalue(const nlohmann::ordered_json& config) {
  using json = nlohmann::ordered_json;
  switch (config.type()) {
    case json::value_t::null:
      return {};
    case json::value_t::boolean:
      return config.get<bool>();
    case json::value_t::number_integer:
      return config.get<std::int64_t>();
    case json::value_t::number_unsigned: {
      const auto u = config.get<std::uint64_t>();
      NEMRAK_CHECK(u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                   ValueError, "configuration integer {} does not fit 64 bits", u);
      return static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float:
      return config.get<double>();
    case json::value_t::string:
      return config.get<std::string>();
    case json::value_t::array: {
      c10::impl::GenericList list(c10::AnyType::get());
      for (const auto& v : config) list.push_back(config_to_ivalue(v));
      return list;
    }
    case json::value_t::object: {
      auto d = detail::text_dict();
      for (const auto& [k, v] : config.items()) d.insert(k, config_to_ivalue(v));
      return d;
    }
    default:
      utils::raise<ValueError>("configuration value of type {} cannot be stored",
                               config.type_name());
  }
}

// The inverse of config_to_ivalue: tuples also become arrays, so a tuple comes back as a list, and
// a dictionary key that is not text raises ValueError.
nlohmann::ordered_json config_from_ivalue(const c10::IValue& value) {
  using json = nlohmann::ordered_json;
  if (value.isNone()) return nullptr;
  if (value.isBool()) return value.toBool();
  if (value.isInt()) return value.toInt();
  if (value.isDouble()) return value.toDouble();
  if (value.isString()) return value.toStringRef();
  if (value.isList() || value.isTuple()) {
    json out = json::array();
    if (value.isList()) {
      for (const auto& v : value.toListRef()) out.push_back(config_from_ivalue(v));
    } else {
      for (const auto& v : value.toTupleRef().elements()) out.push_back(config_from_ivalue(v));
    }
    return out;
  }
  if (value.isGenericDict()) {
    json out = json::object();
    for (const auto& item : value.toGenericDict()) {
      NEMRAK_CHECK(item.key().isString(), ValueError, "configuration key {} is not a text",
                   item.key().tagKind());
      out[item.key().toStringRef()] = config_from_ivalue(item.value());
    }
    return out;
  }
  utils::raise<ValueError>("configuration value of kind {} is not plain data", value.tagKind());
}

namespace detail {

// The saved weights of `entry` in the order of weights_of(module), checked.
std::vector<at::Tensor> checked_weights(const CheckpointMap& map, const std::string& entry,
                                        const torch::nn::Module& module,
                                        const std::filesystem::path& path) {
  // Each live weight must be present under its name, be a tensor and have the live shape; the
  // tensors are returned uncast, and copy_weights converts them while copying.
  const auto saved = dict_entry(map, entry, path);
  const auto live = detail::weights_of(module);
  std::vector<at::Tensor> values;
  values.reserve(live.size());
  for (const auto& [name, t] : live) {
    const auto it = saved.find(c10::IValue(name));
    if (it == saved.end()) bad(path, entry, "missing weight " + utils::repr_str(name));
    if (!it->value().isTensor()) {
      bad(path, entry, utils::repr_str(name) + " is not a tensor");
    }
    const at::Tensor v = it->value().toTensor();
    if (!v.sizes().equals(t.sizes())) {
      bad(path, entry,
          fmt::format("{} has shape {}, the model {}", utils::repr_str(name), utils::shape_of(v),
                      utils::shape_of(t)));
    }
    values.push_back(v);
  }
  // Only when the counts differ are saved keys scanned for extras; every live name was already
  // found, so a size difference means at least one unexpected key, reported by name or, if not
  // text, by kind.
  if (saved.size() != live.size()) {
    for (const auto& item : saved) {
      const bool known =
          item.key().isString() && std::any_of(live.begin(), live.end(), [&](const auto& w) {
            return w.first == item.key().toStringRef();
          });
      if (!known) {
        bad(path, entry,
            "unexpected weight " + (item.key().isString()
                                        ? utils::repr_str(item.key().toStringRef())
                                        : std::string(item.key().tagKind())));
      }
    }
  }
  return values;
}

// values must follow weights_of order, as checked_weights returns them. NoGradGuard allows
// in-place copies into parameters that require gradients and keeps them out of autograd.
void copy_weights(torch::nn::Module& module, const std::vector<at::Tensor>& values) {
  const auto live = weights_of(module);
  torch::NoGradGuard no_grad;
  for (std::size_t i = 0; i < live.size(); ++i) live[i].second.copy_(values[i]);
}

}  // namespace detail

void load_weights(const CheckpointMap& map, const std::string& entry, torch::nn::Module& module,
                  const std::filesystem::path& path) {
  detail::copy_weights(module, detail::checked_weights(map, entry, module, path));
}

// A file counts as a checkpoint only if it unpickles to a dictionary whose keys are all text.
CheckpointMap read_checkpoint(const std::filesystem::path& path) {
  const std::vector<char> bytes = detail::read_bytes(path);
  c10::IValue top;
  try {
    top = torch::jit::pickle_load(bytes);
  } catch (const c10::Error&) {
    // Any unpickling error from the library is reported as a ValueError naming the file.
    utils::raise<ValueError>("{}: not a checkpoint (truncated or another format)", path.string());
  }
  NEMRAK_CHECK(top.isGenericDict(), ValueError, "{}: not a checkpoint (no dictionary at the top)",
               path.string());
  CheckpointMap map = top.toGenericDict();
  for (const auto& item : map) {
    NEMRAK_CHECK(item.key().isString(), ValueError,
                 "{}: not a checkpoint (a key of kind {} at the top)", path.string(),
                 item.key().tagKind());
  }
  return map;
}

void write_checkpoint(const std::filesystem::path& path, const CheckpointMap& map) {
  const std::vector<char> bytes = torch::jit::pickle_save(c10::IValue(map));
  utils::replace_file(path, std::string_view(bytes.data(), bytes.size()));
}

void save_checkpoint(const std::filesystem::path& path, const SaveCheckpointArgs& args) {
  // Only the parts given are stored; an absent part leaves its entry out, and load_checkpoint then
  // leaves the matching field empty.
  CheckpointMap map = detail::text_dict();
  if (args.model != nullptr) map.insert("model", detail::weights_value(*args.model));
  if (args.ema != nullptr) {
    const ModelEMA::State state = args.ema->state();
    c10::impl::GenericDict weights(c10::StringType::get(), c10::TensorType::get());
    for (const auto& item : state.tensors) weights.insert(item.key(), item.value().detach().cpu());
    map.insert("ema", weights);
    // The EMA update count is stored beside its weights; loading into an EMA target requires it.
    map.insert("updates", state.updates);
  }
  if (args.optimizer != nullptr) map.insert("optimizer", detail::optimizer_value(*args.optimizer));
  if (args.epoch) map.insert("epoch", *args.epoch);
  if (args.opt_step) map.insert("opt_step", *args.opt_step);
  if (args.best_fitness) map.insert("best_fitness", *args.best_fitness);
  if (args.config != nullptr) map.insert("config", config_to_ivalue(*args.config));
  if (args.scaler != nullptr) map.insert("scaler", detail::scaler_value(*args.scaler));
  write_checkpoint(path, map);
}

Checkpoint load_checkpoint(const std::filesystem::path& path,
                           const LoadCheckpointTargets& targets) {
  Checkpoint out;
  out.entries = read_checkpoint(path);
  const CheckpointMap& map = out.entries;
  // Counters are read with type checks: epoch and opt_step must be integers, and best_fitness an
  // integer or a double.
  if (const auto* v = detail::find(map, "epoch")) out.epoch = detail::integer(*v, path, "epoch");
  if (const auto* v = detail::find(map, "opt_step")) {
    out.opt_step = detail::integer(*v, path, "opt_step");
  }
  if (const auto* v = detail::find(map, "best_fitness")) {
    out.best_fitness = detail::number(*v, path, "best_fitness");
  }
  if (const auto* v = detail::find(map, "config")) {
    try {
      out.config = config_from_ivalue(*v);
    } catch (const ValueError& e) {
      // A configuration that is not plain data is reported against the "config" entry of this
      // file.
      detail::bad(path, "config", e.what());
    }
  }
  // Every target's entry is checked before any target changes.
  std::vector<at::Tensor> model_weights;
  ModelEMA::State ema_state;
  std::optional<detail::OptimizerState> optimizer_state;
  std::optional<GradScaler::State> scaler_state;
  if (targets.model != nullptr) {
    model_weights = detail::checked_weights(map, "model", *targets.model, path);
  }
  if (targets.ema != nullptr) {
    // EMA weights are checked against the EMA's module and keyed by that module's weight names.
    const auto values = detail::checked_weights(map, "ema", *targets.ema->ema, path);
    const auto names = detail::weights_of(*targets.ema->ema);
    for (std::size_t i = 0; i < names.size(); ++i)
      ema_state.tensors.insert(names[i].first, values[i]);
    const auto* updates = detail::find(map, "updates");
    if (updates == nullptr) detail::bad(path, "updates", "missing entry");
    ema_state.updates = detail::integer(*updates, path, "updates");
    // A negative update count is rejected before any target changes.
    if (ema_state.updates < 0) detail::bad(path, "updates", "negative");
  }
  if (targets.optimizer != nullptr) {
    optimizer_state = detail::checked_optimizer(map, *targets.optimizer, path);
  }
  if (targets.scaler != nullptr) scaler_state = detail::checked_scaler(map, *targets.scaler, path);
  // The apply phase begins here; it is reached only after every requested entry has passed its
  // checks.
  if (targets.model != nullptr) detail::copy_weights(*targets.model, model_weights);
  if (targets.ema != nullptr) targets.ema->load_state(ema_state);
  if (optimizer_state) detail::apply_optimizer(std::move(*optimizer_state), *targets.optimizer);
  // scaler_state is nullopt when the checkpoint was saved without scaling, and load_state receives
  // it as is.
  if (targets.scaler != nullptr) targets.scaler->load_state(scaler_state);
  return out;
}

}  // namespace nemrak::engine
