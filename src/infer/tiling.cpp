/*
 * Runs a prediction function over overlapping tiles of a large image and merges the results into
 * one detection list. plan_tiles lays out tile rectangles with a stride set by the overlap.
 * tiled_predict crops a view per tile, shifts each detection to full-image pixels, and penalises
 * boxes that touch an inner tile edge through NMS_SCORE. An optional full-image pass adds
 * candidates and supplies the tags. nms_class_aware then suppresses within each class, ranks the
 * survivors together, trims them to max_det and removes the helper key. Malformed detections raise
 * Python-style errors.
 */
#include "nemrak/infer/tiling.hpp"

#include "tiling_detail.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <string>

#include <ATen/ATen.h>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/numeric.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/tv_ops.hpp"

namespace nemrak::infer {

namespace {

// A non-map detection raises TypeError, and a missing key raises KeyError naming that key.
const json& field(const json& det, std::string_view key) {
  NEMRAK_CHECK(det.is_object(), TypeError, "a detection must be a map, got {}", det.type_name());
  const auto it = det.find(key);
  if (it == det.end()) throw KeyError(std::string(key));
  return *it;
}

// The elements of a sequence that must hold exactly n values, with Python's
// unpacking messages.
const json& unpack(const json& v, std::size_t n) {
  NEMRAK_CHECK(v.is_array(), TypeError, "cannot unpack non-sequence {}", v.type_name());
  NEMRAK_CHECK(v.size() <= n, ValueError, "too many values to unpack (expected {})", n);
  NEMRAK_CHECK(v.size() >= n, ValueError, "not enough values to unpack (expected {}, got {})", n,
               v.size());
  return v;
}

const json& sequence(const json& v) {
  NEMRAK_CHECK(v.is_array(), TypeError, "'{}' object is not iterable", v.type_name());
  return v;
}

// v + d with Python's number types: integers stay integers.
json plus(const json& v, std::int64_t d) {
  // Booleans add as integers, as Python's True + 1 gives 2.
  if (v.is_number_integer() || v.is_boolean()) return utils::py_int(v) + d;
  if (v.is_number_float()) return v.get<double>() + static_cast<double>(d);
  utils::raise<TypeError>("unsupported operand type(s) for +: '{}' and 'int'", v.type_name());
}

json shift_point(const json& p, std::int64_t dx, std::int64_t dy) {
  const json& xy = unpack(p, 2);
  return json::array({plus(xy[0], dx), plus(xy[1], dy)});
}

json shift_points(const json& points, std::int64_t dx, std::int64_t dy) {
  json out = json::array();
  for (const json& p : sequence(points)) out.push_back(shift_point(p, dx, dy));
  return out;
}

std::array<double, 4> box_values(const json& box) {
  const json& b = unpack(box, 4);
  return {utils::py_float(b[0]), utils::py_float(b[1]), utils::py_float(b[2]),
          utils::py_float(b[3])};
}

json& predictions(json& res) {
  NEMRAK_CHECK(res.is_object(), TypeError, "a prediction result must be a map, got {}",
               res.type_name());
  const auto it = res.find("detections");
  if (it == res.end()) throw KeyError("detections");
  sequence(*it);
  return *it;
}

json tags_of(const json& res) {
  const auto it = res.find("tags");
  if (it == res.end()) return json::object();
  NEMRAK_CHECK(it->is_object(), TypeError, "tags must be a map, got {}", it->type_name());
  return *it;
}

// Elements are moved out and left null, so dets must not be read afterwards.
std::vector<json> take_list(json& dets) {
  std::vector<json> out;
  out.reserve(dets.size());
  for (json& d : dets) out.push_back(std::move(d));
  return out;
}

json result(std::vector<json> detections, json tags) {
  json out = json::object();
  out["detections"] = json(std::move(detections));
  out["tags"] = std::move(tags);
  return out;
}

}  // namespace

std::vector<Tile> plan_tiles(std::int64_t w, std::int64_t h, std::int64_t tile, double overlap) {
  const std::int64_t stride =
      std::max<std::int64_t>(1, utils::trunc_to_int64(static_cast<double>(tile) * (1.0 - overlap)));
  const auto starts = [&](std::int64_t dim) {
    std::vector<std::int64_t> s;
    if (dim <= tile) return std::vector<std::int64_t>{0};
    for (std::int64_t x = 0; x < dim - tile; x += stride) s.push_back(x);
    s.push_back(dim - tile);
    return s;
  };
  std::vector<Tile> tiles;
  for (const std::int64_t y : starts(h)) {
    for (const std::int64_t x : starts(w))
      tiles.push_back({x, y, std::min(x + tile, w), std::min(y + tile, h)});
  }
  return tiles;
}

// Returns no tile size while the longest side is at most 2 × train_size. Otherwise it returns 2 ×
// train_size rounded half-even to a multiple of 32, at least 32. Example: train 600 gives 1200 /
// 32 = 37.5, which rounds to 38, giving 1216.
std::optional<std::int64_t> auto_tile_size(std::int64_t w, std::int64_t h,
                                           std::int64_t train_size) {
  if (std::max(w, h) <= 2 * train_size) return std::nullopt;
  const double steps = utils::round_half_even(2.0 * static_cast<double>(train_size) / 32.0);
  return std::max<std::int64_t>(32, 32 * static_cast<std::int64_t>(steps));
}

json tiled_predict(const PredictFn& predictor, const cv::Mat& img, const TiledOptions& options) {
  // A sub-pixel tile or an overlap of 1 or more would plan millions of
  // tiles; a negative overlap would leave gaps between them.
  NEMRAK_CHECK(options.tile >= 1, ValueError, "tile must be at least 1 pixel: got {}",
               options.tile);
  NEMRAK_CHECK(options.overlap >= 0.0 && options.overlap < 1.0, ValueError,
               "overlap must be in [0, 1): got {}", utils::repr_float(options.overlap));
  const std::int64_t h = img.rows, w = img.cols;
  const std::vector<Tile> tiles = plan_tiles(w, h, options.tile, options.overlap);
  const auto predict = [&](const cv::Mat& view) {
    return predictor(view, options.conf, options.class_conf);
  };

  // A single tile that covers the whole image is one plain pass, still passed through NMS, with
  // its tags kept.
  if (tiles.size() == 1 && tiles.front() == Tile{0, 0, w, h}) {
    json res = predict(img);
    std::vector<json> kept =
        detail::nms_class_aware(take_list(predictions(res)), options.nms_iou, options.max_det);
    return result(std::move(kept), tags_of(res));
  }

  std::vector<json> candidates;
  for (const Tile& t : tiles) {
    // A view into the image: no pixel is copied.
    const cv::Mat crop = img(cv::Range(static_cast<int>(t[1]), static_cast<int>(t[3])),
                             cv::Range(static_cast<int>(t[0]), static_cast<int>(t[2])));
    json res = predict(crop);
    for (const json& det : predictions(res)) {
      json g = detail::shift_detection(det, t[0], t[1]);
      if (detail::edge_clipped(box_values(g["box"]), t, w, h)) {
        // The penalised score goes into a separate key, so the reported score is unchanged and
        // only the NMS ranking drops.
        g[detail::NMS_SCORE] = utils::py_float(field(g, "score")) * detail::EDGE_PENALTY;
      }
      candidates.push_back(std::move(g));
    }
  }
  json tags = json::object();
  // Full-pass detections need no shift and get no penalty; without this pass the tiled result
  // carries an empty tag map.
  if (options.full_pass) {
    json res = predict(img);
    for (json& det : predictions(res)) candidates.push_back(std::move(det));
    tags = tags_of(res);
  }
  return result(detail::nms_class_aware(std::move(candidates), options.nms_iou, options.max_det),
                std::move(tags));
}

namespace detail {

// Integer coordinates stay integers. Only the first two values of each keypoint row shift, so
// visibility or score values pass through. Any key not listed is copied as is.
json shift_detection(const json& det, std::int64_t dx, std::int64_t dy) {
  const json& b = unpack(field(det, "box"), 4);
  json box = json::array({plus(b[0], dx), plus(b[1], dy), plus(b[2], dx), plus(b[3], dy)});
  // Built key by key, in the detection's order, so that the coordinates that
  // are replaced are never copied first.
  json out = json::object();
  for (const auto& [key, value] : det.items()) {
    if (key == "box") {
      out[key] = std::move(box);
    } else if (key == "polygons") {
      json rings = json::array();
      for (const json& ring : sequence(value)) rings.push_back(shift_points(ring, dx, dy));
      out[key] = std::move(rings);
    } else if (key == "polyline") {
      out[key] = shift_points(value, dx, dy);
    } else if (key == "keypoints") {
      json rows = json::array();
      for (const json& row : sequence(value)) {
        if (sequence(row).size() < 2) throw IndexError("list index out of range");
        json r = row;
        r[0] = plus(row[0], dx);
        r[1] = plus(row[1], dy);
        rows.push_back(std::move(r));
      }
      out[key] = std::move(rows);
    } else {
      out[key] = value;
    }
  }
  return out;
}

bool edge_clipped(const std::array<double, 4>& box, const Tile& t, std::int64_t w, std::int64_t h) {
  const auto [x1, y1, x2, y2] = box;
  const auto [tx1, ty1, tx2, ty2] = t;
  // Only tile sides inside the image count. A side on the image border (tx1 of 0, or tx2 equal to
  // w) cannot clip, because the object truly ends there.
  return (tx1 > 0 && x1 <= static_cast<double>(tx1) + EDGE_TOL) ||
         (ty1 > 0 && y1 <= static_cast<double>(ty1) + EDGE_TOL) ||
         (tx2 < w && x2 >= static_cast<double>(tx2) - EDGE_TOL) ||
         (ty2 < h && y2 >= static_cast<double>(ty2) - EDGE_TOL);
}

std::vector<json> nms_class_aware(std::vector<json> dets, double iou_thres, std::int64_t max_det) {
  const auto n = static_cast<std::int64_t>(dets.size());
  if (n == 0) return {};
  at::Tensor boxes = at::empty({n, 4}, at::kDouble);
  at::Tensor keys = at::empty({n}, at::kDouble);
  double* b = boxes.data_ptr<double>();
  double* k = keys.data_ptr<double>();
  for (std::int64_t i = 0; i < n; ++i) {
    const auto v = box_values(field(dets[i], "box"));
    std::copy(v.begin(), v.end(), b + 4 * i);
  }
  for (std::int64_t i = 0; i < n; ++i) {
    const double score = utils::py_float(field(dets[i], "score"));
    const auto it = dets[i].find(NMS_SCORE);
    // The NMS key is the penalised score when present, else the reported score.
    k[i] = it != dets[i].end() ? utils::py_float(*it) : score;
  }
  // One ranking of all candidates: falling key, equal keys in candidate order,
  // NaN last. The kernel is handed the negated rank as its score, so it visits
  // every class in exactly this order whatever the keys hold.
  std::vector<std::int64_t> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), std::int64_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [k](std::int64_t a, std::int64_t c) { return utils::falls_before(k[a], k[c]); });
  at::Tensor rank_score = at::empty({n}, at::kDouble);
  double* rs = rank_score.data_ptr<double>();
  // A rank position becomes a score of −pos, so the first-ranked candidate scores highest.
  // Example: keys [0.5, 0.9, 0.5] give order [1, 0, 2] and scores [−1, 0, −2].
  for (std::int64_t pos = 0; pos < n; ++pos) rs[order[pos]] = -static_cast<double>(pos);
  // Classes are suppressed one at a time, so boxes of different classes never
  // meet whatever their coordinates; the survivors are ranked together after.
  std::map<json, std::vector<std::int64_t>> classes;
  // Candidates are grouped by their exact cls value, so equal names share one suppression group
  // whatever the tile.
  for (std::int64_t i = 0; i < n; ++i) classes[field(dets[i], "cls")].push_back(i);
  std::vector<std::int64_t> survivors;
  for (const auto& [name, group] : classes) {
    const at::Tensor idx = at::tensor(group, at::kLong);
    const at::Tensor kept =
        utils::nms(boxes.index_select(0, idx), rank_score.index_select(0, idx), iou_thres);
    const std::int64_t* kp = kept.data_ptr<std::int64_t>();
    // The kernel returns positions within the group; group[] maps them back to candidate indices.
    for (std::int64_t j = 0; j < kept.numel(); ++j) survivors.push_back(group[kp[j]]);
  }
  // Descending rank score restores the single global ranking across all classes.
  std::sort(survivors.begin(), survivors.end(),
            [rs](std::int64_t a, std::int64_t c) { return rs[a] > rs[c]; });
  // A negative max_det keeps nothing, and one above the survivor count keeps all.
  survivors.resize(
      static_cast<std::size_t>(std::clamp<std::int64_t>(max_det, 0, survivors.size())));
  std::vector<json> out;
  out.reserve(survivors.size());
  for (const std::int64_t i : survivors) {
    json d = std::move(dets[i]);
    // The helper key is removed so that no output detection carries NMS_SCORE.
    d.erase(std::string(NMS_SCORE));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace detail

}  // namespace nemrak::infer
