#pragma once
// Small hand-built label spaces, batches and raw outputs for the criterion tests.
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>

#include "nemrak/data/collate.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/models/raw_outputs.hpp"

namespace nemrak::test {

using json = nlohmann::ordered_json;

inline data::Taxonomy make_taxonomy(const json& categories, const json& tags = json::array()) {
  return data::Taxonomy(json{{"categories", categories}, {"tags", tags}});
}

// Two plain categories, "car" (0) and "lane" (1, a polyline category).
inline data::Taxonomy car_lane() {
  return make_taxonomy(json::array({{{"name", "car"}}, {{"name", "lane"}, {"is_polyline", true}}}));
}

// The raw box or polyline value whose decoded distance is `d` pixels at `stride`.
inline float softplus_inverse(double d, double stride) {
  return static_cast<float>(std::log(std::expm1(d / stride)));
}

struct Row {
  std::array<float, 4> box;
  std::int64_t cls = 0;
  bool ignore = false;
  bool mask = false;   // mask_valid; the mask is the box's cells
  bool kpt = false;    // kpt_valid
  bool pline = false;  // pline_valid
};

struct Source {
  bool rect = true, polygon = false, keypoint = false, polyline = false, tags = false;
};

// One dataset item of a side-`side` input with K keypoints, P polyline points and
// T tags per image. Keypoints sit at the box centre (visible); polylines run along
// the box's top edge.
inline data::DatasetItem make_item(const std::vector<Row>& rows, Source src, std::int64_t side,
                                   std::int64_t k = 0, std::int64_t p = 0, std::int64_t t = 0,
                                   std::vector<float> tags = {}) {
  const auto n = static_cast<std::int64_t>(rows.size());
  const std::int64_t half = side / 2;
  data::DatasetItem item;
  item.img = at::zeros({3, side, side}, at::kByte);
  item.gt_boxes = at::zeros({n, 4});
  item.gt_cls = at::zeros({n}, at::kLong);
  item.gt_ignore = at::zeros({n}, at::kBool);
  item.gt_kpts = at::zeros({n, k, 3});
  item.kpt_valid = at::zeros({n}, at::kBool);
  item.gt_masks = at::zeros({n, half, half}, at::kByte);
  item.mask_valid = at::zeros({n}, at::kBool);
  item.gt_plines = at::zeros({n, p, 2});
  item.pline_valid = at::zeros({n}, at::kBool);
  item.gt_tags = at::zeros({t});
  for (std::int64_t i = 0; i < n; ++i) {
    const Row& r = rows[static_cast<std::size_t>(i)];
    for (int j = 0; j < 4; ++j) item.gt_boxes[i][j] = r.box[j];
    item.gt_cls[i] = r.cls;
    item.gt_ignore[i] = r.ignore;
    item.mask_valid[i] = r.mask;
    item.kpt_valid[i] = r.kpt;
    item.pline_valid[i] = r.pline;
    const auto cell = [&](float v) { return static_cast<std::int64_t>(v / 2); };
    if (r.mask) {
      item.gt_masks[i]
          .slice(0, cell(r.box[1]), cell(r.box[3]))
          .slice(1, cell(r.box[0]), cell(r.box[2]))
          .fill_(1);
    }
    const float cx = (r.box[0] + r.box[2]) / 2, cy = (r.box[1] + r.box[3]) / 2;
    for (std::int64_t j = 0; r.kpt && j < k; ++j) {
      item.gt_kpts[i][j][0] = cx + static_cast<float>(j);
      item.gt_kpts[i][j][1] = cy;
      item.gt_kpts[i][j][2] = 2;
    }
    for (std::int64_t j = 0; r.pline && j < p; ++j) {
      const float f = p > 1 ? static_cast<float>(j) / static_cast<float>(p - 1) : 0.0f;
      item.gt_plines[i][j][0] = r.box[0] + f * (r.box[2] - r.box[0]);
      item.gt_plines[i][j][1] = r.box[1];
    }
  }
  for (std::size_t j = 0; j < tags.size(); ++j)
    item.gt_tags[static_cast<std::int64_t>(j)] = tags[j];
  item.has_rect = src.rect;
  item.has_polygon = src.polygon;
  item.has_keypoint = src.keypoint;
  item.has_polyline = src.polyline;
  item.has_tags = src.tags;
  return item;
}

}  // namespace nemrak::test
