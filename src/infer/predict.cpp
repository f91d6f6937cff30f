#include "nemrak/infer/predict.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/native/UpSample.h>
#include <c10/core/GradMode.h>
#include <fmt/format.h>

#include "nemrak/infer/decode.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/numeric.hpp"
#include "nemrak/utils/tensor_check.hpp"
#include "nemrak/utils/tv_ops.hpp"
#include "predict_detail.hpp"

namespace nemrak::infer {
namespace detail {
namespace {

// Detections whose refine-head input stays below this size go through the head
// at once: the head's activations (n × (C + 1) × roi² floats per layer) are
// then reused from the heap instead of being mapped afresh for every image.
constexpr std::int64_t REFINE_CHUNK_BYTES = std::int64_t{16} << 20;

// Upper bound on the float32 probability maps the whole-canvas coarse path
// resizes at once (each s × s).
constexpr std::int64_t COARSE_CHUNK = 32;

// Source cells and weights of a bilinear resize from `in` to `out` cells with
// align_corners false, computed by libtorch's own helpers so that a window
// resized here matches the same window of a whole-map resize.
struct Taps {
  std::vector<std::int64_t> i0, i1;
  std::vector<float> w0, w1;
};

Taps resize_taps(std::int64_t in, std::int64_t out) {
  Taps t{std::vector<std::int64_t>(out), std::vector<std::int64_t>(out), std::vector<float>(out),
         std::vector<float>(out)};
  const float ratio = at::native::area_pixel_compute_scale<float>(in, out, false, c10::nullopt);
  for (std::int64_t o = 0; o < out; ++o) {
    at::native::compute_source_index_and_lambda<float>(t.i0[o], t.i1[o], t.w0[o], t.w1[o], ratio, o,
                                                       in, out, false);
  }
  return t;
}

// The pixels [first, last] of [0, s) inside the closed interval [lo, hi];
// first > last when there are none (also for a NaN end). The casts only see
// values inside [0, s).
std::array<std::int64_t, 2> pixels_inside(double lo, double hi, std::int64_t s) {
  if (std::isnan(lo) || std::isnan(hi) || lo > static_cast<double>(s - 1) || hi < 0.0) {
    return {1, 0};
  }
  const std::int64_t first = lo <= 0.0 ? 0 : static_cast<std::int64_t>(std::ceil(lo));
  const std::int64_t last =
      hi >= static_cast<double>(s - 1) ? s - 1 : static_cast<std::int64_t>(std::floor(hi));
  return {first, last};
}

// dst[0, n) += a · src[0, n); the two never overlap. Blocks of eight let the
// compiler use vector instructions without a run-time overlap check.
void add_scaled(float* __restrict dst, const float* __restrict src, float a, std::int64_t n) {
  std::int64_t c = 0;
  for (; c + 8 <= n; c += 8) {
    for (int j = 0; j < 8; ++j) dst[c + j] += a * src[c + j];
  }
  for (; c < n; ++c) dst[c] += a * src[c];
}

// Coarse masks pixel by pixel inside each box only: the prototype window the
// box's pixels read, its logits and their sigmoid, then the bilinear taps.
void paint_coarse_windows(at::Tensor& masks, const at::Tensor& coef, const at::Tensor& protos,
                          const at::Tensor& boxes, double thres) {
  const std::int64_t n = coef.size(0), m = coef.size(1), s = masks.size(1);
  const std::int64_t hm = protos.size(1), wm = protos.size(2);
  const Taps ty = resize_taps(hm, s), tx = resize_taps(wm, s);
  const float* cf = coef.data_ptr<float>();
  const float* pr = protos.data_ptr<float>();
  const float* bx = boxes.data_ptr<float>();
  bool* out = masks.data_ptr<bool>();
  // Compared as float32, as a float32 tensor compares with a number.
  const float t = static_cast<float>(thres);
  std::vector<float> prob;
  for (std::int64_t i = 0; i < n; ++i) {
    const auto [xa, xb] = pixels_inside(bx[4 * i], bx[4 * i + 2], s);
    const auto [ya, yb] = pixels_inside(bx[4 * i + 1], bx[4 * i + 3], s);
    if (xa > xb || ya > yb) continue;
    const std::int64_t r0 = ty.i0[ya], c0 = tx.i0[xa];
    const std::int64_t h = ty.i1[yb] - r0 + 1, w = tx.i1[xb] - c0 + 1;
    prob.assign(static_cast<std::size_t>(h * w), 0.0f);
    for (std::int64_t k = 0; k < m; ++k) {
      for (std::int64_t r = 0; r < h; ++r) {
        add_scaled(prob.data() + r * w, pr + (k * hm + r0 + r) * wm + c0, cf[i * m + k], w);
      }
    }
    at::from_blob(prob.data(), {h * w}, at::kFloat).sigmoid_();
    for (std::int64_t y = ya; y <= yb; ++y) {
      const float* row0 = prob.data() + (ty.i0[y] - r0) * w;
      const float* row1 = prob.data() + (ty.i1[y] - r0) * w;
      const float wy0 = ty.w0[y], wy1 = ty.w1[y];
      bool* dst = out + (i * s + y) * s;
      for (std::int64_t x = xa; x <= xb; ++x) {
        const std::int64_t x0 = tx.i0[x] - c0, x1 = tx.i1[x] - c0;
        const float top = row0[x0] * tx.w0[x] + row0[x1] * tx.w1[x];
        const float bottom = row1[x0] * tx.w0[x] + row1[x1] * tx.w1[x];
        // Only foreground is written: a page of the mask that holds none is
        // never touched.
        if (top * wy0 + bottom * wy1 > t) dst[x] = true;
      }
    }
  }
}

// Coarse masks from whole-canvas maps, for devices whose memory the CPU cannot
// walk: the box test is broadcast, not looped.
void paint_coarse_whole(at::Tensor& masks, const at::Tensor& coef, const at::Tensor& protos,
                        const at::Tensor& boxes, double thres) {
  const std::int64_t n = coef.size(0), s = masks.size(1);
  const at::Tensor grid = at::arange(s, boxes.options());
  const at::Tensor x1 = boxes.select(1, 0).unsqueeze(1), y1 = boxes.select(1, 1).unsqueeze(1);
  const at::Tensor x2 = boxes.select(1, 2).unsqueeze(1), y2 = boxes.select(1, 3).unsqueeze(1);
  const at::Tensor in_x = (grid >= x1) & (grid <= x2);  // (n, S)
  const at::Tensor in_y = (grid >= y1) & (grid <= y2);
  const at::Tensor flat = protos.reshape({protos.size(0), -1});
  for (std::int64_t i0 = 0; i0 < n; i0 += COARSE_CHUNK) {
    const std::int64_t i1 = std::min(n, i0 + COARSE_CHUNK);
    const at::Tensor logits =
        coef.slice(0, i0, i1).matmul(flat).reshape({1, i1 - i0, protos.size(1), protos.size(2)});
    const at::Tensor prob =
        at::upsample_bilinear2d(logits.sigmoid(), {s, s}, /*align_corners=*/false);
    at::Tensor out = masks.slice(0, i0, i1);
    at::logical_and_out(out, prob[0] > thres,
                        in_y.slice(0, i0, i1).unsqueeze(2) & in_x.slice(0, i0, i1).unsqueeze(1));
  }
}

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
  at::Tensor box_raw;
  std::int64_t batch = 0;
  std::int64_t anchors = 0;
  bool refined = false;  // masks go through the refine head
};

Checked check_outputs(const models::RawOutputs& preds, const PostprocessOptions& o) {
  NEMRAK_CHECK(o.max_det >= 0, ValueError, "max_det must be non-negative, got {}", o.max_det);
  NEMRAK_CHECK(o.pre_nms >= 0, ValueError, "pre_nms must be non-negative, got {}", o.pre_nms);
  Checked c;
  c.cls_raw = preds.at("cls_raw").to(at::kFloat);
  c.box_raw = preds.at("box_raw");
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
  c.refined = preds.coef.defined() && o.refine && preds.f2.defined();
  if (c.refined) {
    const std::int64_t channels = o.refine->options.c_in;
    const at::Tensor& f2 = preds.f2;
    NEMRAK_CHECK(f2.dim() == 4 && f2.size(0) == c.batch && f2.size(1) == channels &&
                     f2.size(2) > 0 && f2.size(3) > 0,
                 ValueError, "f2 must have shape ({}, {}, H, W) for the refine head, got {}",
                 c.batch, channels, utils::shape_of(f2));
  }
  return c;
}

// Image b's prototypes (M, hm, wm) as float32, checked against the coefficient width.
at::Tensor image_protos(const models::RawOutputs& preds, std::int64_t b, std::int64_t batch) {
  const at::Tensor& protos = preds.at("protos");
  const std::int64_t m = preds.coef.size(2);
  NEMRAK_CHECK(protos.dim() == 4 && protos.size(0) == batch && protos.size(1) == m &&
                   protos.size(2) > 0 && protos.size(3) > 0,
               ValueError, "protos must have shape ({}, {}, H, W) for coef {}, got {}", batch, m,
               utils::shape_of(preds.coef), utils::shape_of(protos));
  return protos[b].to(at::kFloat);
}

// Refined path: the refine head decodes each detection inside an integer crop
// window, and only that window of its mask can be foreground.
at::Tensor refined_masks(const at::Tensor& coef, const at::Tensor& protos, const at::Tensor& boxes,
                         const at::Tensor& f2, models::heads::RefineHeadImpl& refine,
                         std::int64_t s, double thres) {
  const std::int64_t n = boxes.size(0);
  const std::int64_t wf = f2.size(3);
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

  // In evaluation mode every detection passes the head on its own (batch
  // normalisation uses its running statistics), so the head can take them in
  // chunks that bound its activations; a head in training mode takes them
  // all at once, as its batch statistics depend on the whole set.
  const std::int64_t c_in = refine.options.c_in, roi = refine.options.roi;
  const std::int64_t per_row = (c_in + 1) * roi * roi * 4;
  const std::int64_t chunk =
      refine.is_training() ? n : std::max<std::int64_t>(1, REFINE_CHUNK_BYTES / per_row);
  const at::Tensor flat_protos = protos.reshape({protos.size(0), -1});
  at::Tensor masks = zero_masks(n, s, boxes.device());
  for (std::int64_t i0 = 0; i0 < n; i0 += chunk) {
    const std::int64_t i1 = std::min(n, i0 + chunk);
    const at::Tensor coarse = coef.slice(0, i0, i1)
                                  .matmul(flat_protos)
                                  .reshape({i1 - i0, protos.size(1), protos.size(2)});
    const at::Tensor logits =
        refine
            .forward(f2, coarse, bx_int.slice(0, i0, i1),
                     at::zeros({i1 - i0}, boxes.options().dtype(at::kLong)), feat_stride)
            .to(at::kFloat);
    for (std::int64_t i = i0; i < i1; ++i) {
      if (!usable[i]) continue;
      const auto [x1, y1, x2, y2] = crops[i];
      if (x2 <= x1 || y2 <= y1) continue;  // only a canvas smaller than one stride
      const at::Tensor resized =
          at::upsample_bilinear2d(logits[i - i0].unsqueeze(0).unsqueeze(0), {y2 - y1, x2 - x1},
                                  /*align_corners=*/false);
      masks[i].slice(0, y1, y2).slice(1, x1, x2).copy_(resized[0][0].sigmoid() > thres);
    }
  }
  return masks;
}

// Rows (n, W) of a per-anchor output (B, A, W) at the given images and anchors.
at::Tensor anchor_rows(const at::Tensor& t, const at::Tensor& images, const at::Tensor& anchors) {
  return t.index({images, anchors});
}

}  // namespace

at::Tensor zero_masks(std::int64_t n, std::int64_t s, c10::Device device) {
  const auto options = at::TensorOptions().dtype(at::kBool).device(device);
  if (!device.is_cpu() || n == 0 || s == 0) return at::zeros({n, s, s}, options);
  void* data = std::calloc(static_cast<std::size_t>(n * s * s), 1);
  if (data == nullptr) throw std::bad_alloc();
  return at::from_blob(
      data, {n, s, s}, [](void* p) { std::free(p); }, options);
}

at::Tensor coarse_masks(const at::Tensor& coef, const at::Tensor& protos, const at::Tensor& boxes,
                        std::int64_t s, double thres, bool windowed) {
  at::Tensor masks = zero_masks(coef.size(0), s, coef.device());
  if (windowed) {
    paint_coarse_windows(masks, coef.to(at::kFloat).contiguous(),
                         protos.to(at::kFloat).contiguous(), boxes.to(at::kFloat).contiguous(),
                         thres);
  } else {
    paint_coarse_whole(masks, coef.to(at::kFloat), protos.to(at::kFloat), boxes, thres);
  }
  return masks;
}

}  // namespace detail

