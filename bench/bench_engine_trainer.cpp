// One training epoch of a small model at input side 320 on the CPU, on the
// first 16 generated benchmark images (1280 x 720, 20 shapes each; even images from a
// source that labels boxes and polygons, odd ones from a boxes-only source),
// micro-batches of 8, augmentation on.
//
//   BM_BareSteps      baseline: the same collated batches already in memory,
//                     forward + a plain sum of the outputs + backward + AdamW
//                     step; no data path, no criterion, no clipping or EMA.
//   BM_Epoch/workers  Trainer::fit for one epoch with 0 or 2 loader workers.
//                     Counters: images/s, `x_bare` = epoch time / baseline
//                     time for the same images (measured in the same run).
//   BM_Phases/workers the loop's phases timed one by one (ms per image):
//                     waiting for data, forward, criterion, backward, step.
// Intra-op threads: libtorch's default (OMP_NUM_THREADS).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include "bench_common.hpp"
#include "nemrak/data/collate.hpp"
#include "nemrak/data/dataset.hpp"
#include "nemrak/engine/trainer.hpp"
#include "nemrak/losses/losses.hpp"
#include "nemrak/utils/normalize.hpp"
#include "nemrak/utils/npy.hpp"
#include "nemrak/utils/seed.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace nemrak;

constexpr int SIDE = 320;
constexpr std::int64_t MICRO_BATCH = 8;
constexpr std::int64_t IMAGES = 16;  // an epoch of two micro-batches keeps a run short

// The same JSON goes to model_options and to the criterion, so the model and the losses agree on
// nc and the mask settings. nc comes from the label count after read_inputs has extended it.
json model_cfg(std::int64_t nc) {
  return {{"nc", nc},
          {"width_mult", 0.25},
          {"neck", {{"width", 64}, {"c2_ch", 48}}},
          {"tasks", {{"mask", {{"n_protos", 16}, {"roi", 28}, {"refine_width", 32}}}}}};
}

// labels is the manifest's label list, extended to cover every class id in the data; entries holds
// one per image used.
struct Inputs {
  json labels;
  std::vector<data::MTDataset::Entry> entries;
};

// The generated images with their drawn shapes; empty with the benchmark marked skipped.
std::optional<Inputs> read_inputs(benchmark::State& state) {
  // When the manifest cannot be read, read_manifest has already marked the benchmark, and the
  // caller just returns.
  const auto manifest = bench::read_manifest(state, "images");
  if (!manifest) return std::nullopt;
  const std::string dir = bench::data_dir() + "/images";
  const auto boxes = utils::read_npy(dir + "/boxes.npy");
  const auto classes = utils::read_npy(dir + "/classes.npy");
  const auto polygons = utils::read_npy(dir + "/polygons.npy");
  // The image count is capped at IMAGES. A file of 64 images yields 16; a file of 10 yields 10.
  const std::int64_t n = std::min<std::int64_t>(boxes.shape[0], IMAGES);
  // The indexing below reads boxes as (images, shapes, 4) and polygons as (images, shapes, pts,
  // 2).
  const std::int64_t shapes = boxes.shape[1], pts = polygons.shape[2];
  Inputs in{(*manifest)["labels"], {}};
  // The drawn shapes' class ids may run past the label list: name the extra ones.
  const std::int32_t* cls = classes.as<std::int32_t>();
  // top is the largest class id over every image in the file, not only the first n. For example, 5
  // labels and top 7 append class_5, class_6 and class_7, giving 8 labels.
  const std::int32_t top = *std::max_element(cls, cls + classes.size());
  while (static_cast<std::int64_t>(in.labels.size()) <= top) {
    in.labels.push_back("class_" + std::to_string(in.labels.size()));
  }
  for (std::int64_t i = 0; i < n; ++i) {
    data::ImageRecord rec;
    char name[32];
    std::snprintf(name, sizeof name, "/img_%03d.png", static_cast<int>(i));
    rec.image_path = dir + name;
    rec.width = 1280;
    rec.height = 720;
    rec.image_id = "bench/" + std::to_string(i);
    for (std::int64_t j = 0; j < shapes; ++j) {
      // Flat offset of image i, shape j: (i * shapes + j) * 4 floats. With shapes 20, i = 1 and j
      // = 2 start at float 88.
      const float* b = boxes.as<float>() + (i * shapes + j) * 4;
      data::Instance inst;
      inst.category_id = classes.as<std::int32_t>()[i * shapes + j];
      inst.box = data::Box{b[0], b[1], b[2], b[3]};
      data::Points ring;
      for (std::int64_t k = 0; k < pts; ++k) {
        // Each vertex is two floats, so vertex k of shape j of image i starts at ((i * shapes + j)
        // * pts + k) * 2.
        const float* p = polygons.as<float>() + ((i * shapes + j) * pts + k) * 2;
        ring.push_back({p[0], p[1]});
      }
      inst.polygon = {ring};
      rec.instances.push_back(inst);
    }
    // Odd images still carry their polygons in the record, but their entry declares only rect as
    // provided.
    const bool poly = i % 2 == 0;
    in.entries.push_back(
        {rec, poly ? data::Provides{.rect = true, .polygon = true} : data::Provides{.rect = true}});
  }
  return in;
}

