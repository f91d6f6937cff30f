/*
 * Scores multi-label tag predictions. add stores one probability vector and one ground-truth
 * vector per sample, and every vector must match the length of the first one stored. compute
 * thresholds both vectors and counts true positives, false positives and false negatives per tag.
 * From these counts it builds per-tag precision, recall and F1, a micro F1 over the pooled counts,
 * and a macro F1 averaged over tags that had any prediction or any positive.
 */
#include "nemrak/metrics/tags.hpp"

#include <ATen/ATen.h>

#include "nemrak/utils/check.hpp"

namespace nemrak::metrics {

namespace {

// A ground-truth entry counts as present only when strictly above this value, so a label of 1
// counts while 0 and 0.5 do not.
constexpr double GT_PRESENT = 0.5;

std::vector<double> flat(const at::Tensor& t) {
  const at::Tensor c = t.to(at::kCPU, at::kDouble).contiguous();
  return {c.data_ptr<double>(), c.data_ptr<double>() + c.numel()};
}

// Each ratio falls back to 0 when its denominator is 0. For example, tp=2, fp=2, fn=0 gives p=0.5,
// r=1 and f=2·0.5·1/1.5≈0.667.
TagRow prf(std::int64_t t, double tp, double fp, double fn) {
  const double p = tp + fp > 0 ? tp / (tp + fp) : 0.0;
  const double r = tp + fn > 0 ? tp / (tp + fn) : 0.0;
  const double f = p + r > 0 ? 2 * p * r / (p + r) : 0.0;
  return {t, p, r, f};
}

}  // namespace

std::vector<std::pair<std::string, double>> TagScores::items() const {
  return {{"macro_f1", macro_f1}, {"micro_f1", micro_f1}};
}

void TagMetric::add(const at::Tensor& pred_probs, const at::Tensor& gt) {
  std::vector<double> p = flat(pred_probs), g = flat(gt);
  // The first stored sample fixes the tag count, and a mismatch raises before anything is pushed,
  // so probs_ and gts_ always stay the same length.
  const std::size_t t = probs_.empty() ? p.size() : probs_.front().size();
  NEMRAK_CHECK(p.size() == t && g.size() == t, ValueError,
               "tag vectors must all have {} entries: got pred {}, gt {}", t, p.size(), g.size());
  probs_.push_back(std::move(p));
  gts_.push_back(std::move(g));
}

TagScores TagMetric::compute() const {
  TagScores r;
  if (probs_.empty()) return r;
  const std::size_t t_count = probs_.front().size();
  std::vector<double> tp(t_count, 0.0), fp(t_count, 0.0), fn(t_count, 0.0);
  for (std::size_t i = 0; i < probs_.size(); ++i) {
    for (std::size_t t = 0; t < t_count; ++t) {
      const bool pred = probs_[i][t] > THRESH, present = gts_[i][t] > GT_PRESENT;
      tp[t] += pred && present;
      fp[t] += pred && !present;
      fn[t] += !pred && present;
    }
  }
  double sum_tp = 0, sum_fp = 0, sum_fn = 0, f1_sum = 0;
  std::int64_t active = 0;
  for (std::size_t t = 0; t < t_count; ++t) {
    r.per_class.push_back(prf(static_cast<std::int64_t>(t), tp[t], fp[t], fn[t]));
    // A tag with no prediction and no ground truth is left out of the macro average rather than
    // entering it with F1 0.
    if (tp[t] + fp[t] + fn[t] > 0) {
      f1_sum += r.per_class.back().f1;
      ++active;
    }
    sum_tp += tp[t];
    sum_fp += fp[t];
    sum_fn += fn[t];
  }
  // Micro F1 pools the counts of all tags, so frequent tags weigh more than in the macro average.
  r.micro_f1 = prf(0, sum_tp, sum_fp, sum_fn).f1;
  if (active > 0) r.macro_f1 = f1_sum / static_cast<double>(active);
  return r;
}

}  // namespace nemrak::metrics
