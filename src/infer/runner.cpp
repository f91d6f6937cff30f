/*
 * Loads a checkpoint into an evaluation-mode multi-task model and turns one RGB image into a JSON
 * result. The image is letterboxed to the configured size, run through the model, and
 * postprocessed at a confidence low enough for every per-class threshold. The surviving rows are
 * then filtered by those thresholds and mapped back to original pixels. The constructor reads the
 * checkpoint configuration (train img_size, model options, the infer section) into post_, which
 * each call copies before setting its own confidence. Per-class thresholds start from the
 * configuration's infer.class_conf, and the caller's map overrides them.
 */
#include "nemrak/infer/runner.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <ATen/ATen.h>
#include <ATen/Context.h>
#include <c10/core/InferenceMode.h>
#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "nemrak/data/letterbox.hpp"
#include "nemrak/engine/checkpoint.hpp"
#include "nemrak/infer/polygonize.hpp"
#include "nemrak/infer/predict.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/normalize.hpp"
#include "nemrak/utils/numeric.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/warn.hpp"
#include "runner_detail.hpp"

namespace nemrak::infer {
namespace detail {

// Returns the lowest of conf and, for each class with its own threshold, the float just below that
// threshold. Example: conf 0.25 and a class at 0.2 give nextafter(0.2f) toward -inf. A score of
// exactly 0.2 then passes postprocess's strict test, and keeps() admits it with its inclusive
// test.
double ClassThresholds::decode_conf() const {
  float low = conf;
  for (const auto& t : per_class) {
    // A class threshold keeps its own value, and postprocess keeps only scores
    // strictly above its confidence: decode from the next float below.
    if (t) low = std::min(low, std::nextafter(*t, -std::numeric_limits<float>::infinity()));
  }
  return low;
}

// at() throws for a class index past per_class; image_result range-checks the index before calling
// this. An own threshold is inclusive, while the global conf is strict.
bool ClassThresholds::keeps(std::int64_t cls, float score) const {
  const auto& own = per_class.at(static_cast<std::size_t>(cls));
  return own ? score >= *own : score > conf;
}

namespace {

// Each number overwrites the slot of the first class with that name, so applying a second map
// replaces entries class by class. Values are narrowed to float.
void apply_map(ClassThresholds& out, const std::vector<std::string>& names, const json& map) {
  if (!map.is_object()) {
    utils::raise<ValueError>("class_conf must be a mapping of class names to thresholds, got {}",
                             utils::repr_value(map));
  }
  for (const auto& [name, value] : map.items()) {
    NEMRAK_CHECK(value.is_number(), ValueError,
                 "class_conf threshold of {} must be a number, got {}", utils::repr_str(name),
                 utils::repr_value(value));
    const auto hit = std::find(names.begin(), names.end(), name);
    if (hit == names.end()) {
      warn("class_conf names " + utils::repr_str(name) +
           ", which is not a class of the model; ignored");
      continue;
    }
    out.per_class[static_cast<std::size_t>(hit - names.begin())] =
        static_cast<float>(value.get<double>());
  }
}

}  // namespace

// Stored and given maps are applied in that order, so the caller's map wins for any class both
// name. A class named in neither map stays nullopt and falls back to conf, and a null stored map
// is skipped.
ClassThresholds class_thresholds(const std::vector<std::string>& names, double conf,
                                 const json* stored, const std::optional<json>& given) {
  ClassThresholds out;
  out.conf = static_cast<float>(conf);
  out.per_class.assign(names.size(), std::nullopt);
  if (stored != nullptr && !stored->is_null()) apply_map(out, names, *stored);
  if (given) apply_map(out, names, *given);
  return out;
}

namespace {

// A host float32 copy, contiguous, or an undefined tensor.
at::Tensor host(const at::Tensor& t) {
  return t.defined() ? t.to(at::kCPU, at::kFloat).contiguous() : at::Tensor();
}

// An empty range counts as finite, so n of zero (no keypoints or points) rejects nothing.
bool all_finite(const float* v, std::int64_t n) {
  return std::all_of(v, v + n, [](float x) { return std::isfinite(x); });
}

// Letterboxed (x, y) to original pixels, clipped to the image.
std::array<float, 2> back(float x, float y, const data::Meta& meta) {
  const auto p = data::invert_meta_points(std::array<float, 2>{x, y}, meta);
  return {std::clamp(p[0], 0.0f, static_cast<float>(meta.orig_w)),
          std::clamp(p[1], 0.0f, static_cast<float>(meta.orig_h))};
}

}  // namespace

json image_result(const ImagePredictions& p, const data::Meta& meta, const data::Taxonomy& taxonomy,
                  const std::vector<std::string>& class_names, const ClassThresholds& thresholds) {
  // Every tensor is copied to host so raw pointers can be read; boxes are (n, 4), and the indexing
  // below takes kpts as (n, K, 3) and plines as (n, P, 2).
  const at::Tensor boxes = host(p.boxes), scores = host(p.scores);
  const at::Tensor cls = p.cls.to(at::kCPU, at::kLong).contiguous();
  const at::Tensor kpts = host(p.kpts), plines = host(p.plines);
  const std::int64_t n = boxes.size(0);
  const std::int64_t k_model = kpts.defined() ? kpts.size(1) : 0;
  const std::int64_t n_points = plines.defined() ? plines.size(1) : 0;
  const float* bv = boxes.data_ptr<float>();
  const float* sv = scores.data_ptr<float>();
  const std::int64_t* cv = cls.data_ptr<std::int64_t>();

  // Which rows stay: above their class's threshold, with finite geometry (a
  // NaN would reach the result as null).
  std::vector<std::int64_t> kept;
  for (std::int64_t i = 0; i < n; ++i) {
    // This raises IndexError before keeps() reaches per_class.at(), so a bad class index never
    // surfaces as out_of_range.
    NEMRAK_CHECK(cv[i] >= 0 && cv[i] < static_cast<std::int64_t>(class_names.size()), IndexError,
                 "class index {} outside the {} classes of the model", cv[i], class_names.size());
    if (!thresholds.keeps(cv[i], sv[i]) || !all_finite(bv + 4 * i, 4)) continue;
    // A row with any non-finite keypoint or polyline value is dropped whole, even if its category
    // writes no keypoints or polyline.
    if (kpts.defined() && !all_finite(kpts.data_ptr<float>() + i * k_model * 3, k_model * 3))
      continue;
    if (plines.defined() && !all_finite(plines.data_ptr<float>() + i * n_points * 2, n_points * 2))
      continue;
    kept.push_back(i);
  }

  // Masks become polygons on the placed image region of the canvas, whose
  // vertices then map back like every other point: polygonising at canvas
  // resolution costs the same for any image size.
  at::Tensor regions;
  if (p.masks.defined() && !kept.empty()) {
    // This is the size of the image as placed on the canvas. Example: a 1000×500 image at r 0.64
    // gives 640×320. The slices then cut the masks to that region, starting at the pads.
    const int new_w = utils::round_to_int(meta.orig_w * meta.r);
    const int new_h = utils::round_to_int(meta.orig_h * meta.r);
    // index_select keeps the mask rows in kept order, so regions[j] belongs to detection kept[j].
    regions = p.masks.index_select(0, at::tensor(kept, at::kLong).to(p.masks.device()))
                  .slice(1, meta.pad_y, meta.pad_y + new_h)
                  .slice(2, meta.pad_x, meta.pad_x + new_w)
                  .to(at::kCPU, at::kByte)
                  .contiguous();
  }

  json detections = json::array();
  for (std::size_t j = 0; j < kept.size(); ++j) {
    const std::int64_t i = kept[j];
    const std::int64_t cid = cv[i];
    const float* b = bv + 4 * i;
    const auto p1 = back(b[0], b[1], meta), p2 = back(b[2], b[3], meta);
    json det = json::object();
    det["cls"] = class_names[static_cast<std::size_t>(cid)];
    det["score"] = static_cast<double>(sv[i]);
    det["box"] = {p1[0], p1[1], p2[0], p2[1]};
    if (regions.defined()) {
      const at::Tensor region = regions[static_cast<std::int64_t>(j)];
      // The Mat wraps the region's bytes without copying; this works because regions stays alive
      // for the whole loop.
      const cv::Mat mask(static_cast<int>(region.size(0)), static_cast<int>(region.size(1)),
                         CV_8UC1, region.data_ptr<std::uint8_t>());
      json rings = json::array();
      for (const auto& ring : mask_to_polygons(mask)) {
        json pts = json::array();
        for (const auto& v : ring) {
          // Adding the pads turns region coordinates back into canvas coordinates before they are
          // inverted like the box corners.
          const auto q = back(v[0] + static_cast<float>(meta.pad_x),
                              v[1] + static_cast<float>(meta.pad_y), meta);
          pts.push_back({q[0], q[1]});
        }
        rings.push_back(std::move(pts));
      }
      // A mask with no rings leaves out the polygons key rather than writing an empty list.
      if (!rings.empty()) det["polygons"] = std::move(rings);
    }
    if (plines.defined() && taxonomy.is_polyline(cid)) {
      const float* v = plines.data_ptr<float>() + i * n_points * 2;
      json pts = json::array();
      for (std::int64_t k = 0; k < n_points; ++k) {
        const auto q = back(v[2 * k], v[2 * k + 1], meta);
        pts.push_back({q[0], q[1]});
      }
      det["polyline"] = std::move(pts);
    }
    // Keypoints only where the category has them, and exactly its count: a
    // reader drops an instance whose point count differs from its category's.
    const auto k_cat = static_cast<std::int64_t>(taxonomy.kpt_names(cid).size());
    // Only the first k_cat of the model's K points are written, each with its third value as
    // predicted. A category with more points than the model predicts gets no keypoints at all.
    if (kpts.defined() && k_cat > 0 && k_cat <= k_model) {
      const float* v = kpts.data_ptr<float>() + i * k_model * 3;
      json rows = json::array();
      for (std::int64_t k = 0; k < k_cat; ++k) {
        const auto q = back(v[3 * k], v[3 * k + 1], meta);
        rows.push_back({q[0], q[1], v[3 * k + 2]});
      }
      det["keypoints"] = std::move(rows);
    }
    detections.push_back(std::move(det));
  }

  json result = json::object();
  result["detections"] = std::move(detections);
  if (p.tags.defined()) {
    const at::Tensor tags = host(p.tags);
    const auto& entries = taxonomy.tags();
    // The tag vector must match the taxonomy's tag list one to one; each value is stored under its
    // entry's name.
    NEMRAK_CHECK(tags.numel() == static_cast<std::int64_t>(entries.size()), ValueError,
                 "the model predicts {} tags, the label space has {}", tags.numel(),
                 entries.size());
    json named = json::object();
    for (std::size_t t = 0; t < entries.size(); ++t) {
      named[entries[t].at("name").get<std::string>()] =
          static_cast<double>(tags.data_ptr<float>()[t]);
    }
    result["tags"] = std::move(named);
  }
  return result;
}

}  // namespace detail

// Carries checkpoint entries, the validated configuration and the weights path, which is kept for
// error messages.
struct Predictor::Loaded {
  engine::CheckpointMap entries{c10::StringType::get(), c10::AnyType::get()};
  json config;
  std::string path;
};

// Validating config and its taxonomy here means the constructor can index config["taxonomy"]
// without checks.
Predictor::Loaded Predictor::load(const std::string& weights) {
  engine::Checkpoint ckpt = engine::load_checkpoint(weights);
  NEMRAK_CHECK(ckpt.config.is_object(), ValueError,
               "{}: the checkpoint has no run configuration ('config')", weights);
  NEMRAK_CHECK(ckpt.config.contains("taxonomy") && ckpt.config["taxonomy"].is_object(), ValueError,
               "{}: the checkpoint's configuration has no label space (config['taxonomy'])",
               weights);
  return {std::move(ckpt.entries), std::move(ckpt.config), weights};
}

// With no text, CUDA is used if present, else the CPU. A string c10 cannot parse becomes
// ValueError, and only CPU or an available CUDA type is accepted.
c10::Device choose_device(const std::optional<std::string>& text) {
  if (!text) return at::hasCUDA() ? c10::Device(c10::kCUDA) : c10::Device(c10::kCPU);
  std::optional<c10::Device> device;
  try {
    device.emplace(*text);
  } catch (const c10::Error&) {
    utils::raise<ValueError>("unknown device {}", utils::repr_str(*text));
  }
  NEMRAK_CHECK(device->is_cpu() || device->is_cuda(), ValueError,
               "unsupported device {}: use 'cpu' or 'cuda'", utils::repr_str(*text));
  NEMRAK_CHECK(device->is_cpu() || at::hasCUDA(), ValueError,
               "device {} is not available: no CUDA device", utils::repr_str(*text));
  return *device;
}

namespace {

// The configuration's `key` section, or an empty mapping when absent or null.
json config_section(const json& config, const char* key) {
  // A missing or null section reads as an empty map, so every setting then takes its fallback.
  const auto it = config.find(key);
  return it == config.end() || it->is_null() ? json::object() : *it;
}

template <class T, class Read>
T setting(const json& sec, const char* key, T fallback, Read read) {
  // Absent or null keys give the fallback; otherwise `read` converts the value and may throw on a
  // wrong type.
  const auto it = sec.find(key);
  return it == sec.end() || it->is_null() ? fallback : read(*it);
}

// uint8 RGB (B, 3, S, S) -> float in [0, 1], the model's input.
at::Tensor model_input(const at::Tensor& pixels) { return utils::normalize(pixels); }

}  // namespace

Predictor::Predictor(const std::string& weights, const std::optional<std::string>& device)
    : Predictor(load(weights), device) {}

Predictor::Predictor(Loaded loaded, const std::optional<std::string>& device_text)
    : taxonomy(loaded.config["taxonomy"]),
      config(std::move(loaded.config)),
      device(choose_device(device_text)) {
  // class_names follows the taxonomy's category order, so class index i names category i.
  for (const json& cat : taxonomy.categories())
    class_names.push_back(cat.at("name").get<std::string>());
  img_size = setting(config_section(config, "train"), "img_size", std::int64_t{640}, utils::py_int);
  NEMRAK_CHECK(img_size > 0, ValueError, "{}: config['train']['img_size'] must be positive, got {}",
               loaded.path, img_size);
  const json model_cfg = config_section(config, "model");
  const models::ModelOptions opts = models::model_options(model_cfg, taxonomy.num_tags());
  // nc must equal the category count so that every predicted class index fits class_names.
  NEMRAK_CHECK(opts.nc == taxonomy.num_categories(), ValueError,
               "{}: config['model']['nc'] is {} but the label space has {} categories", loaded.path,
               opts.nc, taxonomy.num_categories());
  model = models::MultiTaskModel(opts);
  // The EMA weights are the ones validation scored; a checkpoint without them
  // carries the trained model only.
  const bool has_ema = loaded.entries.contains("ema");
  // The EMA weights are loaded when present, else the "model" entry.
  engine::load_weights(loaded.entries, has_ema ? "ema" : "model", *model, loaded.path);
  model->to(device);
  model->eval();
  num_kpts = opts.num_kpts;
  n_pline = opts.n_pline;

  const json infer = config_section(config, "infer");
  // Defaults are IoU 0.7, 300 detections and mask threshold 0.5; the mask threshold is read from
  // the key mask_thresh, and box_offset comes from the model section.
  post_.nms_iou = setting(infer, "nms_iou", 0.7, utils::py_float);
  post_.max_det = setting(infer, "max_det", std::int64_t{300}, utils::py_int);
  post_.mask_thres = setting(infer, "mask_thresh", 0.5, utils::py_float);
  post_.num_kpts = num_kpts;
  post_.n_pline = n_pline;
  post_.input_size = img_size;
  post_.refine = model->refine;
  post_.box_offset = setting(model_cfg, "box_offset", 0.0, utils::py_float);
}

namespace {

std::string describe(const cv::Mat& img) {
  if (img.empty()) return "an empty image";
  return fmt::format("a {}x{} {} image", img.rows, img.cols, cv::typeToString(img.type()));
}

}  // namespace

json Predictor::operator()(const cv::Mat& img_rgb, double conf,
                           const std::optional<json>& class_conf) const {
  // Only a non-empty two-dimensional CV_8UC3 image passes; the channel order is taken as RGB and
  // cannot be checked.
  NEMRAK_CHECK(!img_rgb.empty() && img_rgb.dims == 2 && img_rgb.type() == CV_8UC3, ValueError,
               "expected a non-empty 8-bit three-channel RGB image, got {}", describe(img_rgb));
  const json* stored = nullptr;
  const auto infer = config.find("infer");
  if (infer != config.end() && infer->is_object() && infer->contains("class_conf")) {
    // The pointer aims into the member config, which outlives this call.
    stored = &infer->at("class_conf");
  }
  const detail::ClassThresholds thresholds =
      detail::class_thresholds(class_names, conf, stored, class_conf);

  // Autograd tracking is off for the rest of the call.
  const c10::InferenceMode inference;
  const auto [canvas, meta] = data::letterbox(img_rgb, static_cast<int>(img_size));
  // from_blob wraps the canvas bytes without copying; canvas stays in scope until the forward pass
  // is done. The permute turns a one-image HWC batch into NCHW.
  const at::Tensor pixels = at::from_blob(canvas.data, {1, canvas.rows, canvas.cols, 3}, at::kByte)
                                .permute({0, 3, 1, 2})
                                .to(device);
  const models::RawOutputs raw = model.ptr()->forward(model_input(pixels));
  PostprocessOptions options = post_;
  // Postprocess keeps anything above the lowest threshold; image_result then applies each class's
  // own threshold.
  options.conf_thres = thresholds.decode_conf();
  const std::vector<ImagePredictions> preds = postprocess(raw, options);
  return detail::image_result(preds.at(0), meta, taxonomy, class_names, thresholds);
}

}  // namespace nemrak::infer