// One category per label, in label order, so the position of a name in the list lines up with the
// class ids used above.
data::Taxonomy taxonomy_of(const json& labels) {
  json cats = json::array();
  for (const auto& l : labels) cats.push_back({{"name", l}});
  return data::Taxonomy(json{{"categories", cats}});
}

// Each call builds a new dataset and loader with shuffling and augmentation on. The worker count
// comes from the benchmark argument.
auto make_loader(const Inputs& in, std::int64_t workers) {
  data::MTDataset ds(in.entries, taxonomy_of(in.labels),
                     {.augment = true, .scale_translate = {.size = SIDE}});
  return engine::build_dataloader(std::move(ds), MICRO_BATCH, workers, data::collate,
                                  {.shuffle = true, .device = std::string("cpu")});
}

struct Setup {
  std::shared_ptr<models::MultiTaskModelImpl> model;
  std::unique_ptr<engine::Trainer> trainer;
};

// The criterion receives model->refine, so the losses use the model's own refine head. AMP is off,
// so the whole step runs in full precision.
Setup make_trainer(const Inputs& in, const fs::path& run_dir) {
  const json mcfg = model_cfg(static_cast<std::int64_t>(in.labels.size()));
  auto model = std::make_shared<models::MultiTaskModelImpl>(models::model_options(mcfg, 0));
  losses::MultiTaskCriterion criterion(mcfg, taxonomy_of(in.labels), nullptr, model->refine);
  const json train = {{"lr0", 0.001}, {"weight_decay", 0.0005}, {"amp", "off"}};
  auto t =
      std::make_unique<engine::Trainer>(model, criterion, train, run_dir, json{{"train", train}},
                                        engine::TrainerOptions{.device = c10::Device("cpu")});
  return {model, std::move(t)};
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Baseline seconds for one pass over `batches`: forward, sum, backward, step.
double bare_pass(models::MultiTaskModelImpl& model, torch::optim::AdamW& opt,
                 const std::vector<data::Batch>& batches) {
  // zero_grad(true) drops the gradients rather than zeroing them, matching the bare step used
  // throughout.
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& b : batches) {
    model.zero_grad(true);
    const auto out = model.forward(utils::normalize(b.img));
    at::Tensor total = at::zeros({});
    out.for_each_tensor([&](std::string_view, const at::Tensor& t) {
      // A plain mean of every defined output: the value has no meaning; it only gives backward a
      // path through all outputs.
      if (t.defined()) total = total + t.to(at::kFloat).mean();
    });
    total.backward();
    opt.step();
  }
  return seconds_since(t0);
}

// Batches are collected once with no workers, so the baseline pays nothing for loading or
// augmentation.
std::vector<data::Batch> collated(const Inputs& in) {
  auto loader = make_loader(in, 0);
  std::vector<data::Batch> out;
  for (const auto& b : loader) out.push_back(b);
  return out;
}

void BM_BareSteps(benchmark::State& state) {
  const auto in = read_inputs(state);
  if (!in) return;
  utils::seed_everything(0);
  const auto batches = collated(*in);
  auto setup = make_trainer(*in, fs::temp_directory_path() / "nemrak-bench-trainer");
  setup.model->train();
  // An untimed warm-up pass outside the benchmark loop.
  bare_pass(*setup.model, *setup.trainer->optimizer, batches);
  for (auto _ : state) bare_pass(*setup.model, *setup.trainer->optimizer, batches);
  // Images are counted as iterations × 8 × batch count, which treats every batch as full. For
  // example, 2 iterations over 2 batches give 32 images.
  state.SetItemsProcessed(state.iterations() * MICRO_BATCH * std::int64_t(batches.size()));
}

