#pragma once
// MultiTaskModel: backbone, neck, detection head, prototype and tag heads wired
// into one network that returns RawOutputs. It keeps the refine head as its
// child `refine` but never runs it: the loss and post-processing do.
#include <cstdint>
#include <string>
#include <vector>

#include <torch/nn/cloneable.h>
#include <torch/nn/pimpl.h>
#include <nlohmann/json_fwd.hpp>

#include "nemrak/models/backbone.hpp"
#include "nemrak/models/heads/classify.hpp"
#include "nemrak/models/heads/detect.hpp"
#include "nemrak/models/heads/refine.hpp"
#include "nemrak/models/heads/segment.hpp"
#include "nemrak/models/neck.hpp"
#include "nemrak/models/raw_outputs.hpp"

namespace nemrak::models {

// What the trainer, the EMA and the predictor need of a model beyond
// torch::nn::Module; small fakes implement it in tests.
class MultiTaskNet : public virtual torch::nn::Module {
 public:
  // `img`: normalised images (B, 3, S, S).
  virtual RawOutputs forward(const at::Tensor& img) = 0;

  // The refine head, registered as the child "refine" by models that have one;
  // empty otherwise. The forward pass never runs it: the loss and
  // post-processing do.
  heads::RefineHead refine{nullptr};
  // Names (relative to this model) of parameters and buffers that the
  // data-parallel wrapper leaves out of its work, its gradient reducer above all.
  std::vector<std::string> _ddp_params_and_buffers_to_ignore;
};

struct ModelOptions {
  std::int64_t nc = 1;      // classes
  std::int64_t n_tags = 0;  // image tags; 0 builds no tag head
  double width_mult = 1.0;  // backbone channel multiplier
  std::int64_t neck_width = 128;
  std::int64_t c2_ch = 96;
  bool with_p2 = false;        // extra stride-4 detection level
  bool mask = true;            // prototypes, coefficients, f2 and the refine head
  std::int64_t n_protos = 32;  // 0 turns the mask task off
  std::int64_t refine_roi = 64;
  std::int64_t refine_width = 64;
  std::int64_t num_kpts = 0;  // 0: no keypoint output
  std::int64_t n_pline = 0;   // 0: no polyline output
  double tag_dropout = 0.1;
};

// Options from the run configuration's `model` section: `nc` (required,
// KeyError), `width_mult`, `neck` {`width`, `c2_ch`, `with_p2`}, `tasks`
// {`mask` {`enabled` (default true), `n_protos`, `roi`, `refine_width`},
// `keypoint` {`enabled`, `num_kpts`}, `polyline` {`enabled`, `n_points` (16)},
// `tag` {`enabled` (default true), `dropout`}}; `n_tags` from the label space.
ModelOptions model_options(const nlohmann::ordered_json& model_cfg, std::int64_t n_tags);

class MultiTaskModelImpl : public torch::nn::Cloneable<MultiTaskModelImpl>, public MultiTaskNet {
 public:
  explicit MultiTaskModelImpl(const ModelOptions& options);

  void reset() override;
  RawOutputs forward(const at::Tensor& img) override;
  // Per-level strides of the detection levels (4 first with p2).
  std::vector<std::int64_t> strides() const;

  ModelOptions options;
  HRBackbone backbone{nullptr};
  HRNeckLite neck{nullptr};
  heads::DetectHead detect{nullptr};
  heads::ProtoNet proto{nullptr};  // with the mask task
  heads::TagHead tag{nullptr};     // with at least one tag
  // `refine` (MultiTaskNet) is registered with the mask task.
};
TORCH_MODULE(MultiTaskModel);

}  // namespace nemrak::models
