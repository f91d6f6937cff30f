#pragma once
// Collation of per-image training targets into one padded batch.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include "nemrak/data/letterbox.hpp"

namespace nemrak::data {

// One image's targets in letterboxed-input pixels. Row entries share their
// first dimension N (0 allowed, trailing dimensions kept).
struct DatasetItem {
  at::Tensor img;          // (3, S_in, S_in) uint8 RGB
  at::Tensor gt_boxes;     // (N, 4) float32 x1 y1 x2 y2
  at::Tensor gt_cls;       // (N) int64
  at::Tensor gt_ignore;    // (N) bool
  at::Tensor gt_kpts;      // (N, K, 3) float32
  at::Tensor kpt_valid;    // (N) bool
  at::Tensor gt_masks;     // (N, S, S) uint8, S = S_in / 2
  at::Tensor mask_valid;   // (N) bool
  at::Tensor gt_plines;    // (N, P, 2) float32
  at::Tensor pline_valid;  // (N) bool
  at::Tensor gt_tags;      // (C_tag) float32 multi-hot
  bool has_rect = false;
  bool has_polygon = false;
  bool has_keypoint = false;
  bool has_polyline = false;
  bool has_tags = false;
  Meta meta;
};

// The padded batch: 18 entries in this order. Rows beyond an image's own
// instances are padding (gt_valid false, gt_cls -1, everything else 0).
struct Batch {
  at::Tensor img;
  at::Tensor gt_boxes;
  at::Tensor gt_cls;
  at::Tensor gt_valid;
  at::Tensor gt_ignore;
  at::Tensor gt_kpts;
  at::Tensor kpt_valid;
  at::Tensor gt_masks;
  at::Tensor mask_valid;
  at::Tensor gt_plines;
  at::Tensor pline_valid;
  at::Tensor gt_tags;
  at::Tensor has_rect;
  at::Tensor has_polygon;
  at::Tensor has_keypoint;
  at::Tensor has_polyline;
  at::Tensor has_tags;
  std::vector<Meta> metas;

  static constexpr std::array<std::string_view, 18> KEYS = {
      "img",       "gt_boxes",    "gt_cls",       "gt_valid",     "gt_ignore",   "gt_kpts",
      "kpt_valid", "gt_masks",    "mask_valid",   "gt_plines",    "pline_valid", "gt_tags",
      "has_rect",  "has_polygon", "has_keypoint", "has_polyline", "has_tags",    "metas"};

  // Visits the 17 tensor entries in order as (name, tensor).
  template <class F>
  void for_each_tensor(F&& f) {
    for (std::size_t i = 0; i + 1 < KEYS.size(); ++i) f(KEYS[i], *slot(i));
  }
  template <class F>
  void for_each_tensor(F&& f) const {
    for (std::size_t i = 0; i + 1 < KEYS.size(); ++i)
      f(KEYS[i], *const_cast<Batch*>(this)->slot(i));
  }

  // A tensor entry by name; KeyError naming the key when there is none
  // ("metas" is a list, read it as a field).
  const at::Tensor& at(std::string_view name) const;

  // Every tensor moved to `device`; metas passed through.
  Batch to(const at::Device& device, bool non_blocking = false) const;

 private:
  at::Tensor* slot(std::size_t i);
};

// Builds one Batch from the items of one batch (at least one item).
Batch collate(const std::vector<DatasetItem>& items);

namespace detail {
// Counts one truncated image and warns on the 1st and every 100th of the process
// (the dataset cuts the rows, so it counts them here).
void warn_truncation(std::int64_t n_all);
}  // namespace detail

}  // namespace nemrak::data
