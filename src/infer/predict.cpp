#include "nemrak/infer/predict.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <c10/core/GradMode.h>
#include <fmt/format.h>

#include "nemrak/infer/decode.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/numeric.hpp"
#include "nemrak/utils/tensor_check.hpp"
#include "nemrak/utils/tv_ops.hpp"

namespace nemrak::infer {
namespace {

// Upper bound on the float32 probability maps the coarse path resizes at once
// (each S × S), so that a full image of detections never holds n × S² floats.
constexpr std::int64_t COARSE_CHUNK = 32;

std::string feat_shapes_text(const models::FeatShapes& shapes) {
  std::string text = "[";
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    if (i) text += ", ";
    text += utils::shape_tuple({shapes[i][0], shapes[i][1]});
  }
  return text + "]";
}

// A per-anchor output must be (B, A, width) (width < 0: any) for the batch
// size of cls_raw and the anchor count of feat_shapes; `why` explains width.
void check_per_anchor(const at::Tensor& t, const char* name, std::int64_t batch,
                      std::int64_t anchors, std::int64_t width, const std::string& why) {
  if (t.dim() == 3 && t.size(0) == batch && t.size(1) == anchors &&
      (width < 0 || t.size(2) == width)) {
    return;
  }
  utils::raise<ValueError>("{} must have shape {}{}, got {}", name,
                           width < 0 ? fmt::format("({}, {}, *)", batch, anchors)
                                     : utils::shape_tuple({batch, anchors, width}),
                           why, utils::shape_of(t));
}

struct Checked {
  at::Tensor cls_raw;  // float32
  at::Tensor box_raw;  // float32
  std::int64_t batch = 0;
  std::int64_t anchors = 0;
};

Checked check_outputs(const models::RawOutputs& preds, const PostprocessOptions& o) {
  NEMRAK_CHECK(o.max_det >= 0, ValueError, "max_det must be non-negative, got {}", o.max_det);
  NEMRAK_CHECK(o.pre_nms >= 0, ValueError, "pre_nms must be non-negative, got {}", o.pre_nms);
  Checked c;
  c.cls_raw = preds.at("cls_raw").to(at::kFloat);
  c.box_raw = preds.at("box_raw").to(at::kFloat);
  for (const auto& [h, w] : preds.feat_shapes) c.anchors += h * w;
  NEMRAK_CHECK(c.cls_raw.dim() == 3 && c.cls_raw.size(2) > 0, ValueError,
               "cls_raw must have shape (B, A, C) with C >= 1, got {}", utils::shape_of(c.cls_raw));
  c.batch = c.cls_raw.size(0);
  const std::string grid = " for feat_shapes " + feat_shapes_text(preds.feat_shapes);
  check_per_anchor(c.cls_raw, "cls_raw", c.batch, c.anchors, -1, grid);
  check_per_anchor(c.box_raw, "box_raw", c.batch, c.anchors, 4, grid);
  if (preds.coef.defined()) check_per_anchor(preds.coef, "coef", c.batch, c.anchors, -1, grid);
  if (preds.kpt_raw.defined()) {
    check_per_anchor(preds.kpt_raw, "kpt_raw", c.batch, c.anchors, o.num_kpts * 3,
                     fmt::format(" for num_kpts={}", o.num_kpts));
  }
  if (preds.pline_raw.defined()) {
    check_per_anchor(preds.pline_raw, "pline_raw", c.batch, c.anchors, o.n_pline * 2,
                     fmt::format(" for n_pline={}", o.n_pline));
  }
  if (preds.tag_logits.defined()) {
    NEMRAK_CHECK(preds.tag_logits.dim() == 2 && preds.tag_logits.size(0) == c.batch, ValueError,
                 "tag_logits must have shape ({}, T), got {}", c.batch,
                 utils::shape_of(preds.tag_logits));
  }
  return c;
}

// Image b's prototypes (M, hm, wm) as float32, checked against the coefficient width.
at::Tensor image_protos(const models::RawOutputs& preds, std::int64_t b, std::int64_t batch) {
  const at::Tensor& protos = preds.at("protos");
  const std::int64_t m = preds.coef.size(2);
  NEMRAK_CHECK(protos.dim() == 4 && protos.size(0) == batch && protos.size(1) == m, ValueError,
               "protos must have shape ({}, {}, H, W) for coef {}, got {}", batch, m,
               utils::shape_of(preds.coef), utils::shape_of(protos));
  return protos[b].to(at::kFloat);
}

// Coarse path: prototype probabilities resized to the canvas, kept inside each
// box with both ends inclusive. The box test is broadcast, not looped.
at::Tensor coarse_masks(const at::Tensor& coarse, const at::Tensor& boxes, std::int64_t s,
                        double thres) {
  const std::int64_t n = coarse.size(0);
  const at::Tensor grid = at::arange(s, boxes.options());
  const at::Tensor x1 = boxes.select(1, 0).unsqueeze(1), y1 = boxes.select(1, 1).unsqueeze(1);
  const at::Tensor x2 = boxes.select(1, 2).unsqueeze(1), y2 = boxes.select(1, 3).unsqueeze(1);
  const at::Tensor in_x = (grid >= x1) & (grid <= x2);  // (n, S)
  const at::Tensor in_y = (grid >= y1) & (grid <= y2);
  at::Tensor masks = at::empty({n, s, s}, boxes.options().dtype(at::kBool));
  for (std::int64_t i0 = 0; i0 < n; i0 += COARSE_CHUNK) {
    const std::int64_t i1 = std::min(n, i0 + COARSE_CHUNK);
    const at::Tensor prob = at::upsample_bilinear2d(coarse.slice(0, i0, i1).sigmoid().unsqueeze(0),
                                                    {s, s}, /*align_corners=*/false);
    at::Tensor out = masks.slice(0, i0, i1);
    at::logical_and_out(out, prob[0] > thres,
                        in_y.slice(0, i0, i1).unsqueeze(2) & in_x.slice(0, i0, i1).unsqueeze(1));
  }
  return masks;
}

// Refined path: the refine head decodes each detection inside an integer crop
// window, and only that window of its mask can be foreground.
at::Tensor refined_masks(const at::Tensor& coarse, const at::Tensor& boxes, const at::Tensor& f2,
                         models::heads::RefineHeadImpl& refine, std::int64_t s, double thres) {
  const std::int64_t n = boxes.size(0);
  const std::int64_t wf = f2.size(3);
  NEMRAK_CHECK(wf > 0, ValueError, "f2 must have a positive width, got {}", utils::shape_of(f2));
  const double feat_stride = static_cast<double>(s) / static_cast<double>(wf);
  const std::int64_t mn = std::max<std::int64_t>(1, utils::trunc_to_int64(std::ceil(feat_stride)));
  // A box with a non-finite coordinate keeps an empty mask; the head (which
  // refuses such boxes) sees a harmless window in its place.
  const at::Tensor finite = at::isfinite(boxes).all(1);
  const at::Tensor safe = models::heads::RefineHeadImpl::sanitize(
      at::where(finite.unsqueeze(1), boxes, at::zeros_like(boxes)), {f2.size(2), wf}, feat_stride);
  const at::Tensor host = safe.to(at::kCPU, at::kDouble).contiguous();
  const at::Tensor finite_host = finite.to(at::kCPU).contiguous();
  const double* v = host.data_ptr<double>();

  // Crop windows [x1c, x2c) × [y1c, y2c).
  std::vector<std::array<std::int64_t, 4>> crops(n);
  std::vector<bool> usable(n);
  const std::int64_t hi = std::max<std::int64_t>(0, s - mn);
  for (std::int64_t i = 0; i < n; ++i) {
    const double* b = v + 4 * i;
    usable[i] = finite_host.data_ptr<bool>()[i];
    if (!usable[i]) {
      crops[i] = {0, 0, std::min(mn, s), std::min(mn, s)};
      continue;
    }
    const std::int64_t x1 =
        std::clamp(utils::trunc_to_int64(std::floor(b[0])), std::int64_t{0}, hi);
    const std::int64_t y1 =
        std::clamp(utils::trunc_to_int64(std::floor(b[1])), std::int64_t{0}, hi);
    const std::int64_t x2 = std::min(std::max(utils::trunc_to_int64(std::ceil(b[2])), x1 + mn), s);
    const std::int64_t y2 = std::min(std::max(utils::trunc_to_int64(std::ceil(b[3])), y1 + mn), s);
    crops[i] = {x1, y1, x2, y2};
  }
  at::Tensor bx_int = at::empty({n, 4}, at::kFloat);
  float* out = bx_int.data_ptr<float>();
  for (std::int64_t i = 0; i < n; ++i) {
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<float>(crops[i][k]);
  }
  bx_int = bx_int.to(boxes.device());
  const at::Tensor logits =
      refine
          .forward(f2, coarse, bx_int, at::zeros({n}, boxes.options().dtype(at::kLong)),
                   feat_stride)
          .to(at::kFloat);

  at::Tensor masks = at::zeros({n, s, s}, boxes.options().dtype(at::kBool));
  for (std::int64_t i = 0; i < n; ++i) {
    if (!usable[i]) continue;
    const auto [x1, y1, x2, y2] = crops[i];
    if (x2 <= x1 || y2 <= y1) continue;  // only a canvas smaller than one stride
    const at::Tensor resized = at::upsample_bilinear2d(logits[i].unsqueeze(0).unsqueeze(0),
                                                       {y2 - y1, x2 - x1}, /*align_corners=*/false);
    masks[i].slice(0, y1, y2).slice(1, x1, x2).copy_(resized[0][0].sigmoid() > thres);
  }
  return masks;
}

}  // namespace

