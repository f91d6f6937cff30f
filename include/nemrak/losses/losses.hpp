#pragma once
// The multi-task training criterion: task-aligned assignment of ground truth to
// anchors, then class, box, mask, refine, keypoint, visibility, polyline and tag
// terms, each masked by the availability flags of the image's source, weighted
// into one total.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>
#include <torch/nn/module.h>
#include <torch/nn/pimpl.h>
#include <nlohmann/json.hpp>

#include "nemrak/data/collate.hpp"
#include "nemrak/infer/decode.hpp"
#include "nemrak/models/heads/refine.hpp"
#include "nemrak/models/raw_outputs.hpp"

namespace nemrak::data {
class Taxonomy;
}

namespace nemrak::losses {

// Numerical floor of the criterion's terms (complete-IoU, keypoints).
inline constexpr double EPS = 1e-9;

// Per-term loss values of one step, in key order; a term is present (defined)
// only when it was computed. `num_pos` (always present, last) is the number of
// foreground anchors as a float32 host scalar.
struct LossStats {
  at::Tensor cls;
  at::Tensor box;
  at::Tensor mask;
  at::Tensor refine;
  at::Tensor kpt;
  at::Tensor vis;
  at::Tensor poly;
  at::Tensor tag;
  at::Tensor num_pos;

  static constexpr std::array<std::string_view, 9> KEYS = {"cls", "box",  "mask", "refine", "kpt",
                                                           "vis", "poly", "tag",  "num_pos"};

  // Visits the present entries in key order as (name, tensor).
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < KEYS.size(); ++i) {
      const at::Tensor& t = *entry(i);
      if (t.defined()) f(KEYS[i], t);
    }
  }

  // The present keys, in order.
  std::vector<std::string> keys() const;
  bool contains(std::string_view name) const;
  // A present entry by name; KeyError naming the key otherwise.
  const at::Tensor& at(std::string_view name) const;
  // The entry slot by name (defined or not); KeyError for a name outside KEYS.
  at::Tensor& slot(std::string_view name);

 private:
  const at::Tensor* entry(std::size_t i) const;
};

// Per-category tables of the label space: (is_polyline bool (C,), keypoint
// sigmas float32 (C, max(num_kpts, 1)), 0.05 where a category declares none).
std::pair<at::Tensor, at::Tensor> build_class_meta(const data::Taxonomy& taxonomy,
                                                   std::int64_t num_kpts);

// Complete-IoU of aligned box pairs (N, 4) x1, y1, x2, y2 → (N,) float32, computed
// in float32; the aspect trade-off weight carries no gradient.
at::Tensor ciou(const at::Tensor& box1, const at::Tensor& box2);

// Mean soft Dice loss over the rows of `logits` and `targets` (N, ...).
at::Tensor dice_loss(const at::Tensor& logits, const at::Tensor& targets, double eps = 1.0);

class MultiTaskCriterionImpl : public torch::nn::Module {
 public:
  using json = nlohmann::ordered_json;

  static constexpr std::int64_t MASK_STRIDE = 2;  // grid stride of prototypes and mask targets
  static constexpr std::int64_t MASK_CAP = 64;    // most mask instances used per batch
  static constexpr double W_BOX_FLOOR = 0.0;      // default of assign_cfg["w_box_floor"]

  // `model_cfg`: the run configuration's model section (`nc` required, KeyError;
  // `box_offset`, `tasks.keypoint`, `tasks.polyline`). `loss_cfg` and `assign_cfg`
  // are merged over the default weight and assigner tables (null: defaults only).
  // `refine`, when given, is the model's own refine head, registered here as the
  // child `refine_head`.
  MultiTaskCriterionImpl(const json& model_cfg, const data::Taxonomy& taxonomy,
                         const json& loss_cfg = nullptr, models::heads::RefineHead refine = nullptr,
                         const json& assign_cfg = nullptr);

  // (weighted total carrying the graph, detached per-term values).
  std::pair<at::Tensor, LossStats> forward(const models::RawOutputs& preds,
                                           const data::Batch& batch);

  // Cached anchor grid per (feature shapes, strides, device).
  infer::AnchorGrid _anchors(const models::FeatShapes& feat_shapes, c10::Device device,
                             const std::vector<std::int64_t>& strides = infer::STRIDES);
  // 0-dim float32 zero that stays connected to `t`'s graph.
  static at::Tensor _zero(const at::Tensor& t);

  // The task terms. fg_b, fg_a, fg_g: image, anchor and matched row of every
  // foreground anchor (int64, row-major order of the foreground mask).
  // (coarse prototype-mask loss, refine loss or undefined when the refine branch is off).
  std::pair<at::Tensor, at::Tensor> _mask_loss(const models::RawOutputs& preds,
                                               const data::Batch& batch, const at::Tensor& fg_b,
                                               const at::Tensor& fg_a, const at::Tensor& fg_g);
  // (keypoint location loss, visibility loss).
  std::pair<at::Tensor, at::Tensor> _kpt_loss(const models::RawOutputs& preds,
                                              const data::Batch& batch, const at::Tensor& points,
                                              const at::Tensor& strides, const at::Tensor& fg_b,
                                              const at::Tensor& fg_a, const at::Tensor& fg_g);
  at::Tensor _pline_loss(const models::RawOutputs& preds, const data::Batch& batch,
                         const at::Tensor& points, const at::Tensor& strides,
                         const at::Tensor& fg_b, const at::Tensor& fg_a, const at::Tensor& fg_g);
  at::Tensor _tag_loss(const models::RawOutputs& preds, const data::Batch& batch);

  json w;                      // loss weights by term name (plus any extra keys given)
  double refine_jitter = 0.0;  // ROI jitter strength of refine training; <= 0 disables it
  json assign_cfg;             // topk, alpha, beta, target_floor, rescue, w_box_floor (+ extras)
  double box_offset = 0.0;     // `offset` of decode_boxes
  models::heads::RefineHead refine_head{nullptr};  // the model's `refine`, or empty
  json nc;                                         // model_cfg["nc"] as given
  std::int64_t num_kpts = 0;                       // K, 0 with the keypoint task off
  std::int64_t n_pline = 0;    // polyline points N, 0 with the polyline task off
  at::Tensor is_polyline_cls;  // buffer, bool (C,)
  at::Tensor kpt_sigmas;       // buffer, float32 (C, max(num_kpts, 1))

 private:
  using AnchorKey = std::tuple<models::FeatShapes, std::vector<std::int64_t>, std::string>;
  std::map<AnchorKey, infer::AnchorGrid> _anchor_cache;
};
TORCH_MODULE(MultiTaskCriterion);

}  // namespace nemrak::losses
