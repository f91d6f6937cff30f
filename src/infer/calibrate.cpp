/*
 * Tunes a per-class confidence threshold for a trained checkpoint and stores the thresholds back
 * into it. calibrate runs the checkpoint's predictor over one labelled split at SWEEP_CONF. For
 * each image, accumulate_records matches predictions to ground truth per class and keeps one score
 * and true-positive record per prediction. sweep_thresholds then picks, for each class, the score
 * with the best F1, clamped to floor and cap. table_lines formats the before and after table, and
 * write_class_conf replaces config['infer']['class_conf'] in the checkpoint, but only if the
 * file's size and modification time still match those seen at load.
 */
#include "nemrak/infer/calibrate.hpp"

#include "calibrate_detail.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <set>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "nemrak/data/collate.hpp"
#include "nemrak/data/dataset.hpp"
#include "nemrak/data/sources.hpp"
#include "nemrak/engine/checkpoint.hpp"
#include "nemrak/engine/dataloader.hpp"
#include "nemrak/engine/validator.hpp"
#include "nemrak/infer/predict.hpp"
#include "nemrak/infer/runner.hpp"
#include "nemrak/metrics/det_map.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/normalize.hpp"
#include "nemrak/utils/numeric.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/pyjson.hpp"
#include "nemrak/utils/tensor_check.hpp"

