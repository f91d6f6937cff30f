/*
 * Picks a mixed-precision dtype from the config and the GPU's compute capability, scopes autocast
 * around forward passes, and drives training with gradient accumulation, loss scaling, gradient
 * clipping, EMA weights, a warmup-cosine learning rate, validation-based checkpoints and early
 * stopping. The constructor moves model and criterion to the device, can mark batch norms for
 * synchronisation, and in distributed runs wraps the model while leaving a shared refine head out
 * of the wrapper's reduction. fit walks the epochs and calls _optimizer_step at the end of each
 * accumulation window. That step sets the rate, reduces the excluded head's gradients by hand,
 * unscales, clips and steps. Checkpoints, the CSV log and console messages come only from the main
 * process.
 */
#include "nemrak/engine/trainer.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <system_error>

#include <ATen/autocast_mode.h>
#include <ATen/detail/CUDAHooksInterface.h>
#include <torch/cuda.h>
#include <torch/nn/utils/clip_grad.h>

#include "nemrak/engine/checkpoint.hpp"
#include "nemrak/engine/ddp.hpp"
#include "nemrak/engine/distributed.hpp"
#include "nemrak/engine/optim.hpp"
#include "nemrak/engine/schedule.hpp"
#include "nemrak/models/batchnorm.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/files.hpp"
#include "nemrak/utils/normalize.hpp"
#include "nemrak/utils/numeric.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/warn.hpp"
#include "trainer_detail.hpp"

