#pragma once
// A tiny trained-shape checkpoint and a small labelled split for the
// predictor and calibration tests.
#include <filesystem>
#include <fstream>
#include <string>

#include <ATen/ATen.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "nemrak/data/taxonomy.hpp"
#include "nemrak/engine/checkpoint.hpp"
#include "nemrak/models/model.hpp"

namespace nemrak::test {

using json = nlohmann::ordered_json;

inline data::Taxonomy tiny_taxonomy() {
  return data::Taxonomy(json::parse(R"({
    "categories": [{"name": "person", "keypoints": ["head", "foot"]}, {"name": "car"},
                   {"name": "lane", "is_polyline": true}],
    "tags": [{"name": "night"}, {"name": "rain"}]})"));
}

// The run configuration of a tiny model with every head, 64-pixel input.
inline json tiny_run_config(std::int64_t nc = 3) {
  json config = json::parse(R"({
    "model": {"width_mult": 0.25, "neck": {"width": 16, "c2_ch": 8},
              "tasks": {"mask": {"n_protos": 4, "roi": 8, "refine_width": 8},
                        "keypoint": {"enabled": true, "num_kpts": 2},
                        "polyline": {"enabled": true, "n_points": 4}}},
    "train": {"img_size": 64, "val_batch": 2},
    "infer": {"nms_iou": 0.7}})");
  config["model"]["nc"] = nc;
  config["taxonomy"] = tiny_taxonomy().spec_dict();
  return config;
}

// The same weights for the same configuration, every time.
inline models::MultiTaskModel tiny_model(const json& config) {
  at::manual_seed(0);
  return models::MultiTaskModel(models::model_options(config["model"], 2));
}

inline std::string save_tiny_checkpoint(const std::filesystem::path& dir, const std::string& name,
                                        const json& config) {
  const auto model = tiny_model(config);
  const std::string path = (dir / name).string();
  engine::save_checkpoint(path, {.model = model.get(), .config = &config});
  return path;
}

inline cv::Mat noise_image(int h, int w, int seed = 0) {
  cv::Mat img(h, w, CV_8UC3);
  cv::RNG rng(static_cast<std::uint64_t>(seed) + 1);
  rng.fill(img, cv::RNG::UNIFORM, 0, 255);
  return img;
}

}  // namespace nemrak::test