std::vector<ImagePredictions> postprocess(const models::RawOutputs& preds,
                                          const PostprocessOptions& options) {
  const c10::NoGradGuard no_grad;
  const PostprocessOptions& o = options;
  const detail::Checked c = detail::check_outputs(preds, o);
  const c10::Device device = c.cls_raw.device();
  const std::vector<std::int64_t>& level_strides = preds.strides ? *preds.strides : STRIDES;
  const AnchorGrid grid = make_anchors(preds.feat_shapes, level_strides, device);
  std::vector<ImagePredictions> result;
  if (c.batch == 0) return result;
  const std::int64_t batch = c.batch, anchors = c.anchors;
  const auto long_options = at::TensorOptions().dtype(at::kLong).device(device);

  // The best probability is the sigmoid of the best logit (the sigmoid is
  // monotone), so the batch needs one sigmoid per anchor, not per class.
  const at::Tensor score = at::amax(c.cls_raw, 2).sigmoid().reshape(-1);  // (B·A)
  const at::Tensor is_candidate = score > o.conf_thres;
  // Candidates as flat indices b·A + a, by image, then ascending anchor; the
  // counts per image are the batch's one read back to the host.
  at::Tensor cand = at::nonzero(is_candidate).squeeze(1);
  const at::Tensor counts_host =
      is_candidate.reshape({batch, anchors}).sum(1).to(at::kCPU, at::kLong).contiguous();
  std::vector<std::int64_t> count(counts_host.data_ptr<std::int64_t>(),
                                  counts_host.data_ptr<std::int64_t>() + batch);

  // Pre-NMS top-k, before anything else is computed for the candidates.
  bool cut = false;
  std::vector<at::Tensor> pieces;
  for (std::int64_t b = 0, off = 0; b < batch; ++b) {
    // The image's slice of `cand` holds all its candidates, however many
    // survive the cut.
    at::Tensor piece = cand.slice(0, off, off + count[b]);
    off += count[b];
    if (count[b] > o.pre_nms) {
      piece = piece.index_select(0, std::get<1>(score.index_select(0, piece).topk(o.pre_nms)));
      count[b] = o.pre_nms;
      cut = true;
    }
    pieces.push_back(piece);
  }
  if (cut) cand = at::cat(pieces);

  // Scores, classes and boxes of every candidate of the batch at once. The
  // class is the first class reaching the best probability.
  const at::Tensor cand_image = at::div(cand, anchors, "floor");
  const at::Tensor cand_anchor = cand - cand_image * anchors;
  const at::Tensor cand_scores = score.index_select(0, cand);
  const at::Tensor cand_cls =
      detail::anchor_rows(c.cls_raw, cand_image, cand_anchor).sigmoid().argmax(1);
  // Box decoding works anchor by anchor: the candidates' rows decode as they
  // would within the whole batch.
  const at::Tensor cand_boxes =
      decode_boxes(detail::anchor_rows(c.box_raw, cand_image, cand_anchor).unsqueeze(0),
                   grid.points.index_select(0, cand_anchor),
                   grid.strides.index_select(0, cand_anchor), o.box_offset)[0];

  // One class-aware suppression per image; survivors as positions in `cand`.
  std::vector<at::Tensor> kept;
  std::vector<std::int64_t> n_kept(batch, 0);
  for (std::int64_t b = 0, off = 0; b < batch; off += count[b], ++b) {
    if (count[b] == 0 || o.max_det == 0) continue;
    const std::int64_t end = off + count[b];
    at::Tensor keep =
        utils::batched_nms(cand_boxes.slice(0, off, end), cand_scores.slice(0, off, end),
                           cand_cls.slice(0, off, end), o.nms_iou);
    keep = keep.slice(0, 0, std::min(keep.size(0), o.max_det));
    n_kept[b] = keep.size(0);
    kept.push_back(keep + off);
  }
  const at::Tensor surv = kept.empty() ? at::empty({0}, long_options) : at::cat(kept);
  const at::Tensor boxes = cand_boxes.index_select(0, surv);
  const at::Tensor scores = cand_scores.index_select(0, surv);
  const at::Tensor cls = cand_cls.index_select(0, surv);
  const at::Tensor image = cand_image.index_select(0, surv);
  const at::Tensor anchor = cand_anchor.index_select(0, surv);
  const std::int64_t total = surv.size(0);

  // Keypoints, polylines and mask coefficients of every survivor of the batch.
  at::Tensor kpts, plines, coef, tags;
  if (preds.kpt_raw.defined()) {
    const at::Tensor raw = detail::anchor_rows(preds.kpt_raw, image, anchor)
                               .to(at::kFloat)
                               .reshape({total, o.num_kpts, 3});
    const at::Tensor xy = raw.slice(2, 0, 2) * grid.strides.index_select(0, anchor).unsqueeze(1) +
                          grid.points.index_select(0, anchor).unsqueeze(1);
    kpts = at::cat({xy, raw.slice(2, 2, 3).sigmoid()}, 2);
  }
  if (preds.pline_raw.defined()) {
    // Polylines decode anchor by anchor too: only the survivors' rows.
    plines = decode_points(
        detail::anchor_rows(preds.pline_raw, image, anchor).to(at::kFloat).unsqueeze(0),
        grid.points.index_select(0, anchor), grid.strides.index_select(0, anchor), o.n_pline)[0];
  }
  if (preds.coef.defined()) coef = detail::anchor_rows(preds.coef, image, anchor).to(at::kFloat);
  if (preds.tag_logits.defined()) tags = preds.tag_logits.to(at::kFloat).sigmoid();

  result.reserve(batch);
  for (std::int64_t b = 0, off = 0; b < batch; off += n_kept[b], ++b) {
    const std::int64_t n = n_kept[b], end = off + n;
    ImagePredictions p;
    p.boxes = boxes.slice(0, off, end);
    p.scores = scores.slice(0, off, end);
    p.cls = cls.slice(0, off, end);
    if (preds.coef.defined()) {
      if (n == 0) {
        p.masks = at::zeros({0, o.input_size, o.input_size},
                            at::TensorOptions().dtype(at::kBool).device(device));
      } else if (c.refined) {
        p.masks =
            detail::refined_masks(coef.slice(0, off, end), detail::image_protos(preds, b, batch),
                                  p.boxes, preds.f2.slice(0, b, b + 1).to(at::kFloat),
                                  *o.refine.ptr(), o.input_size, o.mask_thres);
      } else {
        p.masks =
            detail::coarse_masks(coef.slice(0, off, end), detail::image_protos(preds, b, batch),
                                 p.boxes, o.input_size, o.mask_thres, device.is_cpu());
      }
    }
    if (kpts.defined()) p.kpts = kpts.slice(0, off, end);
    if (plines.defined()) p.plines = plines.slice(0, off, end);
    if (tags.defined()) p.tags = tags[b];
    result.push_back(std::move(p));
  }
  return result;
}

}  // namespace nemrak::infer
