#pragma once
// Tensor builders and a one-image detection set shared by the metric tests.
#include <cstdint>
#include <vector>

#include <ATen/ATen.h>

namespace nemrak::test {

// float64 values, viewed as `shape` when one is given.
inline at::Tensor f64(const std::vector<double>& v, const std::vector<std::int64_t>& shape = {}) {
  const at::Tensor t = at::tensor(v, at::kDouble);
  return shape.empty() ? t : t.view(shape);
}
inline at::Tensor i64(const std::vector<std::int64_t>& v) { return at::tensor(v, at::kLong); }
inline at::Tensor flags(const std::vector<std::uint8_t>& v) {
  return at::tensor(v, at::kByte).to(at::kBool);
}

// Boxes (n, 4) float64 from their coordinates, four a box.
inline at::Tensor boxes(const std::vector<double>& v) {
  return f64(v, {static_cast<std::int64_t>(v.size() / 4), 4});
}

// One image's predictions and ground truth, boxes as four coordinates each.
struct DetImage {
  std::vector<double> pred_boxes, scores;
  std::vector<std::int64_t> pred_cls;
  std::vector<double> gt_boxes;
  std::vector<std::int64_t> gt_cls;
  std::vector<std::uint8_t> gt_ignore;
};

}  // namespace nemrak::test
