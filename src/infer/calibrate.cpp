#include "nemrak/infer/calibrate.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <ATen/ATen.h>

#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/numeric.hpp"

namespace nemrak::infer {

namespace {

struct Scored {
  double score;
  bool is_tp;
};

double best_threshold(std::vector<Scored> dets, std::int64_t n_gt) {
  std::stable_sort(dets.begin(), dets.end(), [](const Scored& a, const Scored& b) { return utils::falls_before(a.score, b.score); });
  const std::size_t n = dets.size();
  std::vector<double> tp(n), fp(n);
  for (std::size_t i = 0; i < n; ++i) {
    tp[i] = (i ? tp[i - 1] : 0.0) + (dets[i].is_tp ? 1.0 : 0.0);
    fp[i] = (i ? fp[i - 1] : 0.0) + (dets[i].is_tp ? 0.0 : 1.0);
  }
  // Ascending scores, for counting those below a candidate.
  std::vector<double> ascending(n);
  for (std::size_t i = 0; i < n; ++i) ascending[i] = dets[n - 1 - i].score;
  // Candidates from the highest down; the first maximum wins, so equal F1
  // keeps the higher threshold.
  double best_f1 = -1.0, winner = dets.front().score;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = dets[i].score;
    if (i > 0 && !(dets[i - 1].score != t)) continue;  // one candidate per distinct score
    const auto below = std::lower_bound(ascending.begin(), ascending.end(), t) - ascending.begin();
    const std::size_t kept = n - static_cast<std::size_t>(below);
    if (kept == 0) continue;
    const double tps = tp[kept - 1], fps = fp[kept - 1];
    const double precision = tps / std::max(tps + fps, 1e-12);
    const double recall = tps / static_cast<double>(n_gt);
    const double f1 = precision + recall > 0 ? 2 * precision * recall / std::max(precision + recall, 1e-12) : 0.0;
    if (f1 > best_f1) {
      best_f1 = f1;
      winner = t;
    }
  }
  return winner;
}

at::Tensor rows(const at::Tensor& t, const std::vector<std::int64_t>& idx) {
  return t.index_select(0, at::tensor(idx, at::kLong));
}

void check_rows(const at::Tensor& t, std::int64_t n, bool boxes, const char* what) {
  const bool ok = boxes ? (t.dim() == 2 && t.size(0) == n && t.size(1) == 4) : t.numel() == n;
  if (!ok) {
    throw ValueError(std::string(what) + " does not fit " + std::to_string(n) + " rows: got " +
                     utils::shape_tuple(t.sizes().vec()));
  }
}

}  // namespace

std::map<std::string, std::optional<double>> sweep_thresholds(const std::vector<SweepRecord>& records,
                                                              const GtCounts& gt_counts, double floor, double cap) {
  std::map<std::string, std::vector<Scored>> groups;
  for (const SweepRecord& r : records) {
    // A NaN has no place in the score order the sweep walks.
    if (!std::isfinite(r.score)) {
      throw ValueError("sweep_thresholds: score " + utils::repr_float(r.score) + " of class " +
                       utils::repr_str(r.class_name) + " is not finite");
    }
    groups[r.class_name].push_back({r.score, r.is_tp});
  }
  std::map<std::string, std::optional<double>> out;
  for (const auto& [name, n] : gt_counts) out[name] = std::nullopt;
  for (const auto& [name, dets] : groups) {
    const auto it = gt_counts.find(name);
    const std::int64_t n_gt = it == gt_counts.end() ? 0 : it->second;
    out[name] = std::nullopt;
    if (n_gt <= 0) continue;
    out[name] = std::min(std::max(best_threshold(dets, n_gt), floor), cap);
  }
  return out;
}

namespace detail {

void accumulate_records(std::vector<SweepRecord>& records, GtCounts& gt_counts, const std::vector<std::string>& names,
                        const at::Tensor& pb, const at::Tensor& ps, const at::Tensor& pc, const at::Tensor& g_boxes,
                        const at::Tensor& g_cls, const at::Tensor& g_ign, double iou, const GreedyMatch& greedy_match,
                        const BoxIou& box_iou_matrix) {
  const std::int64_t n = pc.numel(), m = g_cls.numel();
  check_rows(pb, n, true, "pb");
  check_rows(ps, n, false, "ps");
  check_rows(g_boxes, m, true, "g_boxes");
  check_rows(g_ign, m, false, "g_ign");
  const at::Tensor pcl = pc.to(at::kCPU, at::kLong).contiguous(), gcl = g_cls.to(at::kCPU, at::kLong).contiguous();
  const at::Tensor ign = g_ign.to(at::kCPU, at::kBool).contiguous();
  const at::Tensor scores = ps.to(at::kCPU, at::kDouble).contiguous();
  const std::int64_t* pcp = pcl.data_ptr<std::int64_t>();
  const std::int64_t* gcp = gcl.data_ptr<std::int64_t>();
  const bool* igp = ign.data_ptr<bool>();

  std::set<std::int64_t> classes(pcp, pcp + n);
  classes.insert(gcp, gcp + m);
  for (const std::int64_t ci : classes) {
    if (ci < 0 || ci >= static_cast<std::int64_t>(names.size())) {
      throw IndexError("class id " + std::to_string(ci) + " is out of range for " + std::to_string(names.size()) +
                       " class names");
    }
    const std::string& name = names[static_cast<std::size_t>(ci)];
    std::vector<std::int64_t> gt_rows, ignored_rows, pred_rows;
    std::int64_t counted = 0;
    for (std::int64_t j = 0; j < m; ++j) {
      if (gcp[j] != ci) continue;
      gt_rows.push_back(j);
      if (igp[j]) {
        ignored_rows.push_back(j);
      } else {
        ++counted;
      }
    }
    gt_counts[name] += counted;
    for (std::int64_t i = 0; i < n; ++i) {
      if (pcp[i] == ci) pred_rows.push_back(i);
    }
    if (pred_rows.empty()) continue;
    const auto k = static_cast<std::int64_t>(pred_rows.size());
    const at::Tensor pbs = rows(pb, pred_rows), pss = rows(ps, pred_rows);
    const at::Tensor match =
        greedy_match(pbs, pss, rows(g_boxes, gt_rows), rows(g_ign, gt_rows), iou).to(at::kCPU, at::kLong).contiguous();
    if (match.numel() != k) {
      throw ValueError("the matcher returned " + std::to_string(match.numel()) + " entries for " + std::to_string(k) +
                       " detections");
    }
    const std::int64_t* mp = match.data_ptr<std::int64_t>();
    std::vector<bool> dropped(static_cast<std::size_t>(k), false);
    if (!ignored_rows.empty()) {
      const at::Tensor best =
          std::get<0>(box_iou_matrix(pbs, rows(g_boxes, ignored_rows)).to(at::kCPU, at::kDouble).max(1)).contiguous();
      if (best.numel() != k) {
        throw ValueError("the IoU matrix has " + std::to_string(best.numel()) + " rows for " + std::to_string(k) +
                         " detections");
      }
      for (std::int64_t i = 0; i < k; ++i) dropped[i] = mp[i] < 0 && best.data_ptr<double>()[i] >= iou;
    }
    for (std::int64_t i = 0; i < k; ++i) {
      if (!dropped[i]) records.push_back({name, scores.data_ptr<double>()[pred_rows[i]], mp[i] >= 0});
    }
  }
}

}  // namespace detail

}  // namespace nemrak::infer
