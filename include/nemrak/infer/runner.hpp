#pragma once
// The predictor: a trained checkpoint that predicts one RGB image per call, in
// the image's own pixels, with class names, polygons and tag names.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <c10/core/Device.h>
#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "nemrak/data/taxonomy.hpp"
#include "nemrak/infer/predict.hpp"
#include "nemrak/models/model.hpp"
#include "nemrak/utils/pyjson.hpp"

namespace nemrak::infer {

using utils::json;

// The device of a device text ("cpu", "cuda", "cuda:1"); none: CUDA when
// available, else the CPU. ValueError for a text that names no device
// ("unknown device 'gpu'"), a device other than the CPU or CUDA, or CUDA on a
// machine without one.
c10::Device choose_device(const std::optional<std::string>& text);

class Predictor {
 public:
  // Loads the checkpoint at `weights`: its EMA weights when it has them (the
  // weights validation scored), else its model weights. `device` is a device
  // text ("cpu", "cuda", "cuda:1"); none picks CUDA when available, else the CPU.
  // OSError for a missing file; ValueError for a file that is not a checkpoint,
  // a checkpoint without `config` or `config["taxonomy"]`, weights that do not
  // fit the configuration, or an unknown device.
  explicit Predictor(const std::string& weights,
                     const std::optional<std::string>& device = std::nullopt);

  // ImageResult {"detections": [Detection...], "tags": {name: probability}} for
  // an 8-bit RGB image (a view into a larger image is fine). A Detection holds
  // "cls", "score", "box", and where they apply "polygons", "polyline",
  // "keypoints"; "tags" only when the model has a tag head.
  //
  // Thresholds: a class with a threshold in `config["infer"]["class_conf"]` or
  // in `class_conf` (whose entries win) keeps scores at or above it, as the
  // calibration sweep counted them; every other class keeps scores strictly
  // above `conf`, as postprocess does. A threshold that is not a number is a
  // ValueError; a class name outside the label space is warned about and ignored.
  json operator()(const cv::Mat& img_rgb, double conf = 0.25,
                  const std::optional<json>& class_conf = std::nullopt) const;

  // The decoding settings shared with calibration: `nms_iou`, `max_det` and
  // `mask_thresh` of config["infer"] (0.7, 300, 0.5), `box_offset` of
  // config["model"] (0.0), the model's sizes and refine head.
  const PostprocessOptions& postprocess_options() const { return post_; }

  data::Taxonomy taxonomy;               // rebuilt from config["taxonomy"]
  std::vector<std::string> class_names;  // by class index
  json config;                           // the checkpoint's run configuration
  std::int64_t img_size = 640;           // config["train"]["img_size"]
  c10::Device device{c10::kCPU};
  models::MultiTaskModel model{nullptr};  // in eval mode on `device`
  std::int64_t num_kpts = 0;
  std::int64_t n_pline = 0;

 private:
  struct Loaded;
  static Loaded load(const std::string& weights);
  Predictor(Loaded loaded, const std::optional<std::string>& device);

  PostprocessOptions post_;  // decoding settings of the configuration
};

}  // namespace nemrak::infer