namespace nemrak::engine {

// ---- Mixed precision ---------------------------------------------------------------------------

namespace detail {
namespace {

// Compute capability straight from the CUDA driver: libtorch's C++ API has no device-properties
// query without the CUDA toolkit headers, and the driver library is present wherever a GPU is.
int driver_capability_major(std::int64_t index) {
  using InitFn = int (*)(unsigned);
  using DeviceGetFn = int (*)(int*, int);
  using AttributeFn = int (*)(int*, int, int);
  constexpr int COMPUTE_CAPABILITY_MAJOR = 75;  // CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR

  // The handle is opened once per process and kept in a function-local static; a failed dlopen
  // caches the null too, so every later call throws the same OSError.
  static void* const driver = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  NEMRAK_CHECK(driver != nullptr, OSError, "the CUDA driver library cannot be loaded");
  auto init = reinterpret_cast<InitFn>(dlsym(driver, "cuInit"));
  auto device_get = reinterpret_cast<DeviceGetFn>(dlsym(driver, "cuDeviceGet"));
  auto attribute = reinterpret_cast<AttributeFn>(dlsym(driver, "cuDeviceGetAttribute"));
  NEMRAK_CHECK(init && device_get && attribute, OSError, "the CUDA driver lacks a device query");
  // cuInit runs on every query, and zero is the driver API's success code for this and the calls
  // below.
  NEMRAK_CHECK(init(0) == 0, OSError, "the CUDA driver does not initialise");
  // The range check must come before the narrowing cast to int in the device lookup.
  NEMRAK_CHECK(index >= 0 && index <= INT32_MAX, ValueError, "invalid CUDA device {}", index);
  int device = 0;
  NEMRAK_CHECK(device_get(&device, static_cast<int>(index)) == 0, ValueError,
               "invalid CUDA device {}", index);
  int major = 0;
  NEMRAK_CHECK(attribute(&major, COMPUTE_CAPABILITY_MAJOR, device) == 0, OSError,
               "the capability of CUDA device {} cannot be read", index);
  return major;
}

}  // namespace

// Built once and shared by every caller; tests pass their own CudaQueries to the overloads that
// take one instead.
const CudaQueries& machine_cuda() {
  static const CudaQueries queries{
      [] { return torch::cuda::is_available(); },
      [] {
        // A negative index from the hooks is treated as "no current device" and raised as an
        // error, which bf16_is_native turns into false.
        const std::int64_t index = at::detail::getCUDAHooks().current_device();
        NEMRAK_CHECK(index >= 0, ValueError, "no current CUDA device");
        return index;
      },
      driver_capability_major,
  };
  return queries;
}

// Any exception from the current-device or capability query yields false, so resolve_amp falls
// back to fp16 instead of aborting the run.
bool bf16_is_native(const c10::Device& device, const CudaQueries& cuda) {
  try {
    const std::int64_t index = device.has_index() ? device.index() : cuda.current_device();
    // Compute capability 8 (Ampere) is where bfloat16 stops being emulated.
    return cuda.capability_major(index) >= 8;
  } catch (const std::exception&) {
    return false;
  }
}

// The order of checks decides validation: "off" returns first, then any string at all returns
// nullopt on a CPU device or without CUDA, and only on a GPU can an unknown string reach the
// KeyError. Example: "bf16" on a capability-7 GPU gives kHalf, on capability 8 gives kBFloat16.
std::optional<c10::ScalarType> resolve_amp(const std::string& requested, const c10::Device& device,
                                           const CudaQueries& cuda) {
  if (requested == "off") return std::nullopt;
  // Autocast regions are CUDA-only here, so without a GPU the setting is not even validated.
  if (!device.is_cuda() || !cuda.available()) {
    std::cout
        << "AMP: no CUDA device \u2014 training in fp32 (expect it to be slow; CPU is fine for "
           "inference and small experiments)"
        << std::endl;
    return std::nullopt;
  }
  if (requested == "bf16" && !bf16_is_native(device, cuda)) {
    std::cout << "AMP: this GPU has no native bf16 (pre-Ampere) \u2014 using fp16 + GradScaler "
                 "instead"
              << std::endl;
    return at::kHalf;
  }
  if (requested == "bf16") return at::kBFloat16;
  if (requested == "fp16") return at::kHalf;
  throw KeyError(requested);
}

}  // namespace detail

bool detail::bf16_is_native(const c10::Device& device) {
  return bf16_is_native(device, machine_cuda());
}

std::optional<c10::ScalarType> resolve_amp(const std::string& requested,
                                           const c10::Device& device) {
  return detail::resolve_amp(requested, device, detail::machine_cuda());
}

// With no dtype or a non-CUDA device, active_ stays false and the destructor does nothing;
// otherwise the previous enabled flag and dtype are saved so a nested guard restores the outer
// region's settings.
AutocastGuard::AutocastGuard(const c10::Device& device, std::optional<c10::ScalarType> dtype) {
  if (!dtype || !device.is_cuda()) return;
  active_ = true;
  prev_enabled_ = at::autocast::is_enabled();
  prev_dtype_ = at::autocast::get_autocast_gpu_dtype();
  at::autocast::set_autocast_gpu_dtype(*dtype);
  at::autocast::set_enabled(true);
  at::autocast::increment_nesting();
}

AutocastGuard::~AutocastGuard() {
  if (!active_) return;
  // Casts cached for the region's weights stay valid only until the outermost region ends.
  if (at::autocast::decrement_nesting() == 0) at::autocast::clear_cache();
  // The saved flag and dtype are restored after the nesting count is lowered, whether or not the
  // cache was cleared.
  at::autocast::set_enabled(prev_enabled_);
  at::autocast::set_autocast_gpu_dtype(prev_dtype_);
}

// ---- End of mixed precision --------------------------------------------------------------------

// ---- Trainer -----------------------------------------------------------------------------------

namespace detail {
namespace {

using json = utils::json;

// The entry `key` of the training section, or `fallback` when it is absent
// (a present entry wins whatever its value).
json get(const json& cfg, const char* key, json fallback) {
  const auto it = cfg.find(key);
  return it == cfg.end() ? std::move(fallback) : *it;
}

// Missing keys throw KeyError with the key name; lr0 and weight_decay have no defaults and go
// through here.
const json& required(const json& cfg, const char* key) {
  const auto it = cfg.find(key);
  if (it == cfg.end()) throw KeyError(key);
  return *it;
}

// Used only when TrainerOptions leaves the device unset.
c10::Device default_device() {
  return torch::cuda::is_available() ? c10::Device(c10::kCUDA) : c10::Device(c10::kCPU);
}

}  // namespace
}  // namespace detail

// Defaults when an entry is absent: accum 1, grad_clip 10.0, val_every 5, patience 0, amp "bf16",
// init_scale 1024, ema_decay 0.9999. distributed holds only when the option is set and
// is_distributed() also reports true.
Trainer::Trainer(std::shared_ptr<models::MultiTaskNet> model_,
                 losses::MultiTaskCriterion criterion_, utils::json train_cfg,
                 const std::filesystem::path& run_dir_, utils::json full_config_,
                 TrainerOptions options)
    : device(options.device ? *options.device : detail::default_device()),
      distributed(options.distributed && is_distributed()),
      criterion(std::move(criterion_)) {
  NEMRAK_CHECK(model_ != nullptr, ValueError, "Trainer needs a model");
  NEMRAK_CHECK(!criterion.is_empty(), ValueError, "Trainer needs a criterion");
  NEMRAK_CHECK(train_cfg.is_object(), TypeError, "train_cfg must be a mapping, got {}",
               train_cfg.type_name());
  model_->to(device);
  // Conversion happens after the move to the device and before core is set and wrapped, so the
  // wrapper and EMA see the converted modules.
  if (distributed && options.sync_bn) model_ = _sync_bn_except_external(model_, *criterion);
  criterion->to(device);
  core = model_;
  if (distributed) {
    // The wrapper reads the ignore list when it is built.
    _manual_sync = _detach_external_heads(*core, *criterion);
    model = _wrap_data_parallel();
  } else {
    model = core;
  }
  cfg = std::move(train_cfg);
  full_config = std::move(full_config_);
  val_fn = std::move(options.val_fn);
  on_batch = std::move(options.on_batch);
  run_dir = run_dir_;
  std::error_code ec;
  std::filesystem::create_directories(run_dir, ec);
  // A failed directory creation is rethrown as an OS error carrying the error code and the path.
  if (ec) throw utils::os_error(ec.value(), run_dir.string());
  accum = utils::py_int(detail::get(cfg, "accum", 1));
  grad_clip = utils::py_float(detail::get(cfg, "grad_clip", 10.0));
  // Clipping to a non-positive norm would zero or negate every gradient.
  NEMRAK_CHECK(grad_clip > 0.0, ValueError, "grad_clip must be positive, got {}",
               utils::repr_float(grad_clip));
  // A zero or negative val_every is clamped to 1, which validates every epoch.
  val_every = std::max<std::int64_t>(utils::py_int(detail::get(cfg, "val_every", 5)), 1);
  patience = utils::py_int(detail::get(cfg, "patience", 0));
  const utils::json amp = detail::get(cfg, "amp", "bf16");
  // The amp entry is turned to text before resolution, so any JSON value is accepted at this
  // point.
  amp_dtype = resolve_amp(utils::text_form(amp), device);
  const double init_scale = utils::py_float(detail::get(cfg, "init_scale", 1024));
  // The scaler is built even when amp is off; its is_enabled() later decides whether
  // _optimizer_step must check the gradient norm itself.
  scaler = std::make_unique<GradScaler>(device, amp_dtype, init_scale);
  optimizer = build_optimizer(*core, utils::py_float(detail::required(cfg, "lr0")),
                              utils::py_float(detail::required(cfg, "weight_decay")));
  // The EMA shadows core, the unwrapped model that checkpoints save, not the data-parallel
  // wrapper.
  ema = std::make_unique<ModelEMA>(core, utils::py_float(detail::get(cfg, "ema_decay", 0.9999)));
}

// The refine head counts as external only when the criterion holds the very module object the
// model holds. The recursion then skips that whole subtree and sets sync on every other
// BatchNorm2dImpl; the same pointer is returned, changed in place.
std::shared_ptr<models::MultiTaskNet> Trainer::_sync_bn_except_external(
    std::shared_ptr<models::MultiTaskNet> model, const losses::MultiTaskCriterionImpl& criterion) {
  // The refine head runs only where a batch has mask instances: a synchronising
  // layer inside it would issue its collective on some processes and not on
  // others, and the job would hang.
  const bool external =
      criterion.refine_head && model->refine && model->refine.get() == criterion.refine_head.get();
  const torch::nn::Module* skip = external ? model->refine.get() : nullptr;
  std::function<void(torch::nn::Module&)> convert = [&](torch::nn::Module& m) {
    if (&m == skip) return;
    if (auto* bn = dynamic_cast<models::BatchNorm2dImpl*>(&m)) bn->sync = true;
    for (const auto& child : m.children()) convert(*child);
  };
  convert(*model);
  return model;
}

std::vector<at::Tensor> Trainer::_detach_external_heads(
    models::MultiTaskNet& model, const losses::MultiTaskCriterionImpl& criterion) {
  const auto& head = criterion.refine_head;
  // Nothing is ignored unless the criterion's head is the model's own refine child, so an
  // independent head is reduced by the wrapper as usual.
  if (!head || !model.refine || model.refine.get() != head.get()) return {};
  std::vector<std::string> names;
  // Names get the "refine." prefix so they match the head's paths within the model.
  for (const auto& p : head->named_parameters()) names.push_back("refine." + p.key());
  for (const auto& b : head->named_buffers()) names.push_back("refine." + b.key());
  // A head with no parameters or buffers needs no manual reduction.
  if (names.empty()) return {};
  auto& ignore = model._ddp_params_and_buffers_to_ignore;
  ignore.insert(ignore.end(), names.begin(), names.end());
  std::vector<at::Tensor> out;
  for (const auto& p : head->parameters()) {
    // Tensors share storage with the head's parameters, so gradients later written to them are
    // visible here.
    if (p.requires_grad()) out.push_back(p);
  }
  return out;
}

void Trainer::_sync_external_grads() {
  if (!distributed || _manual_sync.empty()) return;
  // Each gradient is summed over processes and divided by the world size, giving the mean: with 4
  // processes holding 1, 1, 0 and 2 the result is 1.0. Every process walks _manual_sync in the
  // same parameter order, so the collectives line up.
  const auto ws = static_cast<double>(world_size());
  for (auto& p : _manual_sync) {
    // A process whose batches had no mask instances still joins every collective.
    if (!p.grad().defined()) p.mutable_grad() = torch::zeros_like(p);
    at::Tensor g = p.grad();
    all_reduce(g);
    g.div_(ws);
  }
}

// The rate is lr0 times the schedule at opt_step for every param group: lr0 0.01 and a multiplier
// of 0.5 give 0.005. opt_step advances only on accepted steps, so skipped steps do not move the
// schedule.
void Trainer::_set_lr() {
  NEMRAK_CHECK(static_cast<bool>(lr_fn), TypeError,
               "no learning-rate schedule: fit installs it before the first step");
  const double mult = lr_fn(opt_step);
  for (auto& group : optimizer->param_groups()) {
    group.options().set_lr(utils::py_float(detail::required(cfg, "lr0")) * mult);
  }
}

// The order matters: the manually reduced head is averaged before unscale_ so it is unscaled and
// clipped with the rest, and unscale_ precedes clipping so the norm is measured on true gradient
// values.
void Trainer::_optimizer_step() {
  _set_lr();
  _sync_external_grads();
  scaler->unscale_(*optimizer);
  const double norm = torch::nn::utils::clip_grad_norm_(core->parameters(), grad_clip);
  if (!scaler->is_enabled() && !std::isfinite(norm)) {
    // Without loss scaling nothing else looks for inf / NaN: stepping would
    // write NaN into every weight, the EMA model and the checkpoints.
    core->zero_grad(true);
    ++skipped_steps;
    warn(fmt::format("non-finite gradient norm ({}) at optimizer step {}: step skipped",
                     utils::repr_float(norm), opt_step));
    return;
  }
  // A step counts as accepted only when update() did not lower the scale; a lowered scale is
  // counted as skipped, and neither the EMA nor opt_step advances.
  const double scale_before = scaler->get_scale();
  scaler->step(*optimizer);
  scaler->update();
  core->zero_grad(true);
  if (scaler->get_scale() >= scale_before) {
    ema->update(*core);
    ++opt_step;
  } else {
    ++skipped_steps;
  }
}

// Non-main processes return without writing; the checkpoint bundles weights, EMA, optimizer,
// scaler, counters, best fitness and the full config.
void Trainer::_save(const std::string& name) const {
  if (!is_main()) return;
  save_checkpoint(run_dir / name, {.model = core.get(),
                                   .ema = ema.get(),
                                   .optimizer = optimizer.get(),
                                   .epoch = epoch,
                                   .opt_step = opt_step,
                                   .best_fitness = best_fitness,
                                   .config = &full_config,
                                   .scaler = scaler.get()});
}

// Loads into the existing model, EMA, optimizer and scaler, so it must run after construction and
// before fit. Training resumes at the epoch after the saved one (saved 9 gives 10). A missing
// epoch or opt_step throws KeyError; a missing best_fitness restarts at minus infinity, so the
// next fitness becomes the best.
void Trainer::resume(const std::filesystem::path& path) {
  const Checkpoint ck = load_checkpoint(path, {.model = core.get(),
                                               .ema = ema.get(),
                                               .optimizer = optimizer.get(),
                                               .scaler = scaler.get()});
  if (!ck.epoch) throw KeyError("epoch");
  epoch = *ck.epoch + 1;
  if (!ck.opt_step) throw KeyError("opt_step");
  opt_step = *ck.opt_step;
  best_fitness = ck.best_fitness.value_or(-std::numeric_limits<double>::infinity());
  _say(fmt::format("resumed from {} at epoch {}", path.string(), epoch));
}

// Returns null on non-main processes, which makes fit skip every log write there.
std::unique_ptr<utils::CsvAppender> Trainer::_open_log(const std::filesystem::path& path) const {
  if (!is_main()) return nullptr;
  return std::make_unique<utils::CsvAppender>(path);
}

void Trainer::_say(const std::string& msg) const {
  if (!is_main()) return;
  std::cout << msg << '\n' << std::flush;
}

std::shared_ptr<models::MultiTaskNet> Trainer::_wrap_data_parallel() {
  // The wrapper reduces over the process group's devices itself: on the CPU
  // there is no device list, on CUDA the model already lies on this process's
  // device (the front end's duty).
  DdpOptions options;
  // Copies the ignore list at construction time, so _detach_external_heads must have filled it
  // already.
  options.ignore = core->_ddp_params_and_buffers_to_ignore;
  return std::make_shared<DataParallelNet>(core, std::move(options));
}

// The guard is type-erased in a shared_ptr that the caller holds for one micro-batch; an unwrapped
// model gets null and nothing is suspended.
std::shared_ptr<void> Trainer::_no_sync() {
  auto* wrapped = dynamic_cast<DataParallelNet*>(model.get());
  if (wrapped == nullptr) return nullptr;
  return std::make_shared<DistributedDataParallel::NoSync>(wrapped->ddp());
}

// accum is checked here rather than in the constructor. steps_per_epoch is a ceiling division: 10
// batches with accum 4 give 3 steps (windows of 4, 4 and 2). With warmup_epochs 3 that is 9 warmup
// steps out of epochs*3 in total.
void Trainer::fit(DataLoader<data::Batch>& train_loader, std::int64_t epochs) {
  // Python's ceiling division by zero; a negative count would train backwards.
  if (accum == 0) throw ZeroDivisionError("integer division or modulo by zero");
  NEMRAK_CHECK(accum > 0, ValueError, "accum must be at least 1, got {}", accum);
  const auto n_loader = static_cast<std::int64_t>(train_loader.size());
  // The floor of 1 keeps the schedule length positive for an empty loader.
  const std::int64_t steps_per_epoch = std::max<std::int64_t>(1, (n_loader + accum - 1) / accum);
  const double warmup_epochs = utils::py_float(detail::get(cfg, "warmup_epochs", 3));
  lr_fn = warmup_cosine(utils::trunc_to_int64(warmup_epochs * static_cast<double>(steps_per_epoch)),
                        epochs * steps_per_epoch);
  const bool nb = device.is_cuda();
  const std::filesystem::path log_path = run_dir / "log.csv";
  // The header goes in only when the file is new, so a resumed run appends rows under the existing
  // header.
  const bool new_log = !std::filesystem::exists(log_path);
  std::unique_ptr<utils::CsvAppender> writer = _open_log(log_path);
  if (new_log && writer) writer->write_row({"epoch", "step", "lr", "loss", "components", "sec"});

  // Starts at epoch, which is 0 for a fresh run or the value set by resume.
  for (std::int64_t ep = epoch; ep < epochs; ++ep) {
    epoch = ep;
    if (const auto& sampler = train_loader.sampler()) sampler->set_epoch(ep);
    model->train();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, double>> running;  // first-appearance order
    std::int64_t count = 0;
    std::int64_t i = -1;
    // Each epoch starts its first accumulation window with no gradients.
    core->zero_grad(true);
    const auto n_batches = static_cast<std::int64_t>(train_loader.size());
    if (on_batch) on_batch(ep, 0, n_batches, false);
    for (const data::Batch& host_batch : train_loader) {
      ++i;
      const data::Batch batch = host_batch.to(device, nb);
      const at::Tensor x = utils::normalize(batch.img);
      // With 10 batches and accum 4, the windows end at i = 3, 7 and 9; only the last micro-batch
      // of a window lets the wrapper reduce gradients.
      const bool last_of_window = (i + 1) % accum == 0 || i + 1 == n_batches;
      // Gradients are reduced across processes once per window, on its last micro-batch.
      const std::shared_ptr<void> ctx = distributed && !last_of_window ? _no_sync() : nullptr;
      models::RawOutputs preds;
      {
        AutocastGuard autocast(device, amp_dtype);
        preds = model->forward(x);
      }
      auto [loss, stats] = criterion->forward(preds, batch);
      // Dividing by accum makes the gradients summed over a window an average of its
      // micro-batches.
      scaler->scale(loss / static_cast<double>(accum)).backward();
      // Statistics are summed per key in first-appearance order; item() copies each value to the
      // host.
      stats.for_each([&](std::string_view k, const at::Tensor& v) {
        const double value = v.item<double>();
        const auto it = std::find_if(running.begin(), running.end(),
                                     [&](const auto& e) { return e.first == k; });
        if (it == running.end()) {
          running.emplace_back(std::string(k), value);
        } else {
          it->second += value;
        }
      });
      ++count;
      // Full windows step here; a shorter final window steps after the loop.
      if ((i + 1) % accum == 0) _optimizer_step();
      if (on_batch) on_batch(ep, count, n_batches, false);
    }
    // i stays -1 when the loader yields nothing, so an empty epoch takes no step.
    if (i >= 0 && (i + 1) % accum != 0) _optimizer_step();
    if (on_batch) on_batch(ep, count, n_batches, true);
    if (count == 0) {
      warn(
          fmt::format("epoch {}: the training loader yielded no batches; nothing was trained", ep));
    }

    // The logged loss is the weight-sum of per-key means from criterion->w; keys missing from w
    // weigh 0 and num_pos is excluded. Example: box mean 0.5 with weight 7.5 plus cls mean 0.2
    // with weight 0.5 gives 3.85.
    double loss_avg = 0.0;
    std::string comp_str;
    for (const auto& [k, sum] : running) {
      // The max with 1 avoids dividing by zero when the epoch had no batches.
      const double mean = sum / static_cast<double>(std::max<std::int64_t>(count, 1));
      if (k != "num_pos") {
        const auto w = criterion->w.find(k);
        loss_avg += mean * (w == criterion->w.end() ? 0.0 : utils::py_float(*w));
      }
      if (!comp_str.empty()) comp_str += ' ';
      comp_str += k + "=" + utils::py_format(mean, ".3f");
    }
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double lr = optimizer->param_groups()[0].options().get_lr();
    _say(fmt::format("epoch {}  loss {}  lr {}  {}s  {}", utils::py_format(ep, "3d"),
                     utils::py_format(loss_avg, ".4f"), utils::py_format(lr, ".2e"),
                     utils::py_format(dt, ".0f"), comp_str));
    if (writer) {
      writer->write_row({std::to_string(ep), std::to_string(opt_step), utils::py_format(lr, ".6g"),
                         utils::py_format(loss_avg, ".5f"), comp_str, utils::py_format(dt, ".1f")});
      writer->flush();
    }

    // Without val_fn, fitness is the negated training loss every epoch. With val_fn it is
    // evaluated on every val_every-th epoch and on the last one, on the EMA model: val_every 5
    // over 12 epochs checks epochs 4, 9 and 11.
    std::optional<double> fitness;
    if (!val_fn) {
      fitness = loss_avg * -1.0;
    } else if ((ep + 1) % val_every == 0 || ep == epochs - 1) {
      // The other processes wait in the broadcast while the main one validates.
      fitness = broadcast_float(is_main() ? val_fn(*ema->ema) : 0.0);
      const double best = *fitness > best_fitness ? *fitness : best_fitness;
      _say(fmt::format("epoch {}  val fitness {}  (best {})", utils::py_format(ep, "3d"),
                       utils::py_format(*fitness, ".4f"), utils::py_format(best, ".4f")));
    }
    bool stop = false;
    if (fitness) {
      if (*fitness > best_fitness) {
        best_fitness = *fitness;
        checks_since_best = 0;
        _save("best.pt");
      } else {
        ++checks_since_best;
      }
      // Early stopping needs val_fn and a positive patience, and counts checks rather than epochs:
      // patience 3 with val_every 5 stops after 15 epochs without improvement.
      stop = val_fn && patience > 0 && checks_since_best >= patience;
    }
    // last.pt is written every epoch, after any best.pt, so it reflects the epoch that just ended.
    _save("last.pt");
    if (stop) {
      _say(fmt::format("early stop at epoch {}: no val improvement in {} checks", ep, patience));
      break;
    }
  }
  if (writer) writer->close();
}

}  // namespace nemrak::engine
