/*
 * Turns an annotated image record into a DatasetItem for collation. get reads the image as RGB and
 * builds a Sample. It then either augments the sample (HSV jitter, a random flip, scale and
 * translate) or letterboxes it, mapping all geometry with the same Meta. make_item keeps the
 * instances that have a box and caps them at INSTANCE_CAP with ordinary rows first. It writes
 * boxes, classes, half-side masks, keypoints and resampled polylines, each with a validity flag.
 * The constructor checks the canvas size and the polyline length that make_item relies on.
 */
#include "nemrak/data/dataset.hpp"

#include "dataset_detail.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "nemrak/data/letterbox.hpp"
#include "nemrak/data/rasterize.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/numeric.hpp"
#include "nemrak/utils/random.hpp"

namespace nemrak::data {

namespace {

std::vector<MTDataset::Entry> pair_records(const std::vector<SourceData>& sources) {
  std::vector<MTDataset::Entry> entries;
  for (const auto& src : sources) {
    // Records are flattened in source order, each paired with its own source's provides, so a
    // dataset index counts images across all sources.
    for (const auto& rec : src.records) entries.emplace_back(rec, src.provides);
  }
  return entries;
}

cv::Mat read_rgb(const ImageRecord& rec) {
  cv::Mat bgr = cv::imread(rec.image_path, cv::IMREAD_COLOR);
  // imread gives an empty Mat when the file cannot be read or decoded; the size check then rejects
  // an image that differs from the size its annotation coordinates were clamped to.
  if (bgr.empty()) {
    utils::raise<OSError>("{}: cannot read image '{}'", rec.image_id, rec.image_path);
  }
  if (bgr.cols != rec.width || bgr.rows != rec.height) {
    utils::raise<ValueError>("{}: image '{}' is {}x{} but its annotation says {}x{}", rec.image_id,
                             rec.image_path, bgr.cols, bgr.rows, rec.width, rec.height);
  }
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

// Letterboxes the sample and maps all of its geometry with the same Meta.
Meta letterbox_sample(Sample& s, const DatasetOptions& opt) {
  auto [canvas, meta] = letterbox(s.img, opt.scale_translate.size, opt.scale_translate.pad_value);
  s.img = canvas;
  for (auto& inst : s.instances) {
    if (inst.box) {
      const auto& b = *inst.box;
      const auto p = apply_meta_points(Point{b[0], b[1]}, meta);
      const auto q = apply_meta_points(Point{b[2], b[3]}, meta);
      inst.box = Box{p[0], p[1], q[0], q[1]};
    }
    for (auto& ring : inst.polygon) ring = apply_meta_points(ring, meta);
    if (inst.polyline) inst.polyline = apply_meta_points(*inst.polyline, meta);
    if (inst.keypoints) {
      Keypoints k = apply_meta_points(*inst.keypoints, meta);
      for (auto& row : k) {
        // A keypoint with visibility below 1 is reset to all zeros after mapping, so an unlabelled
        // keypoint carries no coordinates moved by the letterbox scale and padding.
        if (row[2] < 1.f) row = {0.f, 0.f, 0.f};
      }
      inst.keypoints = std::move(k);
    }
  }
  return meta;
}

// The Meta of an augmented canvas: the applied scale and the translation in
// whole pixels (only informative: augmented canvases are not mapped back).
Meta meta_of_affine(const cv::Matx23f& M, int orig_w, int orig_h) {
  // M(0, 0) is taken as the scale and the third column as the translation; image_id is left empty
  // for get to fill.
  return Meta{orig_w,
              orig_h,
              static_cast<double>(M(0, 0)),
              utils::trunc_to_int(M(0, 2)),
              utils::trunc_to_int(M(1, 2)),
              ""};
}

at::Tensor bools(const std::vector<std::uint8_t>& v) {
  return at::tensor(at::ArrayRef<std::uint8_t>(v), at::kByte).to(at::kBool);
}

}  // namespace

namespace detail {

// Largest network input side: a 16384 x 16384 RGB canvas is already 800 MB.
constexpr int MAX_IMG_SIZE = 16384;

Sample make_sample(const ImageRecord& record, cv::Mat rgb, std::int64_t num_tags) {
  Sample s;
  s.img = std::move(rgb);
  s.instances.reserve(record.instances.size());
  for (const auto& in : record.instances) {
    s.instances.push_back(
        SampleInstance{in.category_id, in.ignore, in.box, in.polygon, in.keypoints, in.polyline});
  }
  // A record without tags gets num_tags zeros, so every item's gt_tags has the length collate
  // expects from the first item.
  s.tags = record.tags ? *record.tags : std::vector<float>(static_cast<std::size_t>(num_tags), 0.f);
  return s;
}

std::vector<std::size_t> capped_rows(const std::vector<SampleInstance>& instances,
                                     std::int64_t cap) {
  std::vector<std::size_t> rows(instances.size());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  // At or below the cap, the identity order is returned. Above it, for ignore flags 1,0,1,0,0 and
  // cap 3, stable_partition gives 1,3,4,0,2 and the cut keeps 1,3,4.
  if (static_cast<std::int64_t>(rows.size()) > cap) {
    std::stable_partition(rows.begin(), rows.end(),
                          [&](std::size_t i) { return !instances[i].ignore; });
    rows.resize(static_cast<std::size_t>(cap));
  }
  return rows;
}

DatasetItem make_item(const Sample& sample, const Provides& provides, Meta meta, int size,
                      std::int64_t num_kpts, int pline_n) {
  // Rows need a box: an instance whose geometry left nothing to box is not a target.
  std::vector<SampleInstance> kept;
  std::vector<Box> boxes;
  for (const auto& inst : sample.instances) {
    // derived_aabb supplies a box from the other geometry when the annotation has none; instances
    // for which it gives nothing are dropped here, before the cap.
    auto box = inst.box ? inst.box : detail::derived_aabb(inst);
    if (!box) continue;
    kept.push_back(inst);
    boxes.push_back(*box);
  }
  // Cap before building masks, so that a file with thousands of instances
  // cannot make the item large; the cut is counted and reported as collation
  // would report it.
  if (static_cast<std::int64_t>(kept.size()) > INSTANCE_CAP) {
    // Shares collation's process-wide counter; the item then holds at most INSTANCE_CAP rows, so
    // collate does not count it again.
    warn_truncation(static_cast<std::int64_t>(kept.size()));
  }
  const auto rows = capped_rows(kept, INSTANCE_CAP);
  const auto n = static_cast<std::int64_t>(rows.size());
  // The constructor requires an even size, so 640 gives masks of 320 x 320.
  const int mask_side = size / 2;

  DatasetItem item;
  // Boxes and classes are written for every row and so are left unfilled; keypoints, masks and
  // polylines start at zero because rows without that geometry keep them.
  item.gt_boxes = at::empty({n, 4}, at::kFloat);
  item.gt_cls = at::empty({n}, at::kLong);
  item.gt_kpts = at::zeros({n, num_kpts, 3}, at::kFloat);
  item.gt_masks = at::zeros({n, mask_side, mask_side}, at::kByte);
  item.gt_plines = at::zeros({n, pline_n, 2}, at::kFloat);
  std::vector<std::uint8_t> ignore(rows.size()), kpt_valid(rows.size()), mask_valid(rows.size()),
      pline_valid(rows.size());

  auto* box_out = item.gt_boxes.data_ptr<float>();
  auto* cls_out = item.gt_cls.data_ptr<std::int64_t>();
  auto* kpt_out = item.gt_kpts.data_ptr<float>();
  auto* mask_out = item.gt_masks.data_ptr<std::uint8_t>();
  auto* pline_out = item.gt_plines.data_ptr<float>();
  for (std::int64_t j = 0; j < n; ++j) {
    const SampleInstance& inst = kept[rows[j]];
    std::copy_n(boxes[rows[j]].begin(), 4, box_out + 4 * j);
    cls_out[j] = inst.cls;
    ignore[j] = inst.ignore;

    if (!inst.polygon.empty()) {
      // The rows of m are copied one by one through ptr, so its row stride need not equal
      // mask_side.
      cv::Mat m = rasterize_polygon(inst.polygon, mask_side, 2.0);
      std::uint8_t* dst = mask_out + j * mask_side * mask_side;
      for (int r = 0; r < mask_side; ++r)
        std::copy_n(m.ptr<std::uint8_t>(r), mask_side, dst + r * mask_side);
      mask_valid[j] = 1;
    }
    if (inst.keypoints && !inst.keypoints->empty()) {
      const auto& k = *inst.keypoints;
      // Only the first num_kpts rows are kept; a category with fewer keypoints than the widest one
      // leaves its remaining rows zero.
      const auto count = std::min<std::int64_t>(static_cast<std::int64_t>(k.size()), num_kpts);
      for (std::int64_t r = 0; r < count; ++r)
        std::copy_n(k[r].begin(), 3, kpt_out + (j * num_kpts + r) * 3);
      kpt_valid[j] = 1;
    }
    if (inst.polyline && inst.polyline->size() >= 2) {
      // Clipped to the size x size canvas. A line left with fewer than two points stays zero with
      // pline_valid 0; otherwise it is canonicalized and resampled to exactly pline_n points.
      Points clipped = clip_polyline(*inst.polyline, size, size);
      if (clipped.size() >= 2) {
        Points line = resample_polyline(canonicalize_polyline(std::move(clipped)), pline_n);
        for (int p = 0; p < pline_n; ++p)
          std::copy_n(line[p].begin(), 2, pline_out + (j * pline_n + p) * 2);
        pline_valid[j] = 1;
      }
    }
  }
  item.gt_ignore = bools(ignore);
  item.kpt_valid = bools(kpt_valid);
  item.mask_valid = bools(mask_valid);
  item.pline_valid = bools(pline_valid);

  // from_blob needs one continuous HWC buffer, so a strided image is cloned first. The CHW permute
  // of a three-channel image is not contiguous, so contiguous() copies it and the tensor no longer
  // points into img.
  cv::Mat img = sample.img.isContinuous() ? sample.img : sample.img.clone();
  item.img =
      at::from_blob(img.data, {img.rows, img.cols, 3}, at::kByte).permute({2, 0, 1}).contiguous();
  item.gt_tags = at::tensor(at::ArrayRef<float>(sample.tags), at::kFloat);
  item.has_rect = provides.rect;
  item.has_polygon = provides.polygon;
  item.has_keypoint = provides.keypoint;
  item.has_polyline = provides.polyline;
  item.has_tags = provides.tag;
  item.meta = std::move(meta);
  return item;
}

}  // namespace detail

MTDataset::MTDataset(std::vector<Entry> entries, const Taxonomy& taxonomy, DatasetOptions opt)
    : entries_(std::move(entries)), taxonomy_(taxonomy), opt_(std::move(opt)) {
  const int img_size = opt_.scale_translate.size;
  // Evenness keeps make_item's mask side, size / 2, exact.
  if (img_size <= 0 || img_size % 2 != 0) {
    utils::raise<ValueError>("img_size must be a positive even number, got {}", img_size);
  }
  // The canvas is allocated per item; a side this large cannot be a network input.
  if (img_size > detail::MAX_IMG_SIZE) {
    utils::raise<ValueError>("img_size must be at most {}, got {}", detail::MAX_IMG_SIZE, img_size);
  }
  NEMRAK_CHECK(opt_.pline_n >= 2, ValueError, "pline_n must be at least 2, got {}", opt_.pline_n);
  // num_kpts_ grows to the longest keypoints list among the taxonomy's categories; this is the K
  // of every item's gt_kpts.
  for (const auto& cat : taxonomy_.categories()) {
    const auto it = cat.find("keypoints");
    if (it != cat.end() && it->is_array()) {
      num_kpts_ = std::max<std::int64_t>(num_kpts_, static_cast<std::int64_t>(it->size()));
    }
  }
}

MTDataset::MTDataset(const std::vector<SourceData>& sources, const Taxonomy& taxonomy,
                     DatasetOptions opt)
    : MTDataset(pair_records(sources), taxonomy, std::move(opt)) {}

DatasetItem MTDataset::get(std::size_t i) const {
  if (i >= entries_.size()) {
    utils::raise<IndexError>("dataset index {} out of range for {} images", i, entries_.size());
  }
  const auto& [rec, provides] = entries_[i];
  Sample s = detail::make_sample(rec, read_rgb(rec), taxonomy_.num_tags());
  Meta meta;
  if (opt_.augment) {
    // Colour jitter runs first, then the flip, then scale_translate, which must leave s.affine set
    // because its matrix is read next.
    s.img = hsv_jitter(s.img, opt_.hsv);
    if (utils::np_random().random() < opt_.flip_p) hflip(s, taxonomy_);
    scale_translate(s, opt_.scale_translate);
    meta = meta_of_affine(*s.affine, rec.width, rec.height);
  } else {
    meta = letterbox_sample(s, opt_);
  }
  meta.image_id = rec.image_id;
  return detail::make_item(s, provides, std::move(meta), opt_.scale_translate.size, num_kpts_,
                           opt_.pline_n);
}

}  // namespace nemrak::data
