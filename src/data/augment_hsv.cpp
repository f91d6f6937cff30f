#include "augment_hsv.hpp"

// How OpenCV (4.x, AVX2 dispatch) converts 8-bit images, which this pass
// repeats operation for operation:
//
// RGB -> HSV, integers only: v = max, diff = v - min,
//   s = (diff * round(255 * 2^12 / v) + 2^11) >> 12,
//   h = (num * round(180 * 2^12 / (6 * diff)) + 2^11) >> 12, plus 180 when
//   negative, where num is g - b, b - r + 2 diff or r - g + 4 diff as r, g or
//   b is the maximum (ties in that order). Every pixel alike.
//
// HSV -> RGB, in float32: hf = h * (6 / 180), sector = trunc(hf),
//   f = hf - sector, s and v scaled by 1/255, then the four candidates
//   t0 = v, t1 = v (1 - s), t2 = v (1 - s f), t3 = v (1 - s (1 - f)), of which
//   the sector picks one per channel, times 255. Each row goes 32 pixels at a
//   time through vector code that fuses 1 - s x into one multiply-add and
//   truncates; the last (width mod 32) pixels of a row go through scalar code
//   that fuses only t2's and rounds half to even. Outputs therefore depend
//   on the column, and so does this pass.

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "nemrak/utils/check.hpp"
#include "nemrak/utils/errors.hpp"