void BM_Epoch(benchmark::State& state) {
  const auto in = read_inputs(state);
  if (!in) return;
  utils::seed_everything(0);
  const auto run_dir = fs::temp_directory_path() / "nemrak-bench-trainer";
  // The run directory is cleared, so the Trainer writes into an empty one on each BM_Epoch run.
  fs::remove_all(run_dir);
  auto setup = make_trainer(*in, run_dir);
  auto loader = make_loader(*in, state.range(0));
  const auto batches = collated(*in);
  std::int64_t epochs = 0;
  // Each fit call gets the next epoch number: 1 for the warm-up, then 2, 3 and so on.
  setup.trainer->fit(loader, ++epochs);  // warm-up: kernels, workers
  double fit_s = 0.0, bare_s = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    setup.trainer->fit(loader, ++epochs);
    fit_s += seconds_since(t0);
    // The bare pass runs with timing paused, so it adds to bare_s only, not to the reported epoch
    // time. It shares the Trainer's model and optimizer, so both measurements see the same
    // weights.
    state.PauseTiming();
    setup.model->train();
    bare_s += bare_pass(*setup.model, *setup.trainer->optimizer, batches);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * MICRO_BATCH * std::int64_t(loader.size()));
  // The ratio of summed epoch time to summed baseline time. For example, 3.0 s of fit against 1.5
  // s of bare passes gives 2.0.
  state.counters["x_bare"] = fit_s / bare_s;
}

void BM_Phases(benchmark::State& state) {
  const auto in = read_inputs(state);
  if (!in) return;
  utils::seed_everything(0);
  auto setup = make_trainer(*in, fs::temp_directory_path() / "nemrak-bench-trainer");
  engine::Trainer& t = *setup.trainer;
  // The learning-rate function returns 1.0 for every step index.
  t.lr_fn = [](std::int64_t) { return 1.0; };
  auto loader = make_loader(*in, state.range(0));
  double data_s = 0, forward_s = 0, criterion_s = 0, backward_s = 0, step_s = 0;
  std::int64_t images = 0;
  // lap always resets the clock but adds to its accumulator only when timed, so the untimed
  // warm-up epoch leaves every total at zero.
  const auto epoch = [&](bool timed) {
    t.model->train();
    auto clock = std::chrono::steady_clock::now();
    const auto lap = [&](double& acc) {
      const auto now = std::chrono::steady_clock::now();
      if (timed) acc += std::chrono::duration<double>(now - clock).count();
      clock = now;
    };
    for (const auto& host : loader) {
      // The time since the previous step finished, spent waiting for the loader to hand over the
      // next batch.
      lap(data_s);
      // The copy to the device is counted in forward_s, together with normalisation and the model
      // call.
      const data::Batch batch = host.to(t.device);
      const auto preds = t.model->forward(utils::normalize(batch.img));
      lap(forward_s);
      auto [loss, stats] = t.criterion->forward(preds, batch);
      lap(criterion_s);
      t.scaler->scale(loss).backward();
      lap(backward_s);
      // The Trainer's own optimiser step, whatever it performs, timed as step_s.
      t._optimizer_step();
      lap(step_s);
      // Images are counted only in timed epochs, so per-image figures exclude the warm-up.
      if (timed) images += batch.img.size(0);
    }
  };
  epoch(false);
  for (auto _ : state) epoch(true);
  // Converts summed seconds into milliseconds per image. With 32 images per is 31.25, so 0.64 s of
  // waiting becomes 20 ms. The floor of 1 avoids dividing by zero when no image was timed.
  const double per = 1e3 / static_cast<double>(std::max<std::int64_t>(images, 1));
  state.counters["data_ms"] = data_s * per;
  state.counters["forward_ms"] = forward_s * per;
  state.counters["criterion_ms"] = criterion_s * per;
  state.counters["backward_ms"] = backward_s * per;
  state.counters["step_ms"] = step_s * per;
}

}  // namespace

// A fixed count of two iterations per benchmark keeps runs short and comparable.
BENCHMARK(BM_BareSteps)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Epoch)
    ->ArgName("workers")
    ->Arg(0)
    ->Arg(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_Phases)
    ->ArgName("workers")
    ->Arg(0)
    ->Arg(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(2);

BENCHMARK_MAIN();
