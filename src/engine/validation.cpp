/*
 * Scores a model over a dataset for boxes, masks, keypoints, polylines and tags. validate puts the
 * model in eval mode without gradients, runs batches through forward and postprocessing, and
 * passes each batch's predictions with its ground truth to ValidationMetrics::add. add routes
 * every image to the per-task accumulators according to the image's task flags, and compute
 * gathers their results with the counts. Keypoint and polyline scores use prediction and
 * ground-truth pairs from class-aware greedy box matching. summary prints only the tasks that
 * received data.
 */
#include "nemrak/engine/validation.hpp"

#include <ATen/ATen.h>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include <torch/nn/module.h>

#include "nemrak/data/dataset.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/engine/validator.hpp"
#include "nemrak/infer/predict.hpp"
#include "nemrak/models/model.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/normalize.hpp"

namespace nemrak::engine {

namespace {

// OKS sigmas (nc, K) of the label space; categories without keypoints get the
// default row (they never have labelled keypoints to score).
at::Tensor sigma_table(const data::Taxonomy& taxonomy) {
  // k is the largest keypoint count over categories: categories with 17 and 0 keypoints give a
  // 2x17 table whose second row stays 0.05 throughout.
  std::int64_t k = 0;
  for (std::int64_t c = 0; c < taxonomy.num_categories(); ++c) {
    k = std::max<std::int64_t>(k, static_cast<std::int64_t>(taxonomy.kpt_names(c).size()));
  }
  at::Tensor table = at::full({taxonomy.num_categories(), k}, 0.05, at::kDouble);
  for (std::int64_t c = 0; c < taxonomy.num_categories(); ++c) {
    const std::vector<float> s = taxonomy.kpt_sigmas(c);
    for (std::size_t j = 0; j < s.size() && static_cast<std::int64_t>(j) < k; ++j) {
      table[c][static_cast<std::int64_t>(j)] = static_cast<double>(s[j]);
    }
  }
  return table;
}

// The contiguous host copy keeps the raw data_ptr reads below valid.
at::Tensor host(const at::Tensor& t) { return t.to(at::kCPU).contiguous(); }

// Row indices (int64) where a bool vector is true.
at::Tensor true_rows(const at::Tensor& flags) { return at::nonzero(flags).reshape({-1}); }

// Class-aware one-to-one pairs (prediction row, ground-truth row).
std::vector<std::pair<std::int64_t, std::int64_t>> class_pairs(
    const at::Tensor& pb, const at::Tensor& ps, const at::Tensor& pc, const at::Tensor& gb,
    const at::Tensor& gc, const at::Tensor& gi) {
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  // An empty side yields no pairs.
  if (pb.size(0) == 0 || gb.size(0) == 0) return pairs;
  // Only classes present in the ground truth are visited, so predictions of any other class are
  // never paired.
  const at::Tensor classes = std::get<0>(at::_unique(gc));
  for (std::int64_t c : std::vector<std::int64_t>(
           classes.data_ptr<std::int64_t>(), classes.data_ptr<std::int64_t>() + classes.numel())) {
    const at::Tensor ip = true_rows(pc == c), ig = true_rows(gc == c);
    if (ip.numel() == 0) continue;
    const at::Tensor m =
        detail::greedy_match(pb.index_select(0, ip), ps.index_select(0, ip), gb.index_select(0, ig),
                             gi.index_select(0, ig), PAIR_IOU);
    const auto* mp = m.data_ptr<std::int64_t>();
    // The match holds positions within this class's subsets, mapped back to image rows through ip
    // and ig: match 1 for prediction 0 pairs ip[0] with ig[1].
    for (std::int64_t j = 0; j < m.numel(); ++j) {
      if (mp[j] >= 0)
        pairs.emplace_back(ip[j].item<std::int64_t>(), ig[mp[j]].item<std::int64_t>());
    }
  }
  return pairs;
}

std::string scores(const std::vector<std::pair<std::string, double>>& items) {
  std::string out;
  // Each item becomes " name 0.123".
  for (const auto& [k, v] : items) out += fmt::format(" {} {:.3f}", k, v);
  return out;
}

}  // namespace

// Mask, keypoint, polyline and tag parts appear only when their counts are positive; box scores
// always appear.
std::string ValidationResult::summary() const {
  std::string s = fmt::format("box mAP50 {:.3f} mAP50-95 {:.3f}", box.map50, box.map50_95);
  if (mask_images > 0)
    s += fmt::format(" | mask mAP50 {:.3f} mAP50-95 {:.3f}", mask.map50, mask.map50_95);
  if (keypoint_pairs > 0) s += " | kpt" + scores(keypoints.items());
  if (polyline_pairs > 0) s += " | pline" + scores(polylines.items());
  if (tag_images > 0) s += " | tags" + scores(tags.items());
  return s;
}

ValidationMetrics::ValidationMetrics(const data::Taxonomy& taxonomy)
    : nc_(taxonomy.num_categories()), box_(nc_), mask_(nc_), kpt_(sigma_table(taxonomy)) {}

void ValidationMetrics::add(const std::vector<infer::ImagePredictions>& predictions,
                            const data::Batch& batch) {
  // The image count comes from gt_valid's first dimension and must equal the number of prediction
  // records.
  const std::int64_t n_img = batch.gt_valid.size(0);
  NEMRAK_CHECK(static_cast<std::int64_t>(predictions.size()) == n_img, ValueError,
               "{} prediction records for a batch of {} images", predictions.size(), n_img);
  const at::Tensor valid = host(batch.gt_valid).to(at::kBool);
  const at::Tensor boxes = host(batch.gt_boxes).to(at::kFloat),
                   cls = host(batch.gt_cls).to(at::kLong);
  const at::Tensor ignore = host(batch.gt_ignore).to(at::kBool);
  const auto flag = [](const at::Tensor& t, std::int64_t b) { return t[b].item<bool>(); };

  for (std::int64_t b = 0; b < n_img; ++b) {
    const infer::ImagePredictions& p = predictions[static_cast<std::size_t>(b)];
    // Tags are scored whenever labelled and predicted, even for images the instance metrics skip
    // below.
    if (flag(batch.has_tags, b) && p.tags.defined()) {
      tag_.add(host(p.tags).to(at::kFloat), host(batch.gt_tags[b]));
      ++counts_.tag_images;
    }
    const bool polygon = flag(batch.has_polygon, b), keypoint = flag(batch.has_keypoint, b),
               polyline = flag(batch.has_polyline, b);
    // An image whose source labels no instance task takes no part in the instance metrics.
    if (!(flag(batch.has_rect, b) || polygon || keypoint || polyline)) continue;
    ++counts_.images;

    // rows lists the valid ground-truth slots, and every ground-truth tensor of this image is
    // narrowed to them.
    const at::Tensor rows = true_rows(valid[b]);
    const at::Tensor gb = boxes[b].index_select(0, rows), gc = cls[b].index_select(0, rows),
                     gi = ignore[b].index_select(0, rows);
    const at::Tensor pb = host(p.boxes).to(at::kFloat), ps = host(p.scores).to(at::kFloat),
                     pc = host(p.cls).to(at::kLong);
    box_.add(pb, ps, pc, gb, gc, gi);

    if (polygon && p.masks.defined()) {
      // Ground-truth masks are at half the canvas; predicted ones at the canvas.
      const at::Tensor mrows =
          true_rows(host(batch.mask_valid[b]).to(at::kBool).index_select(0, rows));
      at::Tensor gm = host(batch.gt_masks[b]).index_select(0, rows.index_select(0, mrows));
      const at::Tensor pm = host(p.masks).to(at::kBool);
      if (gm.size(1) > 0 && pm.size(1) % gm.size(1) == 0) {
        const std::int64_t f = pm.size(1) / gm.size(1);
        gm = gm.repeat_interleave(f, 1).repeat_interleave(f, 2);
      }
      NEMRAK_CHECK(gm.size(1) == pm.size(1) && gm.size(2) == pm.size(2), ValueError,
                   "predicted masks of side {} do not fit ground-truth masks of side {}",
                   pm.size(1), batch.gt_masks.size(2));
      mask_.add(pm, ps, pc, gm.to(at::kBool), gc.index_select(0, mrows), gi.index_select(0, mrows));
      ++counts_.mask_images;
    }

    const bool kpt_on = keypoint && p.kpts.defined(), pline_on = polyline && p.plines.defined();
    if (!kpt_on && !pline_on) continue;
    // The pairs are computed once and shared by the keypoint and polyline scoring.
    const auto pairs = class_pairs(pb, ps, pc, gb, gc, gi);
    // Keeps only the pairs whose ground-truth row has a valid label for the task; v is indexed by
    // position within rows, as the pairs are.
    const auto take = [&](const at::Tensor& valid_rows) {
      const at::Tensor v = host(valid_rows).to(at::kBool).index_select(0, rows);
      std::vector<std::int64_t> pi, gj;
      for (const auto& [i, j] : pairs) {
        if (v[j].item<bool>()) pi.push_back(i), gj.push_back(j);
      }
      return std::pair{at::tensor(pi, at::kLong), at::tensor(gj, at::kLong)};
    };
    if (kpt_on) {
      const auto [pi, gj] = take(batch.kpt_valid[b]);
      if (pi.numel() > 0) {
        const at::Tensor gk = host(batch.gt_kpts[b]).index_select(0, rows).index_select(0, gj);
        kpt_.add(host(p.kpts).to(at::kFloat).index_select(0, pi), gk, gb.index_select(0, gj),
                 gc.index_select(0, gj));
        // Keypoint and polyline counts are numbers of scored pairs, not images.
        counts_.keypoint_pairs += pi.numel();
      }
    }
    if (pline_on) {
      const auto [pi, gj] = take(batch.pline_valid[b]);
      if (pi.numel() > 0) {
        const at::Tensor gl = host(batch.gt_plines[b]).index_select(0, rows).index_select(0, gj);
        pline_.add(host(p.plines).to(at::kFloat).index_select(0, pi), gl, gb.index_select(0, gj));
        counts_.polyline_pairs += pi.numel();
      }
    }
  }
}

ValidationResult ValidationMetrics::compute() const {
  ValidationResult r = counts_;
  r.box = box_.compute();
  r.mask = mask_.compute();
  r.keypoints = kpt_.compute();
  r.polylines = pline_.compute();
  r.tags = tag_.compute();
  return r;
}

namespace {

// Restores the caller's training mode however the run ends.
class EvalMode {
 public:
  // Records the mode at construction and restores it in the destructor, including when an
  // exception leaves validate.
  explicit EvalMode(torch::nn::Module& m) : m_(m), was_training_(m.is_training()) { m_.eval(); }
  ~EvalMode() { m_.train(was_training_); }
  EvalMode(const EvalMode&) = delete;
  EvalMode& operator=(const EvalMode&) = delete;