namespace nemrak::data::detail {

namespace {

constexpr int HSV_SHIFT = 12;
constexpr int HUE_RANGE = 180;
// Pixels per vector step of OpenCV's HSV -> RGB code; the rest of a row is its tail.
constexpr int BLOCK = 32;
constexpr float HUE_SCALE = 6.0f / HUE_RANGE;
constexpr float INV_255 = 1.0f / 255.0f;

// OpenCV's 2^12-scaled reciprocals for saturation and hue.
struct DivTables {
  std::array<int, 256> sdiv{};
  std::array<int, 256> hdiv{};
};

const DivTables& div_tables() {
  static const DivTables tables = [] {
    DivTables t;
    for (int i = 1; i < 256; ++i) {
      t.sdiv[i] = static_cast<int>(std::nearbyint((255 << HSV_SHIFT) / (1.0 * i)));
      t.hdiv[i] = static_cast<int>(std::nearbyint((HUE_RANGE << HSV_SHIFT) / (6.0 * i)));
    }
    return t;
  }();
  return tables;
}

// The jitter table per channel, as floats: the backward half starts from floats.
struct ChannelTables {
  alignas(32) float h[256];
  alignas(32) float s[256];
  alignas(32) float v[256];
  // v's table entry in the low byte, OpenCV's saturation divisor for v above:
  // the vector code fetches both with one gather.
  alignas(32) std::int32_t v_sdiv[256];
};

void add_divisors(ChannelTables& t) {
  for (int x = 0; x < 256; ++x) {
    t.v_sdiv[x] = static_cast<std::int32_t>(t.v[x]) | div_tables().sdiv[x] << 8;
  }
}

ChannelTables channel_tables(const cv::Mat& lut) {
  ChannelTables t;
  const auto* row = lut.ptr<cv::Vec3b>();
  for (int x = 0; x < 256; ++x) {
    t.h[x] = row[x][0];
    t.s[x] = row[x][1];
    t.v[x] = row[x][2];
  }
  add_divisors(t);
  return t;
}

const ChannelTables& identity_tables() {
  static const ChannelTables t = [] {
    ChannelTables id;
    for (int x = 0; x < 256; ++x) id.h[x] = id.s[x] = id.v[x] = static_cast<float>(x);
    add_divisors(id);
    return id;
  }();
  return t;
}

// ------------------------------------------------------------------ scalar

struct Hsv {
  int h, s, v;
};

Hsv forward_pixel(int r, int g, int b) {
  const DivTables& t = div_tables();
  const int v = std::max({r, g, b});
  const int diff = v - std::min({r, g, b});
  const int s = (diff * t.sdiv[v] + (1 << (HSV_SHIFT - 1))) >> HSV_SHIFT;
  const int num = v == r ? g - b : v == g ? b - r + 2 * diff : r - g + 4 * diff;
  int h = (num * t.hdiv[diff] + (1 << (HSV_SHIFT - 1))) >> HSV_SHIFT;
  if (h < 0) h += HUE_RANGE;
  return {h, s, v};
}

std::uint8_t round_to_byte(float x) {
  return static_cast<std::uint8_t>(std::clamp(std::nearbyint(x), 0.0f, 255.0f));
}

// OpenCV's scalar tail: t2 fused, t3 not, results rounded.
void backward_tail_pixel(float h, float s, float v, std::uint8_t* rgb) {
  const float hf = std::fmod(h * HUE_SCALE, 6.0f);
  const float sector = std::floor(hf);
  const float f = hf - sector;
  s *= INV_255;
  v *= INV_255;
  const float t[4] = {v, v * (1.0f - s), v * std::fma(-s, f, 1.0f), v * (1.0f - s * (1.0f - f))};
  // Candidate index for b, g, r per sector.
  static constexpr int PICK[6][3] = {{1, 3, 0}, {1, 0, 2}, {3, 0, 1},
                                     {0, 2, 1}, {0, 1, 3}, {2, 1, 0}};
  const int* pick = PICK[static_cast<int>(sector)];
  rgb[0] = round_to_byte(t[pick[2]] * 255.0f);
  rgb[1] = round_to_byte(t[pick[1]] * 255.0f);
  rgb[2] = round_to_byte(t[pick[0]] * 255.0f);
}

// ------------------------------------------------------------------ AVX2

#define NEMRAK_AVX2 __attribute__((target("avx2,fma")))

// One channel of eight pixels spread over the 16 bytes `lo` and the 8 bytes `hi`.
NEMRAK_AVX2 inline __m256i gather_channel(__m128i lo, __m128i hi, __m128i from_lo,
                                          __m128i from_hi) {
  return _mm256_cvtepu8_epi32(
      _mm_or_si128(_mm_shuffle_epi8(lo, from_lo), _mm_shuffle_epi8(hi, from_hi)));
}

// Eight interleaved 3-byte pixels as three vectors of 32-bit channel values.
NEMRAK_AVX2 inline void load8(const std::uint8_t* p, __m256i& c0, __m256i& c1, __m256i& c2) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
  const char z = -1;
  c0 = gather_channel(lo, hi, _mm_setr_epi8(0, 3, 6, 9, 12, 15, z, z, z, z, z, z, z, z, z, z),
                      _mm_setr_epi8(z, z, z, z, z, z, 2, 5, z, z, z, z, z, z, z, z));
  c1 = gather_channel(lo, hi, _mm_setr_epi8(1, 4, 7, 10, 13, z, z, z, z, z, z, z, z, z, z, z),
                      _mm_setr_epi8(z, z, z, z, z, 0, 3, 6, z, z, z, z, z, z, z, z));
  c2 = gather_channel(lo, hi, _mm_setr_epi8(2, 5, 8, 11, 14, z, z, z, z, z, z, z, z, z, z, z),
                      _mm_setr_epi8(z, z, z, z, z, 1, 4, 7, z, z, z, z, z, z, z, z));
}

// Eight pixels held as one 32-bit lane each (bytes 0-2) written as 24 bytes;
// `out` must have room for 28.
NEMRAK_AVX2 inline void store8(__m256i pixels, std::uint8_t* out) {
  const char z = -1;
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, z, z, z, z,  //
                                        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, z, z, z, z);
  const __m256i packed = _mm256_shuffle_epi8(pixels, pack);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm256_extracti128_si256(packed, 1));
}

// round(a / x) for x in 1..255 (0 taken as 1): float division rounds each of
// these 255 quotients to OpenCV's integer table entry.
NEMRAK_AVX2 inline __m256i rounded_quotient(float a, __m256i x) {
  const __m256 d = _mm256_cvtepi32_ps(_mm256_max_epi32(x, _mm256_set1_epi32(1)));
  return _mm256_cvtps_epi32(_mm256_div_ps(_mm256_set1_ps(a), d));
}

