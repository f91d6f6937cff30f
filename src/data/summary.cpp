/*
 * Counts images, instances and each annotation kind per loaded source, then formats one text line
 * per source followed by one line per skipped unknown label. summarize_sources reads the
 * taxonomy's unknown-label counts once at the end, so they reflect the lookups made while the
 * sources were parsed.
 */
#include "nemrak/data/summary.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "nemrak/data/taxonomy.hpp"
#include "nemrak/utils/pyfmt.hpp"

namespace nemrak::data {

Summary summarize_sources(const std::vector<SourceData>& sources, const Taxonomy& taxonomy) {
  Summary summary;
  for (const SourceData& source : sources) {
    SourceSummary s{source.name, source.split, source.provides};
    s.images = static_cast<std::int64_t>(source.records.size());
    for (const ImageRecord& record : source.records) {
      // An image counts as tagged only if some tag is nonzero; an all-zero vector from empty_tags
      // does not count.
      if (record.tags &&
          std::any_of(record.tags->begin(), record.tags->end(), [](float v) { return v != 0.0f; }))
        ++s.tagged_images;
      for (const Instance& inst : record.instances) {
        ++s.instances;
        // Each boolean adds 0 or 1, and one instance can add to several kind counters, so their
        // sum can exceed instances.
        s.ignored += inst.ignore;
        s.boxes += inst.box.has_value();
        s.polygons += !inst.polygon.empty();
        s.keypoints += inst.keypoints.has_value();
        s.polylines += inst.polyline.has_value();
      }
    }
    summary.sources.push_back(std::move(s));
  }
  summary.unknown_counts = taxonomy.unknown_counts();
  return summary;
}

std::vector<std::string> summary_lines(const Summary& summary) {
  std::vector<std::string> lines;
  for (const SourceSummary& s : summary.sources) {
    std::vector<std::string> tasks;
    // Only the enabled tasks are listed, in PROVIDE_KEYS order.
    for (std::string_view key : PROVIDE_KEYS)
      if (s.provides.at(key)) tasks.emplace_back(key);
    lines.push_back(fmt::format(
        "{} [{}] provides {}: {} images, {} instances ({} ignored; {} boxes, {} polygons, "
        "{} keypoint sets, {} polylines), {} tagged images",
        utils::repr_str(s.name), s.split, utils::list_form(tasks), s.images, s.instances, s.ignored,
        s.boxes, s.polygons, s.keypoints, s.polylines, s.tagged_images));
  }
  // unknown_counts is a std::map, so these lines come sorted by their "kind:name" key.
  for (const auto& [label, count] : summary.unknown_counts)
    lines.push_back(fmt::format("skipped unknown label {}: {}", label, count));
  return lines;
}

}  // namespace nemrak::data
