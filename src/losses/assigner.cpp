#include "nemrak/losses/assigner.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <ATen/ATen.h>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/tensor_check.hpp"

namespace nemrak::losses {
namespace detail {

using assigner::EPS;
constexpr double INF = std::numeric_limits<double>::infinity();
// The rescue pass settles competing claims in at most this many rounds, so its
// cost does not depend on how the claims collide.
constexpr int RESCUE_ROUNDS = 4;
// Offset per rescue row that lets the earlier row win an exact tie of scores.
constexpr double RESCUE_TIE_STEP = 1e-9;

// A class id outside the score columns would read out of bounds (a device
// assert on CUDA), so valid rows are checked once, up front.
void check_class_ids(const at::Tensor& cls, const at::Tensor& valid, std::int64_t nc) {
  const at::Tensor bad = valid & ((cls < 0) | (cls >= nc));
  if (!bad.any().item<bool>()) return;
  const std::int64_t id = cls.masked_select(bad)[0].item<std::int64_t>();
  utils::raise<ValueError>("gt_cls holds class id {} on a valid row; class ids must lie in [0, {})",
                           id, nc);
}

at::Tensor box_area(const at::Tensor& b) {
  return (b.select(-1, 2) - b.select(-1, 0)).clamp_min(0) *
         (b.select(-1, 3) - b.select(-1, 1)).clamp_min(0);
}

// IoU of the boxes of b1 and b2 paired by broadcasting, given their areas. The
// dense matrix and the per-pair reads share this one formula, so both give the
// same float32 values.
at::Tensor paired_iou(const at::Tensor& b1, const at::Tensor& b2, const at::Tensor& area1,
                      const at::Tensor& area2) {
  const at::Tensor lt = at::maximum(b1.narrow(-1, 0, 2), b2.narrow(-1, 0, 2));
  const at::Tensor rb = at::minimum(b1.narrow(-1, 2, 2), b2.narrow(-1, 2, 2));
  const at::Tensor wh = (rb - lt).clamp_min(0);
  const at::Tensor inter = wh.select(-1, 0) * wh.select(-1, 1);
  return inter / (area1 + area2 - inter + EPS);
}

// Rows (i, j) of a (I, J, ...) tensor, read through flat row indices (faster
// than indexing with two index tensors).
at::Tensor rows_at(const at::Tensor& t, const at::Tensor& i, const at::Tensor& j) {
  const std::int64_t J = t.size(1);
  return t.flatten(0, 1).index_select(0, i * J + j);
}

// IoU, clamped below at 0, of predicted box (b, a) with ground truth (b, m) for
// every triple given.
at::Tensor iou_at(const at::Tensor& pred_boxes, const at::Tensor& gt_boxes, const at::Tensor& b,
                  const at::Tensor& a, const at::Tensor& m) {
  const at::Tensor p = rows_at(pred_boxes, b, a).to(at::kFloat);
  const at::Tensor g = rows_at(gt_boxes, b, m).to(at::kFloat);
  return paired_iou(p, g, box_area(p), box_area(g)).clamp_min(0);
}

// The concatenation of the integer ranges [start, start + n), one per entry.
at::Tensor expand_ranges(const at::Tensor& start, const at::Tensor& n) {
  const at::Tensor offset = (start - (n.cumsum(0) - n)).repeat_interleave(n);
  return at::arange(offset.size(0), offset.options()) + offset;
}

// Distinct values in ascending order.
at::Tensor distinct(const at::Tensor& v) {
  return std::get<0>(at::unique_consecutive(std::get<0>(v.sort())));
}

// (image, GT, anchor) triples of the flagged rows whose anchor point lies
// strictly inside the box shrunk by EPS on every side. The shifted edges stay
// in the boxes' type, where the shift vanishes at pixel magnitudes: the test is
// "strictly inside" the box itself.
//
// Rather than testing every (image, anchor, GT), anchors are sorted by the rank
// of their x among the distinct x values, then by the rank of their y: the
// anchors of one x column with y strictly between two edges are then one run
// of that order, found by binary search. The work follows the number of
// columns a box spans and of anchors it holds.
struct Inside {
  at::Tensor b, m, a;
};

Inside inside(const at::Tensor& points, const at::Tensor& boxes, const at::Tensor& rows) {
  const std::int64_t M = boxes.size(1);
  const auto type = at::promote_types(points.scalar_type(), boxes.scalar_type());
  const at::Tensor x1 = (boxes.select(2, 0) + EPS).to(type).reshape(-1);
  const at::Tensor y1 = (boxes.select(2, 1) + EPS).to(type).reshape(-1);
  const at::Tensor x2 = (boxes.select(2, 2) - EPS).to(type).reshape(-1);
  const at::Tensor y2 = (boxes.select(2, 3) - EPS).to(type).reshape(-1);
  const at::Tensor px = points.select(1, 0).to(type).contiguous();
  const at::Tensor py = points.select(1, 1).to(type).contiguous();

  const at::Tensor ux = distinct(px), uy = distinct(py);
  const std::int64_t U = uy.size(0);
  // A NaN point lies inside nothing: its key -1 precedes every searched key.
  const at::Tensor key = (at::searchsorted(ux, px) * U + at::searchsorted(uy, py))
                             .masked_fill_(px.isnan() | py.isnan(), -1);
  const auto [sorted_key, anchor] = key.sort(/*stable=*/true, 0, false);

  const at::Tensor row = (rows.reshape(-1) & (x1 < x2) & (y1 < y2)).nonzero().squeeze(1);
  const at::Tensor x_lo = at::searchsorted(ux, x1.index({row}), false, /*right=*/true);
  const at::Tensor columns =
      (at::searchsorted(ux, x2.index({row}), false, /*right=*/false) - x_lo).clamp_min(0);
  const at::Tensor y_lo =
      at::searchsorted(uy, y1.index({row}), false, /*right=*/true).repeat_interleave(columns);
  const at::Tensor y_hi =
      at::searchsorted(uy, y2.index({row}), false, /*right=*/false).repeat_interleave(columns);
  const at::Tensor column_row = row.repeat_interleave(columns);
  const at::Tensor column = expand_ranges(x_lo, columns);

  const at::Tensor start = at::searchsorted(sorted_key, column * U + y_lo);
  const at::Tensor n = (at::searchsorted(sorted_key, column * U + y_hi) - start).clamp_min(0);
  const at::Tensor r = column_row.repeat_interleave(n);
  return {r.div(M, "floor"), r.remainder(M), anchor.index({expand_ranges(start, n)})};
}

AssignResult empty_result(std::int64_t B, std::int64_t A, std::int64_t nc,
                          const at::Tensor& gt_boxes, const at::Device& device) {
  const auto on = at::TensorOptions().device(device);
  return {at::zeros({B, A}, on.dtype(at::kBool)), at::full({B, A}, -1, on.dtype(at::kLong)),
          at::zeros({B, A, 4}, gt_boxes.options()), at::zeros({B, A, nc}, on.dtype(at::kFloat)),
          at::zeros({B, A}, on.dtype(at::kBool))};
}

// Candidate (image, anchor, GT) triples with their IoU and alignment; every
// other triple has alignment 0.
struct Candidates {
  at::Tensor b, a, m, iou, t;
};

// The candidates among the inside triples, with IoU and alignment
// score^alpha x IoU^beta; only candidates can align, so nothing else is computed.
Candidates align(const Inside& in, const at::Tensor& matchable, const at::Tensor& pred_scores,
                 const at::Tensor& pred_boxes, const at::Tensor& gt_boxes, const at::Tensor& cls,
                 const AssignOptions& options) {
  const std::int64_t A = pred_scores.size(1), nc = pred_scores.size(2), M = cls.size(1);
  const at::Tensor is_cand = matchable.index({in.b, in.m});
  Candidates c{in.b.masked_select(is_cand),
               in.a.masked_select(is_cand),
               in.m.masked_select(is_cand),
               {},
               {}};
  c.iou = iou_at(pred_boxes, gt_boxes, c.b, c.a, c.m);
  const at::Tensor cand_cls = cls.clamp_min(0).reshape(-1).index_select(0, c.b * M + c.m);
  const at::Tensor s =
      pred_scores.reshape(-1).index_select(0, (c.b * A + c.a) * nc + cand_cls).to(at::kFloat);
  c.t = s.pow(options.alpha) * c.iou.pow(options.beta);
  return c;
}

// Each GT's top-k candidates by alignment as (B, M, k) anchor indices (-1 in
// unused slots) and alignments (0 there). Only alignments above EPS compete;
// equal alignments keep the order of the candidates.
struct TopK {
  at::Tensor a, t;
};

TopK top_candidates(const Candidates& c, std::int64_t B, std::int64_t M, std::int64_t k) {
  const at::Tensor ok = c.t > EPS;
  const at::Tensor group = (c.b * M + c.m).masked_select(ok);
  const at::Tensor t = c.t.masked_select(ok), a = c.a.masked_select(ok);
  // Positive float32 values order as their bit patterns do, so one integer key
  // sorts by GT, then by falling alignment.
  constexpr std::int64_t SPAN = std::int64_t{1} << 31;
  const at::Tensor key = group * SPAN + (SPAN - 1 - t.view(at::kInt).to(at::kLong));
  const at::Tensor order = at::argsort(key, /*stable=*/true);
  const at::Tensor sorted_group = group.index({order});
  const at::Tensor rank =
      at::arange(order.size(0), order.options()) - at::searchsorted(sorted_group, sorted_group);
  const at::Tensor kept = rank < k;
  const at::Tensor slot = sorted_group.masked_select(kept) * k + rank.masked_select(kept);
  TopK top{at::full({B * M * k}, -1, c.a.options()), at::zeros({B * M * k}, c.t.options())};
  top.a.index_put_({slot}, a.index({order}).masked_select(kept));
  top.t.index_put_({slot}, t.index({order}).masked_select(kept));
  top.a = top.a.view({B, M, k});
  top.t = top.t.view({B, M, k});
  return top;
}

// fg_mask and matched_gt of the top-k step: an anchor selected by several GTs
// goes to the largest alignment, the lowest row index on an exact tie.
std::pair<at::Tensor, at::Tensor> resolve(const TopK& top, std::int64_t A) {
  const std::int64_t B = top.a.size(0), M = top.a.size(1);
  const at::Tensor sel = (top.a >= 0).nonzero();
  const at::Tensor sb = sel.select(1, 0), sm = sel.select(1, 1), sj = sel.select(1, 2);
  const at::Tensor sa = top.a.index({sb, sm, sj}), st = top.t.index({sb, sm, sj});
  const at::Tensor key = sb * A + sa;
  const at::Tensor win =
      at::full({B * A}, -INF, st.options()).scatter_reduce(0, key, st, "amax", true);
  const at::Tensor best = st == win.index({key});
  const at::Tensor owner =
      at::full({B * A}, M, top.a.options())
          .scatter_reduce(0, key.masked_select(best), sm.masked_select(best), "amin", true)
          .view({B, A});
  const at::Tensor fg_mask = owner < M;
  return {fg_mask, owner.masked_fill(~fg_mask, -1)};
}

// Ground truths left without a positive, one row each, and the anchor each claimed.
struct Rescued {
  at::Tensor b, a, m;
  bool any() const { return b.defined() && b.numel() > 0; }
};

// Gives every matchable ground truth without a positive one anchor: its best
// candidate by IoU, else the nearest anchor point (finest level when strides
// are known). Rescued rows claim distinct anchors where they can; a lost claim
// closes that anchor to the row and moves it to its next best one.
Rescued rescue(const Candidates& c, const at::Tensor& matchable, at::Tensor& fg_mask,
               at::Tensor& matched_gt, const at::Tensor& gt_boxes, const at::Tensor& points,
               const at::Tensor& strides) {
  const std::int64_t B = fg_mask.size(0), A = fg_mask.size(1), M = matchable.size(1);
  const auto long_opts = matched_gt.options();

  const at::Tensor owner = at::arange(B, long_opts).unsqueeze(1) * M + matched_gt;
  at::Tensor has_positive = at::zeros({B * M}, fg_mask.options());
  has_positive.index_put_({owner.masked_select(fg_mask)}, true);
  const at::Tensor need = matchable & ~has_positive.view({B, M});
  const at::Tensor rows = need.nonzero();
  const std::int64_t R = rows.size(0);
  if (R == 0) return {};
  at::Tensor res_b = rows.select(1, 0), res_m = rows.select(1, 1);

  // Candidates of a needing row start at their IoU, every other anchor at -1.
  at::Tensor row_of = at::full({B * M}, -1, long_opts);
  row_of.index_put_({res_b * M + res_m}, at::arange(R, long_opts));
  const at::Tensor pair_row = row_of.index({c.b * M + c.m});
  const at::Tensor mine = pair_row >= 0;
  const at::Tensor cand_row = pair_row.masked_select(mine);
  at::Tensor score = at::full({R, A}, -1.0, c.iou.options());
  score.index_put_({cand_row, c.a.masked_select(mine)}, c.iou.masked_select(mine));

  at::Tensor has_cand = at::zeros({R}, fg_mask.options());
  has_cand.index_put_({cand_row}, true);
  const at::Tensor no_cand = (~has_cand).nonzero().squeeze(1);
  if (no_cand.numel() > 0) {
    const at::Tensor box = gt_boxes.index({res_b.index({no_cand}), res_m.index({no_cand})});
    const at::Tensor cx = ((box.select(1, 0) + box.select(1, 2)) / 2).unsqueeze(1);
    const at::Tensor cy = ((box.select(1, 1) + box.select(1, 3)) / 2).unsqueeze(1);
    at::Tensor d2 = (points.select(1, 0).unsqueeze(0) - cx).pow(2) +
                    (points.select(1, 1).unsqueeze(0) - cy).pow(2);
    if (strides.defined()) {
      const at::Tensor sv = strides.reshape(-1).to(at::kFloat);
      NEMRAK_CHECK(sv.numel() == A, ValueError,
                   "strides must hold one value per anchor ({}), got {}", A, sv.numel());
      d2.masked_fill_((sv > sv.min()).unsqueeze(0), INF);
    }
    score.index_put_({no_cand}, (d2 + 1.0).reciprocal().to(score.scalar_type()));
  }

  at::Tensor res_a = score.argmax(1);
  const at::Tensor tie = at::arange(R, score.options()) * RESCUE_TIE_STEP;
  for (int round = 0; round < RESCUE_ROUNDS; ++round) {
    const at::Tensor key = res_b * A + res_a;
    const at::Tensor rank = score.gather(1, res_a.unsqueeze(1)).squeeze(1) - tie;
    const at::Tensor best =
        at::full({B * A}, -INF, rank.options()).scatter_reduce(0, key, rank, "amax", true);
    const at::Tensor lost = (rank < best.index({key})).nonzero().squeeze(1);
    if (lost.numel() == 0) break;
    score.index_put_({lost, res_a.index({lost})}, -INF);
    res_a.index_put_({lost}, score.index({lost}).argmax(1));
  }

  // Only a row with every anchor closed (four anchors or fewer) has no claim left.
  const at::Tensor usable = score.gather(1, res_a.unsqueeze(1)).squeeze(1) > -INF;
  if (!usable.all().item<bool>()) {
    res_b = res_b.masked_select(usable);
    res_a = res_a.masked_select(usable);
    res_m = res_m.masked_select(usable);
  }
  fg_mask.index_put_({res_b, res_a}, true);
  matched_gt.index_put_({res_b, res_a}, res_m);
  return {res_b, res_a, res_m};
}

}  // namespace detail

at::Tensor pairwise_iou(const at::Tensor& boxes1, const at::Tensor& boxes2, std::int64_t chunk) {
  NEMRAK_CHECK(chunk > 0, ValueError, "chunk must be a positive integer, got {}", chunk);
  utils::check_shape(boxes1, {-1, -1, 4}, "boxes1");
  utils::check_shape(boxes2, {boxes1.size(0), -1, 4}, "boxes2");
  const at::Tensor b1 = boxes1.to(at::kFloat);
  const at::Tensor b2 = boxes2.to(at::kFloat).unsqueeze(1);
  const std::int64_t B = b1.size(0), A = b1.size(1), M = b2.size(2);
  at::Tensor out = at::empty({B, A, M}, b1.options());
  const at::Tensor area2 = detail::box_area(b2);
  // Slices keep the (B, slice, M, 2) corner intermediates small.
  for (std::int64_t s = 0; s < A; s += chunk) {
    const std::int64_t n = std::min(chunk, A - s);
    const at::Tensor c1 = b1.narrow(1, s, n).unsqueeze(2);
    out.narrow(1, s, n).copy_(detail::paired_iou(c1, b2, detail::box_area(c1), area2));
  }
  return out;
}

AssignResult assign(const at::Tensor& pred_scores, const at::Tensor& pred_boxes,
                    const at::Tensor& points, const at::Tensor& gt_boxes, const at::Tensor& gt_cls,
                    const at::Tensor& gt_valid, const at::Tensor& gt_ignore,
                    const AssignOptions& options) {
  using detail::EPS;
  at::NoGradGuard no_grad;

  utils::check_shape(pred_scores, {-1, -1, -1}, "pred_scores");
  const std::int64_t B = pred_scores.size(0), A = pred_scores.size(1), nc = pred_scores.size(2);
  utils::check_shape(gt_boxes, {B, -1, 4}, "gt_boxes");
  const std::int64_t M = gt_boxes.size(1);
  utils::check_shape(pred_boxes, {B, A, 4}, "pred_boxes");
  utils::check_shape(points, {A, 2}, "points");
  utils::check_shape(gt_cls, {B, M}, "gt_cls");
  utils::check_shape(gt_valid, {B, M}, "gt_valid");
  utils::check_shape(gt_ignore, {B, M}, "gt_ignore");
  NEMRAK_CHECK(options.topk >= 0, ValueError, "topk must be non-negative, got {}", options.topk);
  if (M == 0) return detail::empty_result(B, A, nc, gt_boxes, pred_scores.device());

  const at::Tensor cls = gt_cls.to(at::kLong);
  const at::Tensor valid = gt_valid.to(at::kBool);
  const at::Tensor ignore = gt_ignore.to(at::kBool);
  detail::check_class_ids(cls, valid, nc);

  // Padded rows are masked here, before any geometric test: their all-zero
  // boxes would otherwise capture anchors at the image corner.
  const at::Tensor degenerate = ((gt_boxes.select(2, 2) - gt_boxes.select(2, 0)) <= 1.0) |
                                ((gt_boxes.select(2, 3) - gt_boxes.select(2, 1)) <= 1.0);
  const at::Tensor matchable = valid & ~ignore & ~degenerate;
  const at::Tensor ignore_rows = valid & ignore;
  const detail::Inside in = detail::inside(points, gt_boxes, matchable | ignore_rows);

  at::Tensor ignore_mask = at::zeros({B, A}, valid.options());
  const at::Tensor in_ignore = ignore_rows.index({in.b, in.m});
  ignore_mask.index_put_({in.b.masked_select(in_ignore), in.a.masked_select(in_ignore)}, true);

  const detail::Candidates c =
      detail::align(in, matchable, pred_scores, pred_boxes, gt_boxes, cls, options);
  const detail::TopK top = detail::top_candidates(c, B, M, std::min(options.topk, A));
  auto [fg_mask, matched_gt] = detail::resolve(top, A);

  const detail::Rescued rescued = options.rescue ? detail::rescue(c, matchable, fg_mask, matched_gt,
                                                                  gt_boxes, points, options.strides)
                                                 : detail::Rescued{};

  // Soft targets: each positive's alignment (0 where its owner did not select
  // it, as for most rescued anchors) normalised per ground truth so that its
  // best-aligned positive gets its best IoU.
  const at::Tensor fg = fg_mask.nonzero();
  const at::Tensor fg_b = fg.select(1, 0), fg_a = fg.select(1, 1);
  const at::Tensor fg_g = matched_gt.index({fg_b, fg_a});
  const at::Tensor hit = top.a.index({fg_b, fg_g}) == fg_a.unsqueeze(1);
  const at::Tensor t_pos = top.t.index({fg_b, fg_g}).masked_fill(~hit, 0).sum(1);
  const at::Tensor iou_pos = detail::iou_at(pred_boxes, gt_boxes, fg_b, fg_a, fg_g);
  const at::Tensor gt_key = fg_b * M + fg_g;
  const at::Tensor t_max =
      at::zeros({B * M}, t_pos.options()).scatter_reduce(0, gt_key, t_pos, "amax", true);
  const at::Tensor iou_max =
      at::zeros({B * M}, iou_pos.options()).scatter_reduce(0, gt_key, iou_pos, "amax", true);
  at::Tensor tgt = t_pos / (t_max.index({gt_key}) + EPS) * iou_max.index({gt_key});
  if (options.target_floor > 0.0) tgt = tgt.clamp_min(options.target_floor);

  at::Tensor target_scores = at::zeros({B, A, nc}, pred_scores.options().dtype(at::kFloat));
  target_scores.index_put_({fg_b, fg_a, cls.index({fg_b, fg_g})}, tgt);
  if (rescued.any()) {
    // A rescued anchor's target is at least its IoU with the rescued box.
    const at::Tensor col = cls.index({rescued.b, rescued.m});
    const at::Tensor cur = target_scores.index({rescued.b, rescued.a, col});
    const at::Tensor iou_r = detail::iou_at(pred_boxes, gt_boxes, rescued.b, rescued.a, rescued.m);
    target_scores.index_put_({rescued.b, rescued.a, col}, at::maximum(cur, iou_r));
  }

  at::Tensor target_boxes = at::zeros({B, A, 4}, gt_boxes.options());
  target_boxes.index_put_({fg_b, fg_a},
                          gt_boxes.index({fg_b, fg_g}).to(at::kFloat).to(gt_boxes.scalar_type()));
  return {fg_mask, matched_gt, target_boxes, target_scores, ignore_mask};
}

}  // namespace nemrak::losses
