#pragma once
// The demo data set: synthetic scenes written as three training sources of
// different annotation kinds (VEXA XML with every task, per-image VOC with
// boxes, COCO JSON with polygons), a fully labelled VEXA validation source,
// unlabelled larger scenes for tiled prediction, and the data.yaml manifest.
// The same options give byte-identical files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "demo_scene.hpp"

namespace nemrak::app {

struct DemoOptions {
  std::uint32_t seed = 0;
  int train_images = 120;  // per training source
  int val_images = 40;
  int holdout_images = 4;
  int size = 160;  // side of the training and validation images
  int holdout_width = 480;
  int holdout_height = 320;
};

struct DemoReport {
  int images = 0;     // annotated images
  int instances = 0;  // annotated objects
  int holdout = 0;    // unlabelled scenes
};

// First line of every manifest the generator writes; a folder whose data.yaml
// starts with it may be regenerated in place.
inline constexpr std::string_view DEMO_MARKER = "# nemrak demo data";

// Writes the demo data set into `dir` (created when missing). A folder that
// holds anything else than earlier demo data is refused (ValueError), so that
// no stale annotation file of another set can be read with the new one.
// `progress(done, total)` is called after every image.
DemoReport write_demo_data(const std::filesystem::path& dir, const DemoOptions& options,
                           const std::function<void(int, int)>& progress = {});

namespace detail {
// The annotation texts of one source, as written to disk.
std::string vexa_xml(const std::vector<Scene>& scenes, const std::vector<std::string>& names);
std::string voc_xml(const Scene& scene, const std::string& name);
std::string coco_json(const std::vector<Scene>& scenes, const std::vector<std::string>& names);
// The generator seed of one image: sources and images draw independently.
std::uint32_t image_seed(std::uint32_t seed, int source, int index);
}  // namespace detail

}  // namespace nemrak::app
