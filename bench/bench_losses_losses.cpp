// Multi-task criterion, forward + backward, at training size: B = 8 images of a
// 640 input (A = 8,400 anchors at strides 8, 16, 32), 20 objects per image, every
// task on (11 classes, 32 prototypes with f2 of 96 channels and the default
// refine head, 17 keypoints, 16-point polylines, 5 tags). Outputs and targets are
// synthetic and seeded, so the figures repeat from run to run.
//
// Baseline, measured in the same run on the same inputs: the bare library work
// the criterion cannot avoid: the assigner call, the refine head forward and
// backward on the same instances, and one dense binary cross-entropy pass over
// (B, A, C) with its backward. Target: criterion / baseline <= 1.5, i.e. the
// decoding, gathers, crops and the remaining terms cost at most half again.
//
// Counters: ms (criterion), assign_ms and refine_ms (their parts, timed alone)
// with assign_share and refine_share of the criterion's time, baseline_ms, ratio,
// and peak_MB: the most CPU memory the step held on top of its inputs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <ATen/ATen.h>
#include <benchmark/benchmark.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/impl/alloc_cpu.h>
#include <torch/torch.h>

#include "nemrak/data/taxonomy.hpp"
#include "nemrak/losses/assigner.hpp"
#include "nemrak/losses/losses.hpp"
#include "nemrak/utils/tv_ops.hpp"

namespace {

using nemrak::losses::MultiTaskCriterion;
using nemrak::models::RawOutputs;
using json = nlohmann::ordered_json;

constexpr std::int64_t B = 8, SIDE = 640, N_OBJ = 20, NC = 11, K = 17, NP = 16, T = 5, M = 32,
                       C2 = 96;

// Counts the bytes that tensors hold; the memory itself comes from c10's CPU
// allocation functions. The context of every block is its own address, as
// raw_allocate requires.
class TrackingAllocator final : public c10::Allocator {
 public:
  c10::DataPtr allocate(std::size_t n) const override {
    void* p = c10::alloc_cpu(n);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      sizes_[p] = n;
      current_ += static_cast<std::int64_t>(n);
      peak_ = std::max(peak_, current_);
    }
    return {p, p, &release, c10::Device(c10::DeviceType::CPU)};
  }
  c10::DeleterFnPtr raw_deleter() const override { return &release; }

  void reset_peak() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    peak_ = current_;
  }
  std::int64_t current() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }
  std::int64_t peak() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }

 private:
  static void release(void* p) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto it = sizes_.find(p);
      if (it != sizes_.end()) {
        current_ -= static_cast<std::int64_t>(it->second);
        sizes_.erase(it);
      }
    }
    c10::free_cpu(p);
  }

  static inline std::mutex mutex_;
  static inline std::unordered_map<void*, std::size_t> sizes_;
  static inline std::int64_t current_ = 0, peak_ = 0;
};

TrackingAllocator& tracker() {
  static TrackingAllocator* t = [] {
    auto* a = new TrackingAllocator();
    c10::SetCPUAllocator(a, /*priority=*/100);
    return a;
  }();
  return *t;
}

nemrak::data::Taxonomy taxonomy() {
  json cats = json::array();
  for (int c = 0; c < NC; ++c) {
    json e = {{"name", "c" + std::to_string(c)}};
    if (c == NC - 1) e["is_polyline"] = true;
    if (c == 3) {
      json names = json::array();
      for (int k = 0; k < K; ++k) names.push_back("k" + std::to_string(k));
      e["keypoints"] = names;
    }
    cats.push_back(e);
  }
  json tags = json::array();
  for (int t = 0; t < T; ++t) tags.push_back({{"name", "t" + std::to_string(t)}});
  return nemrak::data::Taxonomy(json{{"categories", cats}, {"tags", tags}});
}

struct Inputs {
  RawOutputs preds;
  nemrak::data::Batch batch;
};

// Objects of log-uniform sides from 16 to 320 pixels; every image from a source
// of every kind, every row with a mask, keypoints and a polyline.
Inputs make_inputs() {
  at::manual_seed(0);
  Inputs in;
  RawOutputs& p = in.preds;
  p.feat_shapes = {{80, 80}, {40, 40}, {20, 20}};
  p.strides = std::vector<std::int64_t>{8, 16, 32};
  const std::int64_t A = 8400;
  p.cls_raw = (at::randn({B, A, NC}) - 3).requires_grad_();
  p.box_raw = at::randn({B, A, 4}).requires_grad_();
  p.coef = at::randn({B, A, M}).requires_grad_();
  p.protos = at::randn({B, M, SIDE / 2, SIDE / 2}).requires_grad_();
  p.f2 = at::randn({B, C2, SIDE / 2, SIDE / 2}).requires_grad_();
  p.kpt_raw = at::randn({B, A, 3 * K}).requires_grad_();
  p.pline_raw = at::randn({B, A, 2 * NP}).requires_grad_();
  p.tag_logits = at::randn({B, T}).requires_grad_();

  auto& b = in.batch;
  const at::Tensor side = at::exp(at::rand({B, N_OBJ, 2}) * std::log(20.0)) * 16;
  const at::Tensor centre = at::rand({B, N_OBJ, 2}) * SIDE;
  b.gt_boxes = at::cat({centre - side / 2, centre + side / 2}, 2).clamp(0, SIDE);
  b.gt_cls = at::randint(NC, {B, N_OBJ}, at::kLong);
  b.gt_valid = at::ones({B, N_OBJ}, at::kBool);
  b.gt_ignore = at::rand({B, N_OBJ}) < 0.05;
  const at::Tensor lo = b.gt_boxes.slice(2, 0, 2).unsqueeze(2);
  const at::Tensor hi = b.gt_boxes.slice(2, 2, 4).unsqueeze(2);
  b.gt_kpts = at::cat({lo + (hi - lo) * at::rand({B, N_OBJ, K, 2}),
                       at::randint(3, {B, N_OBJ, K, 1}).to(at::kFloat)},
                      3);
  b.kpt_valid = b.gt_cls == 3;
  b.gt_masks = (at::rand({B, N_OBJ, SIDE / 2, SIDE / 2}) < 0.3).to(at::kByte);
  b.mask_valid = at::ones({B, N_OBJ}, at::kBool);
  b.gt_plines = lo + (hi - lo) * at::rand({B, N_OBJ, NP, 2});
  b.pline_valid = b.gt_cls == NC - 1;
  b.gt_tags = (at::rand({B, T}) < 0.3).to(at::kFloat);
  for (at::Tensor* f :
       {&b.has_rect, &b.has_polygon, &b.has_keypoint, &b.has_polyline, &b.has_tags}) {
    *f = at::ones({B}, at::kBool);
  }
  return in;
}

