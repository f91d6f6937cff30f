#pragma once
// The groups of benchmark inputs: each writes its files under the output
// folder from its own random stream. Sizes and vocabularies are those the
// benchmarks expect (see README.md, "Benchmark inputs").
#include <array>
#include <filesystem>
#include <string_view>

#include "rng.hpp"

namespace nemrak::bench::inputs {

namespace fs = std::filesystem;

inline constexpr int kImageW = 1280, kImageH = 720;  // annotated and drawn images
inline constexpr int kNet = 640;                     // network input side

inline constexpr std::array<std::string_view, 11> kLabels = {
    "car",  "truck", "bus",      "person", "bicycle", "traffic_light",
    "sign", "road",  "building", "lane",   "curb"};
inline constexpr std::array<std::string_view, 5> kTags = {"night", "rain", "fog", "snow", "glare"};
inline constexpr std::array<std::string_view, 5> kKeypointNames = {"nose", "left_eye", "right_eye",
                                                                   "left_ear", "right_ear"};
inline constexpr std::array<std::string_view, 20> kVocClasses = {
    "aeroplane", "bicycle",     "bird",  "boat",        "bottle", "bus",      "car",
    "cat",       "chair",       "cow",   "diningtable", "dog",    "horse",    "motorbike",
    "person",    "pottedplant", "sheep", "sofa",        "train",  "tvmonitor"};

// annotations.xml: `images` VEXA images with every shape kind.
void write_annotations(const fs::path& out, int images, Rng& rng);
// voc/NNNNNN.xml: `files` VOC annotations of 10 objects each.
void write_voc(const fs::path& out, int files, Rng& rng);
// images/: `images` PNGs of drawn shapes and the shapes themselves as NPY.
void write_images(const fs::path& out, int images, Rng& rng);
// head/: raw detection-head outputs of `batch` images and the anchor table.
void write_head(const fs::path& out, int batch, Rng& rng);
// maskeval/: ground-truth and predicted polygons of `images` images.
void write_maskeval(const fs::path& out, int images, Rng& rng);
// collate/: per-object targets of `images` images.
void write_collate(const fs::path& out, int images, Rng& rng);

}  // namespace nemrak::bench::inputs