// RGB -> HSV of eight pixels, then the three tables.
NEMRAK_AVX2 inline void forward8(const std::uint8_t* p, const ChannelTables& t, __m256& h_out,
                                 __m256& s_out, __m256& v_out) {
  __m256i r, g, b;
  load8(p, r, g, b);
  const __m256i v = _mm256_max_epi32(_mm256_max_epi32(r, g), b);
  const __m256i diff = _mm256_sub_epi32(v, _mm256_min_epi32(_mm256_min_epi32(r, g), b));
  const __m256i half = _mm256_set1_epi32(1 << (HSV_SHIFT - 1));
  const __m256i v_sdiv = _mm256_i32gather_epi32(t.v_sdiv, v, 4);
  const __m256i sdiv = _mm256_srli_epi32(v_sdiv, 8);
  const __m256i hdiv = rounded_quotient(static_cast<float>(HUE_RANGE << HSV_SHIFT) / 6.0f, diff);
  const __m256i s =
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(diff, sdiv), half), HSV_SHIFT);
  const __m256i num_r = _mm256_sub_epi32(g, b);
  const __m256i num_g = _mm256_add_epi32(_mm256_sub_epi32(b, r), _mm256_slli_epi32(diff, 1));
  const __m256i num_b = _mm256_add_epi32(_mm256_sub_epi32(r, g), _mm256_slli_epi32(diff, 2));
  const __m256i num = _mm256_blendv_epi8(_mm256_blendv_epi8(num_b, num_g, _mm256_cmpeq_epi32(v, g)),
                                         num_r, _mm256_cmpeq_epi32(v, r));
  __m256i h = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(num, hdiv), half), HSV_SHIFT);
  h = _mm256_add_epi32(h, _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), h),
                                           _mm256_set1_epi32(HUE_RANGE)));
  h_out = _mm256_i32gather_ps(t.h, h, 4);
  s_out = _mm256_i32gather_ps(t.s, s, 4);
  v_out = _mm256_cvtepi32_ps(_mm256_and_si256(v_sdiv, _mm256_set1_epi32(255)));
}

NEMRAK_AVX2 inline __m256i truncated_byte(__m256 x) {
  const __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(x, _mm256_set1_ps(255.0f)));
  return _mm256_min_epi32(_mm256_max_epi32(q, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

// HSV -> RGB of eight pixels as OpenCV's vector code does it; one RGB pixel
// per 32-bit lane.
NEMRAK_AVX2 inline __m256i backward8(__m256 h, __m256 s, __m256 v) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 hf = _mm256_mul_ps(h, _mm256_set1_ps(HUE_SCALE));
  const __m256 sector = _mm256_round_ps(hf, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 f = _mm256_sub_ps(hf, sector);
  s = _mm256_mul_ps(s, _mm256_set1_ps(INV_255));
  v = _mm256_mul_ps(v, _mm256_set1_ps(INV_255));
  const __m256i k = _mm256_cvttps_epi32(sector);
  // Odd sectors use t2 (of f), even ones t3 (of 1 - f): call it tx.
  const __m256 odd = _mm256_castsi256_ps(_mm256_slli_epi32(k, 31));
  const __m256 x = _mm256_blendv_ps(_mm256_sub_ps(one, f), f, odd);
  const __m256i t0 = truncated_byte(v);
  const __m256i t1 = truncated_byte(_mm256_mul_ps(v, _mm256_sub_ps(one, s)));
  const __m256i tx = truncated_byte(_mm256_mul_ps(v, _mm256_fnmadd_ps(s, x, one)));
  const __m256i candidates =
      _mm256_or_si256(_mm256_or_si256(t0, _mm256_slli_epi32(t1, 8)), _mm256_slli_epi32(tx, 16));
  // Per sector, which candidate byte (0: t0, 1: t1, 2: tx) becomes r, g and b;
  // byte 3 stays zero.
  const __m256i pick = _mm256_setr_epi32(0x80010200, 0x80010002, 0x80020001, 0x80000201, 0x80000102,
                                         0x80020100, 0, 0);
  // pshufb indexes bytes within each 128-bit half: offset every lane's picks.
  const __m256i lane = _mm256_setr_epi32(0, 0x040404, 0x080808, 0x0c0c0c,  //
                                         0, 0x040404, 0x080808, 0x0c0c0c);
  const __m256i control = _mm256_add_epi32(_mm256_permutevar8x32_epi32(pick, k), lane);
  return _mm256_shuffle_epi8(candidates, control);
}

NEMRAK_AVX2 inline __m256i hsv_as_pixels(__m256 h, __m256 s, __m256 v) {
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_cvttps_epi32(h), _mm256_slli_epi32(_mm256_cvttps_epi32(s), 8)),
      _mm256_slli_epi32(_mm256_cvttps_epi32(v), 16));
}