std::vector<ImagePredictions> postprocess(const models::RawOutputs& preds,
                                          const PostprocessOptions& options) {
  const c10::NoGradGuard no_grad;
  const PostprocessOptions& o = options;
  const Checked c = check_outputs(preds, o);
  const c10::Device device = c.cls_raw.device();
  const std::vector<std::int64_t>& level_strides = preds.strides ? *preds.strides : STRIDES;
  const AnchorGrid grid = make_anchors(preds.feat_shapes, level_strides, device);
  const at::Tensor boxes_all = decode_boxes(c.box_raw, grid.points, grid.strides, o.box_offset);
  // The best probability is the sigmoid of the best logit (the sigmoid is
  // monotone), so the batch needs one sigmoid per anchor, not per class.
  const at::Tensor best = std::get<0>(c.cls_raw.max(2)).sigmoid();  // (B, A)

  const bool refined = o.refine && preds.f2.defined();
  std::vector<ImagePredictions> result;
  result.reserve(c.batch);
  for (std::int64_t b = 0; b < c.batch; ++b) {
    at::Tensor anchors = at::nonzero(best[b] > o.conf_thres).squeeze(1);
    if (anchors.size(0) > o.pre_nms) {
      const at::Tensor top = std::get<1>(best[b].index_select(0, anchors).topk(o.pre_nms));
      anchors = anchors.index_select(0, top);
    }
    // Class of each candidate: the first class reaching the best probability.
    const at::Tensor cand_cls = c.cls_raw[b].index_select(0, anchors).sigmoid().argmax(1);
    const at::Tensor cand_boxes = boxes_all[b].index_select(0, anchors);
    const at::Tensor cand_scores = best[b].index_select(0, anchors);
    at::Tensor keep = utils::batched_nms(cand_boxes, cand_scores, cand_cls, o.nms_iou);
    keep = keep.slice(0, 0, std::min(keep.size(0), o.max_det));
    anchors = anchors.index_select(0, keep);
    const std::int64_t n = anchors.size(0);

    ImagePredictions p;
    p.boxes = cand_boxes.index_select(0, keep);
    p.scores = cand_scores.index_select(0, keep);
    p.cls = cand_cls.index_select(0, keep);
    if (preds.coef.defined()) {
      if (n == 0) {
        p.masks = at::zeros({0, o.input_size, o.input_size},
                            at::TensorOptions().dtype(at::kBool).device(device));
      } else {
        const at::Tensor protos = image_protos(preds, b, c.batch);
        const at::Tensor coef = preds.coef[b].index_select(0, anchors).to(at::kFloat);
        const at::Tensor coarse = coef.matmul(protos.reshape({protos.size(0), -1}))
                                      .reshape({n, protos.size(1), protos.size(2)});
        p.masks = refined
                      ? refined_masks(coarse, p.boxes, preds.f2.slice(0, b, b + 1).to(at::kFloat),
                                      *o.refine.ptr(), o.input_size, o.mask_thres)
                      : coarse_masks(coarse, p.boxes, o.input_size, o.mask_thres);
      }
    }
    if (preds.kpt_raw.defined()) {
      const at::Tensor raw =
          preds.kpt_raw[b].index_select(0, anchors).to(at::kFloat).reshape({n, o.num_kpts, 3});
      const at::Tensor xy =
          raw.slice(2, 0, 2) * grid.strides.index_select(0, anchors).reshape({n, 1, 1}) +
          grid.points.index_select(0, anchors).unsqueeze(1);
      p.kpts = at::cat({xy, raw.slice(2, 2, 3).sigmoid()}, 2);
    }
    if (preds.pline_raw.defined()) {
      // Only the survivors' rows are decoded: the same result as decoding every
      // anchor and indexing, without the work for suppressed ones.
      const at::Tensor raw =
          preds.pline_raw[b].index_select(0, anchors).to(at::kFloat).unsqueeze(0);
      p.plines = decode_points(raw, grid.points.index_select(0, anchors),
                               grid.strides.index_select(0, anchors), o.n_pline)[0];
    }
    if (preds.tag_logits.defined()) p.tags = preds.tag_logits[b].to(at::kFloat).sigmoid();
    result.push_back(std::move(p));
  }
  return result;
}

}  // namespace nemrak::infer
