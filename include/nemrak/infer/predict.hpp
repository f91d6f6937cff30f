#pragma once
// Decoding of one batch of raw model outputs into per-image predictions: one
// class-aware non-maximum suppression over boxes, with masks, keypoints and
// polylines built only for its survivors.
#include <cstdint>
#include <vector>

#include "nemrak/infer/predictions.hpp"
#include "nemrak/models/heads/refine.hpp"
#include "nemrak/models/raw_outputs.hpp"

namespace nemrak::infer {

struct PostprocessOptions {
  double conf_thres = 0.25;  // candidates score strictly above this
  double nms_iou = 0.7;      // IoU strictly above this suppresses within a class
  std::int64_t max_det = 300;
  std::int64_t pre_nms = 3000;  // candidates entering the suppression, best first
  double mask_thres = 0.5;      // mask probability strictly above this is foreground
  std::int64_t num_kpts = 0;    // must match the keypoint head when kpt_raw is present
  std::int64_t n_pline = 16;
  std::int64_t input_size = 640;  // side S of the letterboxed canvas and of the masks
  // The model's refine head; with it and `f2`, masks are decoded again inside each box.
  models::heads::RefineHead refine{nullptr};
  double box_offset = 0.0;  // `offset` of decode_boxes
};

// One ImagePredictions per image of the batch, in letterboxed-input pixels on
// the device of `cls_raw`, without gradient recording. KeyError for a missing
// `cls_raw` or `box_raw`, or a missing `protos` when an image needs masks;
// ValueError for per-anchor outputs that do not fit `feat_shapes`, `num_kpts`
// or `n_pline`, an `f2` that does not fit the refine head, and a negative
// `max_det` or `pre_nms`. A detection whose box is not finite gets an empty
// mask on the refined path; on the coarse path its box test decides (a NaN
// side: empty).
std::vector<ImagePredictions> postprocess(const models::RawOutputs& preds,
                                          const PostprocessOptions& options = {});

}  // namespace nemrak::infer