NEMRAK_AVX2 inline void hsv_from_bytes8(const std::uint8_t* p, __m256& h, __m256& s, __m256& v) {
  __m256i hi, si, vi;
  load8(p, hi, si, vi);
  h = _mm256_cvtepi32_ps(hi);
  s = _mm256_cvtepi32_ps(si);
  v = _mm256_cvtepi32_ps(vi);
}

enum class Stage { whole, forward, backward };

// One row of `width` pixels. Whole blocks go through the vector code, the
// tail pixel by pixel, as OpenCV splits its rows.
template <Stage stage>
NEMRAK_AVX2 void convert_row(const std::uint8_t* src, std::uint8_t* dst, int width,
                             const ChannelTables& t) {
  alignas(32) std::uint8_t block[3 * BLOCK + 4];
  int x = 0;
  for (; x + BLOCK <= width; x += BLOCK) {
    for (int i = 0; i < BLOCK; i += 8) {
      const std::uint8_t* p = src + 3 * (x + i);
      __m256 h, s, v;
      if constexpr (stage == Stage::backward) {
        hsv_from_bytes8(p, h, s, v);
      } else {
        forward8(p, t, h, s, v);
      }
      if constexpr (stage == Stage::forward) {
        store8(hsv_as_pixels(h, s, v), block + 3 * i);
      } else {
        store8(backward8(h, s, v), block + 3 * i);
      }
    }
    std::memcpy(dst + 3 * x, block, 3 * BLOCK);
  }
  for (; x < width; ++x) {
    const std::uint8_t* p = src + 3 * x;
    std::uint8_t* out = dst + 3 * x;
    float h = p[0], s = p[1], v = p[2];
    if constexpr (stage != Stage::backward) {
      const Hsv hsv = forward_pixel(p[0], p[1], p[2]);
      h = t.h[hsv.h];
      s = t.s[hsv.s];
      v = t.v[hsv.v];
    }
    if constexpr (stage == Stage::forward) {
      out[0] = static_cast<std::uint8_t>(h);
      out[1] = static_cast<std::uint8_t>(s);
      out[2] = static_cast<std::uint8_t>(v);
    } else {
      backward_tail_pixel(h, s, v, out);
    }
  }
}

template <Stage stage>
void convert(const cv::Mat& src, const ChannelTables& t, cv::Mat& dst) {
  dst.create(src.size(), CV_8UC3);
  // Rows in parallel as OpenCV's own conversions split them: one thread when
  // OpenCV is set to one.
  cv::parallel_for_(
      cv::Range(0, src.rows),
      [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
          convert_row<stage>(src.ptr<std::uint8_t>(y), dst.ptr<std::uint8_t>(y), src.cols, t);
        }
      },
      static_cast<double>(src.total()) / (1 << 16));
}

// ------------------------------------------------------------------ self-check

