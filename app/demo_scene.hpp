#pragma once
// Synthetic street scenes for the demo data: a few clearly separated objects
// of the example label space, each class with its own colour and outline, on a
// plain road-grey background, with visible cues for the four image tags.
#include <array>
#include <opencv2/core/mat.hpp>
#include <string_view>
#include <vector>

#include "nemrak/data/types.hpp"
#include "nemrak/utils/random.hpp"

namespace nemrak::app {

// Category names in label-space order (configs/taxonomy.yaml).
inline constexpr std::array<std::string_view, 7> DEMO_CLASSES = {
    "person", "car", "truck", "bus", "bicycle", "traffic_sign", "lane_marking"};
inline constexpr int PERSON = 0;
inline constexpr int LANE = 6;
// Tag names in label-space order.
inline constexpr std::array<std::string_view, 4> DEMO_TAGS = {"night", "rain", "fog", "tunnel"};
// The person's keypoints in label-space order. "left" always lies on the image's
// right (the figure faces the viewer), which a horizontal flip keeps true.
inline constexpr std::array<std::string_view, 17> PERSON_KEYPOINTS = {
    "nose",           "left_eye",   "right_eye",   "left_ear",   "right_ear",   "left_shoulder",
    "right_shoulder", "left_elbow", "right_elbow", "left_wrist", "right_wrist", "left_hip",
    "right_hip",      "left_knee",  "right_knee",  "left_ankle", "right_ankle"};

struct DemoObject {
  int cls = 0;
  data::Box box{};            // tight box of the geometry
  data::Points polygon;       // outline (every class but lane_marking)
  data::Points polyline;      // lane_marking only, left end first
  data::Keypoints keypoints;  // person only: 17 visible rows
};

struct Scene {
  int width = 0;
  int height = 0;
  std::vector<DemoObject> objects;
  std::array<bool, 4> tags{};       // in DEMO_TAGS order
  std::array<int, 3> background{};  // BGR road colour
};

struct SceneOptions {
  int min_objects = 1;
  int max_objects = 4;
  bool lanes = true;    // may draw a lane marking
  bool persons = true;  // may draw persons
  bool weather = true;  // may set tags (and draw their cues)
};

// A random scene of `width` x `height` pixels. Coordinates are multiples of
// 1/4 pixel, so every written number is exact.
Scene make_scene(utils::RandomState& rng, int width, int height, const SceneOptions& options);

// The scene drawn as an 8-bit BGR image; draws its pixel noise from `rng`.
cv::Mat render_scene(const Scene& scene, utils::RandomState& rng);

}  // namespace nemrak::app