namespace nemrak::infer {

namespace {

// Score of one prediction; is_tp tells whether it matched a ground-truth box.
struct Scored {
  double score;
  bool is_tp;
};

// Requires at least one detection and n_gt > 0, both ensured by sweep_thresholds. Example with
// n_gt = 2 and scores 0.9 TP, 0.8 FP, 0.7 TP: thresholds 0.9, 0.8 and 0.7 give F1 0.667, 0.5 and
// 0.8, so 0.7 wins.
double best_threshold(std::vector<Scored> dets, std::int64_t n_gt) {
  // The sweep below treats this order as highest score first; stable sorting keeps input order
  // among equal scores.
  std::stable_sort(dets.begin(), dets.end(), [](const Scored& a, const Scored& b) {
    return utils::falls_before(a.score, b.score);
  });
  const std::size_t n = dets.size();
  std::vector<double> tp(n), fp(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Running counts, so tp[i] and fp[i] cover the first i + 1 detections in sorted order.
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
    // Equal scores are adjacent after sorting, so only the first of a run is tried, and
    // lower_bound counts the whole run as kept.
    if (i > 0 && !(dets[i - 1].score != t)) continue;  // one candidate per distinct score
    const auto below = std::lower_bound(ascending.begin(), ascending.end(), t) - ascending.begin();
    const std::size_t kept = n - static_cast<std::size_t>(below);
    if (kept == 0) continue;
    const double tps = tp[kept - 1], fps = fp[kept - 1];
    const double precision = tps / std::max(tps + fps, 1e-12);
    // Recall divides by n_gt, the class's non-ignored ground-truth count, not by the number of
    // records.
    const double recall = tps / static_cast<double>(n_gt);
    const double f1 =
        precision + recall > 0 ? 2 * precision * recall / std::max(precision + recall, 1e-12) : 0.0;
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
  // Box tensors must be exactly [n, 4]; score, class and ignore tensors only need n elements in
  // total.
  const bool ok = boxes ? utils::shape_matches(t, {n, 4}) : t.numel() == n;
  NEMRAK_CHECK(ok, ValueError, "{} does not fit {} rows: got {}", what, n, utils::shape_of(t));
}

}  // namespace

std::map<std::string, std::optional<double>> sweep_thresholds(
    const std::vector<SweepRecord>& records, const GtCounts& gt_counts, double floor, double cap) {
  std::map<std::string, std::vector<Scored>> groups;
  for (const SweepRecord& r : records) {
    // A NaN has no place in the score order the sweep walks.
    NEMRAK_CHECK(std::isfinite(r.score), ValueError,
                 "sweep_thresholds: score {} of class {} is not finite", utils::repr_float(r.score),
                 utils::repr_str(r.class_name));
    groups[r.class_name].push_back({r.score, r.is_tp});
  }
  std::map<std::string, std::optional<double>> out;
  // Every class with a ground-truth entry appears in the result, as nullopt unless a threshold is
  // found.
  for (const auto& [name, n] : gt_counts) out[name] = std::nullopt;
  for (const auto& [name, dets] : groups) {
    const auto it = gt_counts.find(name);
    const std::int64_t n_gt = it == gt_counts.end() ? 0 : it->second;
    out[name] = std::nullopt;
    // Classes with records but no counted ground truth keep nullopt, which table_lines shows as
    // "global".
    if (n_gt <= 0) continue;
    // The threshold is raised to floor and then lowered to cap, so if floor exceeds cap the result
    // is cap.
    out[name] = std::min(std::max(best_threshold(dets, n_gt), floor), cap);
  }
  return out;
}

namespace detail {

void accumulate_records(std::vector<SweepRecord>& records, GtCounts& gt_counts,
                        const std::vector<std::string>& names, const at::Tensor& pb,
                        const at::Tensor& ps, const at::Tensor& pc, const at::Tensor& g_boxes,
                        const at::Tensor& g_cls, const at::Tensor& g_ign, double iou) {
  // Takes one image's predictions (pb, ps, pc) and its ground truth; counts that disagree throw
  // ValueError.
  const std::int64_t n = pc.numel(), m = g_cls.numel();
  check_rows(pb, n, true, "pb");
  check_rows(ps, n, false, "ps");
  check_rows(g_boxes, m, true, "g_boxes");
  check_rows(g_ign, m, false, "g_ign");
  // Copied to contiguous CPU tensors of fixed types so the loops below can read raw pointers.
  const at::Tensor pcl = pc.to(at::kCPU, at::kLong).contiguous(),
                   gcl = g_cls.to(at::kCPU, at::kLong).contiguous();
  const at::Tensor ign = g_ign.to(at::kCPU, at::kBool).contiguous();
  const at::Tensor scores = ps.to(at::kCPU, at::kDouble).contiguous();
  const std::int64_t* pcp = pcl.data_ptr<std::int64_t>();
  const std::int64_t* gcp = gcl.data_ptr<std::int64_t>();
  const bool* igp = ign.data_ptr<bool>();

  // Every class id seen in the predictions or the ground truth must index names, or IndexError is
  // thrown.
  std::set<std::int64_t> classes(pcp, pcp + n);
  classes.insert(gcp, gcp + m);
  for (const std::int64_t ci : classes) {
    NEMRAK_CHECK(ci >= 0 && ci < static_cast<std::int64_t>(names.size()), IndexError,
                 "class id {} is out of range for {} class names", ci, names.size());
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
    // Ignored boxes are left out of the count, so they never add to recall; a class with no
    // predictions still adds its count.
    gt_counts[name] += counted;
    for (std::int64_t i = 0; i < n; ++i) {
      if (pcp[i] == ci) pred_rows.push_back(i);
    }
    if (pred_rows.empty()) continue;
    const auto k = static_cast<std::int64_t>(pred_rows.size());
    const at::Tensor pbs = rows(pb, pred_rows), pss = rows(ps, pred_rows);
    // Matching runs against all ground truth of the class, with its ignore flags passed through; a
    // non-negative match index marks a true positive.
    const at::Tensor match =
        engine::detail::greedy_match(pbs, pss, rows(g_boxes, gt_rows), rows(g_ign, gt_rows), iou)
            .to(at::kCPU, at::kLong)
            .contiguous();
    const std::int64_t* mp = match.data_ptr<std::int64_t>();
    std::vector<bool> dropped(static_cast<std::size_t>(k), false);
    if (!ignored_rows.empty()) {
      const at::Tensor iou_ignored = metrics::box_iou_matrix(pbs, rows(g_boxes, ignored_rows));
      const at::Tensor best =
          std::get<0>(iou_ignored.to(at::kCPU, at::kDouble).max(1)).contiguous();
      for (std::int64_t i = 0; i < k; ++i)
        dropped[i] = mp[i] < 0 && best.data_ptr<double>()[i] >= iou;
    }
    for (std::int64_t i = 0; i < k; ++i) {
      if (!dropped[i])
        records.push_back({name, scores.data_ptr<double>()[pred_rows[i]], mp[i] >= 0});
    }
  }
}

std::vector<std::string> table_lines(const std::string& weights, std::int64_t n_images,
                                     const std::string& split,
                                     const std::vector<std::string>& class_names,
                                     const utils::json& previous, const Thresholds& thresholds,
                                     const std::vector<SweepRecord>& records,
                                     const GtCounts& gt_counts) {
  std::map<std::string, std::int64_t> dets;
  for (const SweepRecord& r : records) ++dets[r.class_name];
  std::vector<std::string> lines{fmt::format(
      "calibrated {} on {} images (split='{}'); config['infer']['class_conf'] updated:", weights,
      n_images, split)};
  for (const std::string& name : class_names) {
    // A class with no stored threshold shows a dash in the before column.
    std::string before = "   -  ";
    if (previous.is_object() && previous.contains(name)) {
      const utils::json& v = previous.at(name);
      NEMRAK_CHECK(v.is_number(), ValueError,
                   "stored threshold of {} in config['infer']['class_conf'] is not a number: {}",
                   utils::repr_str(name), utils::repr_value(v));
      before = utils::py_format(v.get<double>(), ".3f");
    }
    const auto t = thresholds.find(name);
    // A nullopt or missing entry shows "global"; thresholds print with three decimals, as does the
    // stored one.
    const std::string after = t != thresholds.end() && t->second
                                  ? utils::py_format(*t->second, ".3f")
                                  : std::string("global");
    const auto d = dets.find(name);
    const auto g = gt_counts.find(name);
    // Names are left-justified to 24 columns; dets counts the records kept for the class, and gt
    // its counted ground truth.
    lines.push_back(fmt::format("  {} {} -> {}   (dets={}, gt={})", utils::ljust(name, 24), before,
                                after, d == dets.end() ? 0 : d->second,
                                g == gt_counts.end() ? 0 : g->second));
  }
  return lines;
}

std::optional<utils::json> write_class_conf(const std::string& weights,
                                            const Thresholds& class_conf) {
  engine::CheckpointMap map = engine::read_checkpoint(weights);
  utils::json config = utils::json::object();
  // A missing or null config becomes an empty mapping, and so does a missing or null infer
  // section; other non-mapping values throw before anything is written.
  if (map.contains("config")) config = engine::config_from_ivalue(map.at("config"));
  if (config.is_null()) config = utils::json::object();
  NEMRAK_CHECK(config.is_object(), ValueError, "{}: config: not a mapping", weights);
  utils::json& infer = config["infer"];
  if (infer.is_null()) infer = utils::json::object();
  NEMRAK_CHECK(infer.is_object(), ValueError, "{}: config['infer']: not a mapping", weights);
  std::optional<utils::json> previous;
  if (infer.contains("class_conf")) previous = infer["class_conf"];
  // The new class_conf replaces the old one whole and holds only classes with a threshold, so a
  // class left at nullopt loses any stored value.
  utils::json stored = utils::json::object();
  for (const auto& [name, threshold] : class_conf) {
    if (threshold) stored[name] = *threshold;
  }
  infer["class_conf"] = std::move(stored);
  map.insert_or_assign("config", engine::config_to_ivalue(config));
  // Rewrites the whole checkpoint with the updated config; the previous class_conf, if any, is
  // returned.
  engine::write_checkpoint(weights, map);
  return previous;
}

}  // namespace detail

namespace {

// What identifies the checkpoint file as the predictor read it.
struct FileStamp {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type mtime;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::string& path) {
  std::error_code ec;
  // Errors are reported through ec instead of being thrown, so a failed read yields the library's
  // error values, which are compared like any others.
  FileStamp s{std::filesystem::file_size(path, ec), std::filesystem::last_write_time(path, ec)};
  return s;
}

// The run configuration's mapping `key`; absent, null, empty or not a mapping: {}.
const utils::json& section(const utils::json& config, const char* key) {
  static const utils::json empty = utils::json::object();
  const auto it = config.find(key);
  return it != config.end() && it->is_object() ? *it : empty;
}

}  // namespace

Thresholds calibrate(const std::string& weights, const std::string& data_yaml,
                     const CalibrateOptions& options) {
  if (options.max_images) {
    NEMRAK_CHECK(*options.max_images > 0, ValueError, "max_images must be at least 1, got {}",
                 *options.max_images);
  }
  // Stamped before the predictor loads, so the later comparison spans the whole run.
  const FileStamp loaded = stamp_of(weights);
  const Predictor predictor(weights, options.device);
  const utils::json& config = predictor.config;
  const utils::json& infer = section(config, "infer");

  // The labelled images of the split, paired with what their source provides.
  std::vector<data::MTDataset::Entry> pairs;
  for (const data::SourceData& source : data::load_sources(data_yaml, predictor.taxonomy)) {
    // Only sources of the requested split count; their records keep source order, so max_images
    // keeps the first ones.
    if (source.split != options.split) continue;
    for (const data::ImageRecord& record : source.records)
      pairs.emplace_back(record, source.provides);
  }
  NEMRAK_CHECK(!pairs.empty(), ValueError,
               "no split='{}' records in {} — calibration needs a labeled split", options.split,
               data_yaml);
  if (options.max_images && static_cast<std::int64_t>(pairs.size()) > *options.max_images) {
    pairs.resize(static_cast<std::size_t>(*options.max_images));
  }
  const auto n_images = static_cast<std::int64_t>(pairs.size());
  data::MTDataset dataset(
      std::move(pairs), predictor.taxonomy,
      {.augment = false, .scale_translate = {.size = static_cast<int>(predictor.img_size)}});
  const utils::json& train = section(config, "train");
  // The batch size comes from the options, else from train.val_batch in the checkpoint config,
  // else 8.
  const std::int64_t batch = options.batch                 ? *options.batch
                             : train.contains("val_batch") ? utils::py_int(train.at("val_batch"))
                                                           : 8;
  NEMRAK_CHECK(batch >= 1, ValueError, "batch must be at least 1, got {}", batch);

  // The predictor's own decoding settings, at the sweep's confidence.
  PostprocessOptions post = predictor.postprocess_options();
  post.conf_thres = SWEEP_CONF;

  std::vector<SweepRecord> records;
  GtCounts gt_counts;
  // Every predictor class starts at zero, so each one appears in the thresholds even without
  // predictions.
  for (const std::string& name : predictor.class_names) gt_counts[name] = 0;
  {
    const c10::InferenceMode inference;
    // Batches in dataset order, the last one kept, built in this thread; the
    // loader pins host memory only where a CUDA device can use it.
    auto loader =
        engine::build_dataloader(std::move(dataset), batch, 0, data::collate, {.shuffle = false});
    std::int64_t done = 0;
    for (const data::Batch& b : loader) {
      const at::Tensor img = b.img.to(predictor.device, /*non_blocking=*/true);
      // Only this batch's predictions live at a time; of them only boxes,
      // scores and classes come back to the host.
      const std::vector<ImagePredictions> preds =
          postprocess(predictor.model.ptr()->forward(utils::normalize(img)), post);
      for (std::size_t i = 0; i < preds.size(); ++i) {
        const auto k = static_cast<std::int64_t>(i);
        const bool supervised = b.has_rect[k].item<bool>() || b.has_polygon[k].item<bool>() ||
                                b.has_keypoint[k].item<bool>() || b.has_polyline[k].item<bool>();
        // Images with no geometry labels of any kind are skipped whole, so their predictions are
        // not counted as false positives.
        if (!supervised) continue;
        // Indices of the image's real ground-truth rows; the other rows are dropped from the
        // boxes, classes and ignore flags.
        const at::Tensor rows = at::nonzero(b.gt_valid[k]).squeeze(1);
        detail::accumulate_records(
            records, gt_counts, predictor.class_names, preds[i].boxes.cpu(), preds[i].scores.cpu(),
            preds[i].cls.cpu(), b.gt_boxes[k].index_select(0, rows),
            b.gt_cls[k].index_select(0, rows), b.gt_ignore[k].index_select(0, rows), MATCH_IOU);
      }
      done += b.img.size(0);
      if (options.progress) options.progress(done, n_images);
    }
  }
  std::int64_t supervised_boxes = 0;
  for (const auto& [name, count] : gt_counts) supervised_boxes += count;
  NEMRAK_CHECK(supervised_boxes > 0, ValueError,
               "no split='{}' image in {} supervises a box — calibration needs labeled boxes",
               options.split, data_yaml);

  const Thresholds thresholds = sweep_thresholds(records, gt_counts);
  // The table is built before the rewrite so that a malformed stored threshold
  // fails while the checkpoint is still untouched.
  const utils::json& previous = section(infer, "class_conf");
  const std::vector<std::string> lines =
      detail::table_lines(weights, n_images, options.split, predictor.class_names, previous,
                          thresholds, records, gt_counts);
  // Compared just before the write: a size or modification time that differs from load time raises
  // OSError and leaves the file alone.
  if (!(stamp_of(weights) == loaded)) {
    utils::raise<OSError>("checkpoint {} changed on disk during calibration; it was not rewritten",
                          weights);
  }
  detail::write_class_conf(weights, thresholds);
  for (const std::string& line : lines) std::cout << line << std::endl;
  return thresholds;
}

}  // namespace nemrak::infer
