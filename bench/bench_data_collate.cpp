// Collation of the generated 256 per-image target sets (640 input, masks at 320,
// 17 keypoints, 16-point polylines, 5 tags) in batches of 16, one thread.
// Baseline: one pass writing as many bytes as a batch holds into freshly
// allocated memory (target: collate within 1.3x of it).
#include <benchmark/benchmark.h>

#include <ATen/Parallel.h>

#include <cstring>

#include "bench_common.hpp"
#include "nemrak/data/collate.hpp"
#include "nemrak/utils/npy.hpp"

namespace {

using nemrak::data::DatasetItem;
using nemrak::utils::read_npy;

// Loaded items, or the reason they could not be loaded; the error is empty only when loading
// succeeded.
struct Items {
  std::vector<DatasetItem> items;
  std::string error;
};

// Copies n leading-index rows, starting at row start, out of the array's raw bytes read as type t.
// row counts elements per leading index: for shape (N, 17, 3) of float, row 51 and start 10 begin
// 10 * 51 * 4 = 2040 bytes in. The clone gives the tensor its own storage, so it outlives the
// NpyArray that is destroyed when the loading lambda returns.
at::Tensor rows_of(const nemrak::utils::NpyArray& a, at::ScalarType t, std::int64_t start,
                   std::int64_t n) {
  std::vector<std::int64_t> shape = a.shape;
  const std::int64_t row = a.size() / shape[0];
  shape[0] = n;
  const auto elem = static_cast<std::int64_t>(at::elementSize(t));
  return at::from_blob(const_cast<unsigned char*>(a.data.data()) + start * row * elem, shape, t)
      .clone();
}

// Each image: its objects, then its polylines as further rows.
const Items& items() {
  // A static local, so the arrays are read and the items built once per process, on whichever
  // benchmark calls first.
  static const Items loaded = [] {
    Items out;
    out.error = nemrak::bench::inputs_missing("collate");
    // Inputs absent: return no items, with the error that makes both benchmarks skip.
    if (!out.error.empty()) return out;
    try {
      const std::string dir = nemrak::bench::data_dir() + "/collate/";
      const auto n_obj = read_npy(dir + "n_obj.npy"), n_line = read_npy(dir + "n_line.npy");
      const auto boxes = read_npy(dir + "boxes.npy"), classes = read_npy(dir + "classes.npy");
      const auto rects = read_npy(dir + "mask_rects.npy"), kpts = read_npy(dir + "keypoints.npy");
      const auto lines = read_npy(dir + "polylines.npy"), tags = read_npy(dir + "tags.npy");
      const auto* no = n_obj.as<std::int32_t>();
      const auto* nl = n_line.as<std::int32_t>();
      const auto* rc = rects.as<std::int32_t>();
      // K keypoints per object, P points per polyline, S the mask side (half the 640 input).
      const std::int64_t K = kpts.shape[1], P = lines.shape[1], S = 320;
      // n_obj and n_line hold per-image counts over flat arrays, so these running offsets locate
      // each image's rows: image i's objects are rows [obj, obj + o).
      std::int64_t obj = 0, line = 0;
      for (std::int64_t i = 0; i < n_obj.shape[0]; ++i) {
        const std::int64_t o = no[i], l = nl[i], n = o + l;
        DatasetItem it;
        it.img = at::full({3, 640, 640}, 114, at::kByte);
        auto line_pts = rows_of(lines, at::kFloat, line, l);
        // A polyline's box is its per-coordinate minimum and maximum over its P points,
        // concatenated as (x0, y0, x1, y1); points (3, 5) and (10, 2) give (3, 2, 10, 5).
        it.gt_boxes =
            at::cat({rows_of(boxes, at::kFloat, obj, o),
                     at::cat({std::get<0>(line_pts.min(1)), std::get<0>(line_pts.max(1))}, 1)});
        // Every polyline row gets class 9.
        it.gt_cls = at::cat({rows_of(classes, at::kLong, obj, o), at::full({l}, 9, at::kLong)});
        it.gt_ignore = at::zeros({n}, at::kBool);
        // Polyline rows carry zero keypoints, marked invalid below.
        it.gt_kpts = at::cat({rows_of(kpts, at::kFloat, obj, o), at::zeros({l, K, 3})});
        it.kpt_valid = at::cat({at::ones({o}, at::kBool), at::zeros({l}, at::kBool)});
        it.gt_masks = at::zeros({n, S, S}, at::kByte);
        // Each object's rectangle is (x0, y0, x1, y1) with exclusive ends: rows y0..y1-1 and
        // columns x0..x1-1 are set to 1, and polyline rows keep empty masks.
        for (std::int64_t j = 0; j < o; ++j) {
          const auto* r = rc + 4 * (obj + j);
          it.gt_masks[j].slice(0, r[1], r[3]).slice(1, r[0], r[2]).fill_(1);
        }
        // Masks and keypoints are valid for object rows only; polyline validity is the opposite.
        it.mask_valid = it.kpt_valid.clone();
        it.gt_plines = at::cat({at::zeros({o, P, 2}), line_pts});
        it.pline_valid = it.kpt_valid.logical_not();
        // Row i of the tags array, with the leading dimension of 1 dropped.
        it.gt_tags = rows_of(tags, at::kFloat, i, 1)[0];
        it.has_rect = it.has_polygon = it.has_keypoint = it.has_polyline = it.has_tags = true;
        out.items.push_back(std::move(it));
        obj += o;
        line += l;
      }
    } catch (const std::exception& e) {
      // Setting the error makes both benchmarks skip, even though some items may already have been
      // pushed.
      out.error = nemrak::bench::missing_inputs(e.what());
    }
    return out;
  }();
  return loaded;
}

void BM_Collate(benchmark::State& state) {
  at::set_num_threads(1);
  const auto& in = items();
  if (nemrak::bench::skipped(state, in.error)) return;
  constexpr std::size_t B = 16;
  std::size_t next = 0;
  for (auto _ : state) {
    // With 256 items, next runs 0, 16, …, 240 and then wraps to 0, so every batch of 16 stays
    // inside the vector.
    std::vector<DatasetItem> batch(in.items.begin() + next, in.items.begin() + next + B);
    benchmark::DoNotOptimize(nemrak::data::collate(batch));
    next = (next + B) % in.items.size();
  }
  // Items here are images, so the rate is comparable with the baseline's.
  state.SetItemsProcessed(state.iterations() * B);
}
BENCHMARK(BM_Collate)->Unit(benchmark::kMillisecond);

void BM_CollateBaseline(benchmark::State& state) {
  at::set_num_threads(1);
  const auto& in = items();
  if (nemrak::bench::skipped(state, in.error)) return;
  constexpr std::size_t B = 16;
  // Each batch is collated once up front, and the byte counts of all its output tensors are
  // summed, giving 256 / 16 = 16 sizes.
  std::vector<std::size_t> bytes;  // output bytes of each batch
  for (std::size_t next = 0; next < in.items.size(); next += B) {
    std::vector<DatasetItem> batch(in.items.begin() + next, in.items.begin() + next + B);
    auto out = nemrak::data::collate(batch);
    std::size_t n = 0;
    out.for_each_tensor([&](std::string_view, const at::Tensor& t) { n += t.nbytes(); });
    bytes.push_back(n);
  }
  std::size_t next = 0;
  for (auto _ : state) {
    // A fresh allocation every iteration, filled so that every byte is written, as collate's
    // outputs are.
    at::Tensor out = at::empty({static_cast<std::int64_t>(bytes[next])}, at::kByte);
    std::memset(out.data_ptr(), 1, bytes[next]);
    benchmark::DoNotOptimize(out.data_ptr());
    next = (next + 1) % bytes.size();
  }
  state.SetItemsProcessed(state.iterations() * B);
}
BENCHMARK(BM_CollateBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
