#pragma once
// RawOutputs: the model's raw outputs as the criterion and post-processing read
// them. Row a of every per-anchor tensor belongs to anchor a of make_anchors.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

#include "nemrak/utils/errors.hpp"

namespace nemrak::models {

// Per-level grid sizes (H, W), in level order.
using FeatShape = std::array<std::int64_t, 2>;
using FeatShapes = std::vector<FeatShape>;

struct RawOutputs {
  FeatShapes feat_shapes;
  std::optional<std::vector<std::int64_t>> strides;  // per level; readers fall back to STRIDES
  at::Tensor cls_raw;                                // (B, A, nc) class logits
  at::Tensor box_raw;     // (B, A, 4) raw box regression for decode_boxes
  at::Tensor coef;        // (B, A, M) mask coefficients         [mask head]
  at::Tensor protos;      // (B, M, S/2, S/2) prototypes          [mask head]
  at::Tensor f2;          // (B, C, S/2, S/2) neck mask feature   [mask head]
  at::Tensor kpt_raw;     // (B, A, K*3) dx, dy (stride units), visibility logit  [keypoints]
  at::Tensor pline_raw;   // (B, A, N*2) raw polyline regression for decode_points [polylines]
  at::Tensor tag_logits;  // (B, T) image-tag logits              [tag head]
  // An absent head leaves its tensor undefined.

  // The tensor entries in key order, present or not.
  template <class F>
  void for_each_tensor(F&& f) const {
    f("cls_raw", cls_raw);
    f("box_raw", box_raw);
    f("coef", coef);
    f("protos", protos);
    f("f2", f2);
    f("kpt_raw", kpt_raw);
    f("pline_raw", pline_raw);
    f("tag_logits", tag_logits);
  }

  // The keys present, in order.
  std::vector<std::string> keys() const {
    std::vector<std::string> out{"feat_shapes"};
    if (strides) out.emplace_back("strides");
    for_each_tensor([&](std::string_view name, const at::Tensor& t) {
      if (t.defined()) out.emplace_back(name);
    });
    return out;
  }

  bool contains(std::string_view key) const {
    if (key == "feat_shapes") return true;
    if (key == "strides") return strides.has_value();
    bool found = false;
    for_each_tensor([&](std::string_view name, const at::Tensor& t) {
      if (name == key) found = t.defined();
    });
    return found;
  }

  // A present tensor entry by name; KeyError naming the key otherwise.
  const at::Tensor& at(std::string_view key) const {
    const at::Tensor* hit = nullptr;
    for_each_tensor([&](std::string_view name, const at::Tensor& t) {
      if (name == key && t.defined()) hit = &t;
    });
    if (hit == nullptr) throw KeyError(std::string(key));
    return *hit;
  }
};

}  // namespace nemrak::models
