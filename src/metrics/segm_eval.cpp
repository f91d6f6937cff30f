#include "nemrak/metrics/segm_eval.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <ATen/ATen.h>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/tensor_check.hpp"

namespace nemrak::metrics {

namespace {

using Word = std::uint64_t;
constexpr std::int64_t WORD_BITS = 64;

// Masks whose elements are single bytes (bool, uint8, int8) are packed as
// they stand: the packer tests each byte against zero, so no converted copy
// of the masks is ever made. Wider types are compared with zero first.
at::Tensor foreground(const at::Tensor& masks) {
  const bool bytes = masks.scalar_type() == at::kBool || masks.scalar_type() == at::kByte ||
                     masks.scalar_type() == at::kChar;
  const at::Tensor b = bytes ? masks : masks.ne(0);
  return b.to(at::kCPU).contiguous();
}

// 64 bytes into one word, a set bit for every byte that is not zero. The bit
// order is arbitrary but shared by every mask, which is all that AND and
// popcount need.
inline Word pack64(const std::uint8_t* src) {
  Word w = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * k));
    const auto is_zero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    w |= static_cast<Word>(~is_zero & 0xFFFFu) << (16 * k);
  }
#else
  for (int k = 0; k < 64; ++k) w |= static_cast<Word>(src[k] != 0) << k;
#endif
  return w;
}

// Masks bit-packed row by row, with the span of words that hold foreground:
// instances cover a small part of the image, so most pairs share few words.
struct Packed {
  std::int64_t words = 0;
  std::vector<Word> bits;                 // rows x words
  std::vector<std::int64_t> first, last;  // foreground words lie in [first, last)
  std::vector<std::int64_t> area;

  const Word* row(std::int64_t r) const { return bits.data() + r * words; }
};

Packed pack(const std::uint8_t* data, std::int64_t rows, std::int64_t len) {
  Packed p;
  p.words = (len + WORD_BITS - 1) / WORD_BITS;
  p.bits.assign(static_cast<std::size_t>(rows * p.words), 0);
  p.first.assign(static_cast<std::size_t>(rows), 0);
  p.last.assign(static_cast<std::size_t>(rows), 0);
  p.area.assign(static_cast<std::size_t>(rows), 0);
  const std::int64_t full = len / WORD_BITS;
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::uint8_t* src = data + r * len;
    Word* dst = p.bits.data() + r * p.words;
    for (std::int64_t w = 0; w < full; ++w) dst[w] = pack64(src + w * WORD_BITS);
    if (full < p.words) {
      std::uint8_t tail[WORD_BITS] = {};
      std::memcpy(tail, src + full * WORD_BITS, static_cast<std::size_t>(len - full * WORD_BITS));
      dst[full] = pack64(tail);
    }
    std::int64_t first = 0, last = p.words;
    while (first < last && dst[first] == 0) ++first;
    while (last > first && dst[last - 1] == 0) --last;
    p.first[r] = first;
    p.last[r] = last;
  }
  return p;
}

// Areas of every mask and the intersections of every pair, over the words
// where both masks may hold foreground.
[[gnu::always_inline]] inline void count_all(Packed& p, Packed& g, std::int64_t* inter) {
  for (Packed* side : {&p, &g}) {
    for (std::size_t r = 0; r < side->area.size(); ++r) {
      const Word* b = side->row(static_cast<std::int64_t>(r));
      for (std::int64_t w = side->first[r]; w < side->last[r]; ++w)
        side->area[r] += std::popcount(b[w]);
    }
  }
  const auto n = static_cast<std::int64_t>(p.area.size()),
             m = static_cast<std::int64_t>(g.area.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const Word* pi = p.row(i);
    for (std::int64_t j = 0; j < m; ++j) {
      const Word* gj = g.row(j);
      const std::int64_t lo = std::max(p.first[i], g.first[j]), hi = std::min(p.last[i], g.last[j]);
      std::int64_t s = 0;
      for (std::int64_t w = lo; w < hi; ++w) s += std::popcount(pi[w] & gj[w]);
      inter[i * m + j] = s;
    }
  }
}

[[gnu::target("popcnt")]] void count_all_popcnt(Packed& p, Packed& g, std::int64_t* inter) {
  count_all(p, g, inter);
}

void count_all_plain(Packed& p, Packed& g, std::int64_t* inter) { count_all(p, g, inter); }

}  // namespace

at::Tensor mask_iou_matrix(const at::Tensor& pred, const at::Tensor& gt) {
  NEMRAK_CHECK(pred.dim() >= 1 && gt.dim() >= 1, ValueError,
               "masks need a first dimension: got pred {}, gt {}", utils::shape_of(pred),
               utils::shape_of(gt));
  const std::int64_t n = pred.size(0), m = gt.size(0);
  if (n == 0 || m == 0) return at::zeros({n, m}, at::kDouble);
  const std::vector<std::int64_t> ps(pred.sizes().begin() + 1, pred.sizes().end());
  const std::vector<std::int64_t> gs(gt.sizes().begin() + 1, gt.sizes().end());
  NEMRAK_CHECK(ps == gs, ValueError, "mask shapes disagree: pred {}, gt {}", utils::shape_tuple(ps),
               utils::shape_tuple(gs));
  const at::Tensor p = foreground(pred), g = foreground(gt);
  const std::int64_t len = p.numel() / n;
  Packed pp = pack(static_cast<const std::uint8_t*>(p.data_ptr()), n, len);
  Packed gp = pack(static_cast<const std::uint8_t*>(g.data_ptr()), m, len);
  std::vector<std::int64_t> inter(static_cast<std::size_t>(n * m), 0);
  static const bool has_popcnt = __builtin_cpu_supports("popcnt");
  (has_popcnt ? count_all_popcnt : count_all_plain)(pp, gp, inter.data());

  at::Tensor out = at::empty({n, m}, at::kDouble);
  double* o = out.data_ptr<double>();
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j < m; ++j) {
      const double in = static_cast<double>(inter[i * m + j]);
      o[i * m + j] =
          in / (static_cast<double>(pp.area[i]) + static_cast<double>(gp.area[j]) - in + EPS);
    }
  }
  return out;
}

void SegmEval::add(const at::Tensor& pred_masks, const at::Tensor& pred_scores,
                   const at::Tensor& pred_cls, const at::Tensor& gt_masks, const at::Tensor& gt_cls,
                   const at::Tensor& gt_ignore) {
  NEMRAK_CHECK(pred_masks.dim() == 3 && gt_masks.dim() == 3, ValueError,
               "masks must be (n, H, W): got pred {}, gt {}", utils::shape_of(pred_masks),
               utils::shape_of(gt_masks));
  _append(mask_iou_matrix(pred_masks, gt_masks), pred_scores, pred_cls, gt_cls, gt_ignore);
}

}  // namespace nemrak::metrics