const json MODEL_CFG = {{"nc", NC},
                        {"tasks",
                         {{"keypoint", {{"enabled", true}, {"num_kpts", K}}},
                          {"polyline", {{"enabled", true}, {"n_points", NP}}}}}};

void clear_grads(const RawOutputs& p, torch::nn::Module& m) {
  p.for_each_tensor([](std::string_view, const at::Tensor& t) {
    if (t.defined()) const_cast<at::Tensor&>(t).mutable_grad() = at::Tensor();
  });
  m.zero_grad(true);
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_CriterionStep(benchmark::State& state) {
  at::set_num_threads(static_cast<int>(state.range(0)));
  tracker();
  const Inputs in = make_inputs();
  nemrak::models::heads::RefineHead head(C2);
  MultiTaskCriterion crit(MODEL_CFG, taxonomy(), nullptr, head);
  crit->train();

  // The instances the refine branch sees: MASK_CAP of them, boxes in pixels.
  const std::int64_t n_inst = crit->MASK_CAP;
  const at::Tensor inst_b = at::arange(n_inst) % B;
  const at::Tensor inst_g = at::arange(n_inst).div(B, "floor") % N_OBJ;
  const at::Tensor inst_boxes = in.batch.gt_boxes.index({inst_b, inst_g});
  const at::Tensor coarse = at::randn({n_inst, SIDE / 2, SIDE / 2}).requires_grad_();
  const at::Tensor targets = in.batch.gt_masks.index({inst_b, inst_g}).to(at::kFloat);

  double total_ms = 0, assign_ms = 0, refine_ms = 0, base_ms = 0;
  std::int64_t peak = 0;
  for (auto _ : state) {
    clear_grads(in.preds, *crit);
    const std::int64_t before = tracker().current();
    tracker().reset_peak();
    auto t0 = std::chrono::steady_clock::now();
    const auto [loss, stats] = crit(in.preds, in.batch);
    loss.backward();
    const double step = ms_since(t0);
    state.SetIterationTime(step / 1000.0);
    total_ms += step;
    peak = std::max(peak, tracker().peak() - before);

    // The parts and the bare baseline, on the same inputs.
    const auto grid = crit->_anchors(in.preds.feat_shapes, at::kCPU, *in.preds.strides);
    t0 = std::chrono::steady_clock::now();
    nemrak::losses::AssignOptions opts;
    opts.strides = grid.strides;
    const at::Tensor boxes = at::rand({B, 8400, 4}) * SIDE;
    const auto res = nemrak::losses::assign(in.preds.cls_raw.detach().sigmoid(), boxes, grid.points,
                                            in.batch.gt_boxes, in.batch.gt_cls, in.batch.gt_valid,
                                            in.batch.gt_ignore, opts);
    const double a_ms = ms_since(t0);

    t0 = std::chrono::steady_clock::now();
    const at::Tensor sane =
        nemrak::models::heads::RefineHeadImpl::sanitize(inst_boxes, {SIDE / 2, SIDE / 2}, 2.0);
    const at::Tensor refined = head->forward(in.preds.f2, coarse, sane, inst_b, 2.0);
    nemrak::utils::RoiAlignOptions ro;
    ro.aligned = true;
    const at::Tensor rois = at::cat({at::arange(n_inst, at::kFloat).unsqueeze(1), sane / 2.0}, 1);
    const std::int64_t roi = head->options.roi;
    const at::Tensor gt_roi =
        nemrak::utils::roi_align(targets.unsqueeze(1), rois, {roi, roi}, ro).select(1, 0);
    (at::binary_cross_entropy_with_logits(refined, gt_roi) +
     nemrak::losses::dice_loss(refined, gt_roi))
        .backward();
    const double r_ms = ms_since(t0);

    t0 = std::chrono::steady_clock::now();
    at::binary_cross_entropy_with_logits(in.preds.cls_raw, res.target_scores).backward();
    const double bce_ms = ms_since(t0);

    assign_ms += a_ms;
    refine_ms += r_ms;
    base_ms += a_ms + r_ms + bce_ms;
    benchmark::DoNotOptimize(stats.cls.data_ptr());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ms"] = total_ms / n;
  state.counters["assign_ms"] = assign_ms / n;
  state.counters["refine_ms"] = refine_ms / n;
  state.counters["assign_share"] = assign_ms / total_ms;
  state.counters["refine_share"] = refine_ms / total_ms;
  state.counters["baseline_ms"] = base_ms / n;
  state.counters["ratio"] = total_ms / base_ms;
  state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_CriterionStep)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
