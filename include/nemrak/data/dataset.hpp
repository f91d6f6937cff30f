#pragma once
// The training dataset: image records of loaded sources turned into
// DatasetItems in letterboxed-input pixels, with or without augmentation.
#include <cstdint>
#include <utility>
#include <vector>

#include "nemrak/data/augment.hpp"
#include "nemrak/data/collate.hpp"
#include "nemrak/data/schema.hpp"
#include "nemrak/data/sources.hpp"
#include "nemrak/data/taxonomy.hpp"

namespace nemrak::data {

// The most instance rows one image contributes to a batch.
inline constexpr std::int64_t INSTANCE_CAP = 128;

struct DatasetOptions {
  bool augment = false;  // training augmentation; otherwise letterbox only
  HsvJitterOptions hsv{};
  double flip_p = 0.5;
  // The square network input: `size` (its side, the run's img_size) and
  // `pad_value` also shape the letterbox without augmentation.
  ScaleTranslateOptions scale_translate{};
  int pline_n = 16;  // polyline points per row
};

class MTDataset {
 public:
  using Entry = std::pair<ImageRecord, Provides>;

  MTDataset(std::vector<Entry> entries, const Taxonomy& taxonomy, DatasetOptions opt = {});
  // Every record of `sources` (of any split) paired with its source's flags.
  MTDataset(const std::vector<SourceData>& sources, const Taxonomy& taxonomy,
            DatasetOptions opt = {});

  std::size_t size() const { return entries_.size(); }
  const Entry& entry(std::size_t i) const { return entries_.at(i); }
  // Keypoint rows per instance row: the largest keypoint count of the label space.
  std::int64_t num_keypoints() const { return num_kpts_; }
  const DatasetOptions& options() const { return opt_; }

  // The targets of image i. Safe to call from several loader threads at once:
  // random draws come from the calling thread's np_random().
  //   augment: hsv_jitter (3 draws), one random() for the flip (always drawn),
  //            then scale_translate's draws;
  //   otherwise: no draws.
  // IndexError for i out of range; OSError when the image cannot be read;
  // ValueError when its size differs from the record's.
  DatasetItem get(std::size_t i) const;

 private:
  std::vector<Entry> entries_;
  Taxonomy taxonomy_;
  DatasetOptions opt_;
  std::int64_t num_kpts_ = 0;
};

}  // namespace nemrak::data