 private:
  torch::nn::Module& m_;
  bool was_training_;
};

}  // namespace

ValidationResult validate(models::MultiTaskNet& model, const data::MTDataset& dataset,
                          const data::Taxonomy& taxonomy, const ValidationOptions& options) {
  NEMRAK_CHECK(options.batch >= 1, ValueError, "batch must be at least 1, got {}", options.batch);
  const EvalMode eval(model);
  at::NoGradGuard no_grad;
  const auto params = model.parameters();
  // The first parameter's device is used; a model without parameters runs on the CPU.
  const at::Device device = params.empty() ? at::Device(at::kCPU) : params.front().device();

  infer::PostprocessOptions post;
  post.conf_thres = options.conf_thres;
  post.nms_iou = options.nms_iou;
  post.max_det = options.max_det;
  post.mask_thres = options.mask_thres;
  post.num_kpts = options.num_kpts;
  post.n_pline = options.n_pline;
  post.input_size = dataset.options().scale_translate.size;
  post.box_offset = options.box_offset;
  // A child named "refine" is handed to postprocessing; if it is not a RefineHeadImpl the cast
  // yields null.
  for (const auto& child : model.named_children()) {
    if (child.key() == "refine") {
      post.refine = models::heads::RefineHead(
          std::dynamic_pointer_cast<models::heads::RefineHeadImpl>(child.value()));
    }
  }

  ValidationMetrics metrics(taxonomy);
  // Batches hold options.batch items and the last may be shorter: 10 items with batch 4 give 4, 4
  // and 2, reporting progress 4, 8 and 10.
  const std::size_t n = dataset.size(), step = static_cast<std::size_t>(options.batch);
  for (std::size_t start = 0; start < n; start += step) {
    std::vector<data::DatasetItem> items;
    for (std::size_t i = start; i < std::min(n, start + step); ++i) items.push_back(dataset.get(i));
    const data::Batch batch = data::collate(items);
    const at::Tensor img = utils::normalize(batch.img.to(device));
    metrics.add(infer::postprocess(model.forward(img), post), batch);
    if (options.progress) {
      options.progress(static_cast<std::int64_t>(std::min(n, start + step)),
                       static_cast<std::int64_t>(n));
    }
  }
  return metrics.compute();
}

}  // namespace nemrak::engine
