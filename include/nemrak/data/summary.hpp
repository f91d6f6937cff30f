#pragma once
// A summary of loaded sources: images and instances per task, and the labels
// that the label space skipped.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "nemrak/data/sources.hpp"

namespace nemrak::data {

struct SourceSummary {
  std::string name;
  std::string split;
  Provides provides;
  std::int64_t images = 0;
  std::int64_t instances = 0;
  std::int64_t ignored = 0;  // instances flagged ignore
  std::int64_t boxes = 0;    // instances per geometry kind
  std::int64_t polygons = 0;
  std::int64_t keypoints = 0;
  std::int64_t polylines = 0;
  std::int64_t tagged_images = 0;  // images with at least one tag set
};

struct Summary {
  std::vector<SourceSummary> sources;
  std::map<std::string, std::int64_t> unknown_counts;  // the label space's, "{kind}:{name}"
};

Summary summarize_sources(const std::vector<SourceData>& sources, const Taxonomy& taxonomy);
// One console line per source, then one per skipped label.
std::vector<std::string> summary_lines(const Summary& summary);

}  // namespace nemrak::data