// Compares both halves with OpenCV on a small image whose rows hold whole
// blocks and a tail: pseudo-random colours, plus HSV values on which the
// fused and unfused, truncating and rounding forms of the candidates differ.
bool matches_opencv() {
  constexpr int ROWS = 8, COLS = BLOCK + 8;
  static constexpr std::uint8_t TELLING[][3] = {
      {3, 90, 255},  {3, 140, 170}, {3, 150, 153},  {3, 170, 80},  {13, 45, 145},
      {13, 55, 135}, {13, 99, 175}, {35, 165, 255}, {39, 135, 85}, {43, 187, 225}};
  constexpr int N_TELLING = sizeof TELLING / sizeof TELLING[0];
  constexpr int CYCLE = 64;  // every telling value lands in blocks and in tails
  cv::Mat rgb(ROWS, COLS, CV_8UC3), hsv(ROWS, COLS, CV_8UC3);
  std::uint32_t state = 12345;
  for (int i = 0; i < ROWS * COLS; ++i) {
    state = state * 1664525u + 1013904223u;
    const int j = i % CYCLE;
    rgb.at<cv::Vec3b>(i / COLS, i % COLS) =
        cv::Vec3b(state >> 24, (state >> 16) & 255, (state >> 8) & 255);
    hsv.at<cv::Vec3b>(i / COLS, i % COLS) =
        j < N_TELLING ? cv::Vec3b(TELLING[j][0], TELLING[j][1], TELLING[j][2])
                      : cv::Vec3b((state >> 24) % HUE_RANGE, (state >> 16) & 255, state & 255);
  }
  cv::Mat want_hsv, want_rgb, got_hsv, got_rgb;
  cv::cvtColor(rgb, want_hsv, cv::COLOR_RGB2HSV);
  cv::cvtColor(hsv, want_rgb, cv::COLOR_HSV2RGB);
  convert<Stage::forward>(rgb, identity_tables(), got_hsv);
  convert<Stage::backward>(hsv, identity_tables(), got_rgb);
  return cv::norm(got_hsv, want_hsv, cv::NORM_INF) == 0 &&
         cv::norm(got_rgb, want_rgb, cv::NORM_INF) == 0;
}

void require_fused(const cv::Mat& img, const cv::Mat* lut) {
  NEMRAK_CHECK(hsv_fused_supported(), AssertionError, "the fused HSV pass needs AVX2 and FMA");
  NEMRAK_CHECK(img.type() == CV_8UC3, ValueError, "expected an 8-bit three-channel image");
  NEMRAK_CHECK(!lut || (lut->type() == CV_8UC3 && lut->total() == 256 && lut->isContinuous()),
               ValueError, "expected a (1, 256) 8-bit three-channel table");
}

}  // namespace

bool hsv_fused_supported() {
  static const bool cpu = [] {
    __builtin_cpu_init();  // callers may run before static constructors have
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  // OpenCV picks its colour code by the CPU features it currently sees: it
  // may be told to ignore some, or cv::setUseOptimized(false) may hide them.
  return cpu && cv::checkHardwareSupport(CV_CPU_AVX2) && cv::checkHardwareSupport(CV_CPU_FMA3);
}

bool hsv_fused_available() {
  if (!hsv_fused_supported()) return false;
  // The self-check catches any other difference: another OpenCV build or version.
  static const bool matches = matches_opencv();
  return matches;
}

void hsv_fused(const cv::Mat& rgb, const cv::Mat& lut, cv::Mat& dst) {
  require_fused(rgb, &lut);
  convert<Stage::whole>(rgb, channel_tables(lut), dst);
}

void hsv_fused_forward(const cv::Mat& rgb, const cv::Mat& lut, cv::Mat& dst) {
  require_fused(rgb, &lut);
  convert<Stage::forward>(rgb, channel_tables(lut), dst);
}

void hsv_fused_backward(const cv::Mat& hsv, cv::Mat& dst) {
  require_fused(hsv, nullptr);
  convert<Stage::backward>(hsv, identity_tables(), dst);
}

}  // namespace nemrak::data::detail
