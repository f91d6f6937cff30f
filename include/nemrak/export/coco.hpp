#pragma once
// Writes per-image results as one COCO JSON annotation file.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace nemrak::exporters {

// Lowest keypoint confidence written as visible (v 2); less confident points keep
// their coordinates with v 0.
inline constexpr double KPT_VIS = 0.5;

// Writes `results` (ImageResult maps in original-image pixels) to `path` and
// returns the path value. Category ids are the 1-based positions in
// `class_names` (a repeated name maps to its later id); a detection matches by
// the exact text of its "cls". Counted problems are warned after the write.
// Every coordinate and score must be finite (ValueError naming the image and
// field); nothing is written when the call fails.
std::filesystem::path write_coco_json(const std::vector<nlohmann::ordered_json>& results,
                                      const std::filesystem::path& path,
                                      const std::vector<std::string>& class_names);

}  // namespace nemrak::exporters
