/*
 * Reads the model section of a JSON configuration into ModelOptions and builds the multi-task
 * network from it. A missing key keeps the ModelOptions default or the fallback written here, and
 * values are read with Python-style truthiness, int and float conversion. The network runs the
 * backbone, then the neck, then a detection head over three or four pyramid levels. Prototype and
 * refine heads exist only when masks are enabled with a positive prototype count, and the tag head
 * only when n_tags is positive. forward fills only the outputs of heads that exist.
 */
#include "nemrak/models/model.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/pyjson.hpp"

namespace nemrak::models {
namespace detail {

using json = nlohmann::ordered_json;

// A sub-map of the configuration; absent or null counts as empty.
const json& section(const json& cfg, const char* key, const std::string& path) {
  // A static empty object lets an absent section return a reference that stays valid after the
  // call.
  static const json empty = json::object();
  const auto it = cfg.find(key);
  // A null section is treated as absent, so neck: null behaves the same as leaving out neck.
  if (it == cfg.end() || it->is_null()) return empty;
  NEMRAK_CHECK(it->is_object(), TypeError, "{}.{} must be a mapping", path, key);
  return *it;
}

bool flag(const json& cfg, const char* key, bool fallback) {
  const auto it = cfg.find(key);
  // Only a missing key uses the fallback; a present key, even a null one, is judged by py_truthy.
  return it == cfg.end() ? fallback : utils::py_truthy(*it);
}

std::int64_t count(const json& cfg, const char* key, std::int64_t fallback,
                   const std::string& path) {
  const auto it = cfg.find(key);
  const std::int64_t v = it == cfg.end() ? fallback : utils::py_int(*it);
  // The fallback passes the same check as a given value.
  NEMRAK_CHECK(v >= 0, ValueError, "{}.{} must not be negative, got {}", path, key, v);
  return v;
}

double number(const json& cfg, const char* key, double fallback) {
  const auto it = cfg.find(key);
  return it == cfg.end() ? fallback : utils::py_float(*it);
}

}  // namespace detail

ModelOptions model_options(const nlohmann::ordered_json& model_cfg, std::int64_t n_tags) {
  using detail::count;
  using detail::flag;
  using detail::section;
  if (!model_cfg.is_object()) throw TypeError("model must be a mapping");
  // nc has no default: its absence raises here, so count's fallback of 0 below is never used.
  if (!model_cfg.contains("nc")) throw KeyError("nc");
  NEMRAK_CHECK(n_tags >= 0, ValueError, "n_tags must not be negative, got {}", n_tags);
  ModelOptions o;
  o.nc = count(model_cfg, "nc", 0, "model");
  o.n_tags = n_tags;
  o.width_mult = detail::number(model_cfg, "width_mult", o.width_mult);
  const auto& neck = section(model_cfg, "neck", "model");
  o.neck_width = count(neck, "width", o.neck_width, "model.neck");
  o.c2_ch = count(neck, "c2_ch", o.c2_ch, "model.neck");
  o.with_p2 = flag(neck, "with_p2", o.with_p2);
  const auto& tasks = section(model_cfg, "tasks", "model");
  const auto& mask = section(tasks, "mask", "model.tasks");
  // Masks default to enabled, while keypoints and polylines default to disabled.
  o.mask = flag(mask, "enabled", true);
  o.n_protos = count(mask, "n_protos", o.n_protos, "model.tasks.mask");
  o.refine_roi = count(mask, "roi", o.refine_roi, "model.tasks.mask");
  o.refine_width = count(mask, "refine_width", o.refine_width, "model.tasks.mask");
  const auto& kpt = section(tasks, "keypoint", "model.tasks");
  // num_kpts is read only when keypoints are enabled; otherwise any given count is ignored and 0
  // is used.
  o.num_kpts = flag(kpt, "enabled", false) ? count(kpt, "num_kpts", 0, "model.tasks.keypoint") : 0;
  const auto& pline = section(tasks, "polyline", "model.tasks");
  // An enabled polyline task with no n_points uses 16 points.
  o.n_pline =
      flag(pline, "enabled", false) ? count(pline, "n_points", 16, "model.tasks.polyline") : 0;
  const auto& tag = section(tasks, "tag", "model.tasks");
  // Disabling tags sets n_tags to 0, which leaves the tag head out in reset.
  if (!flag(tag, "enabled", true)) o.n_tags = 0;
  o.tag_dropout = detail::number(tag, "dropout", o.tag_dropout);
  return o;
}

MultiTaskModelImpl::MultiTaskModelImpl(const ModelOptions& options) : options(options) { reset(); }

std::vector<std::int64_t> MultiTaskModelImpl::strides() const {
  // P2 adds a stride-4 level before the usual 8, 16 and 32.
  if (options.with_p2) return {4, 8, 16, 32};
  return {8, 16, 32};
}

void MultiTaskModelImpl::reset() {
  // Zero prototypes would mean zero-width coefficients: no mask task at all.
  const bool mask = options.mask && options.n_protos > 0;
  backbone = register_module("backbone", HRBackbone(options.width_mult));
  const auto ch = backbone->channels();
  // The stem's count at ch[0] is dropped, and the four branch counts feed the neck and the tag
  // head.
  const std::vector<std::int64_t> branch_ch(ch.begin() + 1, ch.end());
  neck = register_module("neck", HRNeckLite(HRNeckLiteOptions{.in_channels = branch_ch,
                                                              .width = options.neck_width,
                                                              .c2_ch = options.c2_ch,
                                                              .stem_ch = ch[0],
                                                              .with_mask = mask,
                                                              .with_p2 = options.with_p2}));
  // The level count comes from strides(), so it always matches the list that forward builds.
  const auto n_levels = static_cast<std::int64_t>(strides().size());
  detect = register_module(
      "detect",
      heads::DetectHead(options.nc, heads::DetectHeadOptions{.in_ch = options.neck_width,
                                                             .n_levels = n_levels,
                                                             .n_coef = mask ? options.n_protos : 0,
                                                             .num_kpts = options.num_kpts,
                                                             .n_pline = options.n_pline}));
  // The proto and refine heads share the same mask condition, and forward checks only proto before
  // it reads feats.f2.
  if (mask) proto = register_module("proto", heads::ProtoNet(options.c2_ch, options.n_protos));
  if (options.n_tags > 0) {
    tag = register_module("tag", heads::TagHead(branch_ch, options.n_tags, options.tag_dropout));
  }
  if (mask) {
    refine = register_module(
        "refine", heads::RefineHead(options.c2_ch, options.refine_roi, options.refine_width));
  }
}

RawOutputs MultiTaskModelImpl::forward(const at::Tensor& img) {
  const BackboneFeatures ys = backbone->forward(img);
  const NeckFeatures feats = neck->forward(ys);
  std::vector<at::Tensor> levels;
  if (options.with_p2) levels.push_back(feats.p2);
  // The level order must match strides(): p2 first when present, then p3, p4 and p5.
  levels.insert(levels.end(), {feats.p3, feats.p4, feats.p5});
  RawOutputs out = detect->forward(levels);
  out.strides = strides();
  if (proto) {
    out.protos = proto->forward(feats.f2);
    out.f2 = feats.f2;
  }
  // The tag head gets the four fused branches, skipping the stem output at ys[0], in the order
  // that branch_ch expects.
  if (tag) out.tag_logits = tag->forward({ys.begin() + 1, ys.end()});
  return out;
}

}  // namespace nemrak::models
