#pragma once
// Image-tag scores: per-tag precision, recall and F1, macro F1 over the tags
// that occur, micro F1 over all counts.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

namespace nemrak::metrics {

struct TagRow {
  std::int64_t index;
  double precision, recall, f1;
};

struct TagScores {
  double macro_f1 = 0.0;          // "macro_f1"
  double micro_f1 = 0.0;          // "micro_f1"
  std::vector<TagRow> per_class;  // "per_class": one row per tag, in tag order

  // The two scalar keys in order.
  std::vector<std::pair<std::string, double>> items() const;
};

class TagMetric {
 public:
  // A predicted tag is positive above this probability; a ground-truth value
  // is present above 0.5, a rule of its own.
  static constexpr double THRESH = 0.5;

  // One image: T probabilities and T multi-hot ground-truth values (any shape
  // of T elements). T must be the same in every call.
  void add(const at::Tensor& pred_probs, const at::Tensor& gt);

  TagScores compute() const;

 private:
  std::vector<std::vector<double>> probs_, gts_;
};

}  // namespace nemrak::metrics
