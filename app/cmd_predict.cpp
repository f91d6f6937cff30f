// `nemrak predict`: one predictor over a list of images, optionally tiled;
// drawn images and VEXA / COCO exports.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>

#include "commands.hpp"
#include "nemrak/export/coco.hpp"
#include "nemrak/export/vexa.hpp"
#include "nemrak/infer/runner.hpp"
#include "nemrak/infer/tiling.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/files.hpp"
#include "nemrak/utils/viz.hpp"
#include "progress.hpp"

namespace nemrak::app {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

struct PredictArgs {
  std::vector<std::string> images;
  std::string weights;
  double conf = 0.25;
  std::string tile;  // empty: no tiling; "auto" or a side in pixels
  double overlap = 0.25;
  std::string out;
  std::vector<std::pair<std::string, std::string>> exports;  // (format, file)
  std::string device;
};

// The tile side for an image, or nullopt for a single pass over the whole image.
std::optional<std::int64_t> tile_side(const std::string& tile, int w, int h,
                                      std::int64_t img_size) {
  if (tile.empty()) return std::nullopt;
  if (tile == "auto") return infer::auto_tile_size(w, h, img_size);
  std::int64_t side = 0;
  const auto [end, ec] = std::from_chars(tile.data(), tile.data() + tile.size(), side);
  NEMRAK_CHECK(ec == std::errc() && end == tile.data() + tile.size(), ValueError,
               "--tile: expected a size in pixels or 'auto', got '{}'", tile);
  return side;  // tiled_predict refuses sizes below 1
}

cv::Mat read_rgb(const std::string& path) {
  cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  NEMRAK_CHECK(!bgr.empty(), OSError, "{}: cannot read the image", path);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

// The drawing, encoded in the input's own format, written atomically.
void write_drawing(const fs::path& path, const cv::Mat& bgr) {
  std::string ext = path.extension().string();
  if (ext.empty()) ext = ".png";
  std::vector<std::uint8_t> bytes;
  NEMRAK_CHECK(cv::imencode(ext, bgr, bytes), OSError, "{}: cannot encode the drawing",
               path.string());
  utils::replace_file(path,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void run_predict(const PredictArgs& a) {
  for (const auto& [format, file] : a.exports) {
    NEMRAK_CHECK(format == "vexa" || format == "coco", ValueError,
                 "--export: format must be 'vexa' or 'coco', got '{}'", format);
  }
  infer::Predictor predictor(
      a.weights, a.device.empty() ? std::nullopt : std::optional<std::string>(a.device));
  const infer::PredictFn fn = [&](const cv::Mat& img, double conf, const std::optional<json>& cc) {
    return predictor(img, conf, cc);
  };
  if (!a.out.empty()) fs::create_directories(a.out);

  std::vector<json> results;
  std::int64_t detections = 0;
  Progress progress("predict", static_cast<std::int64_t>(a.images.size()));
  for (const std::string& path : a.images) {
    const cv::Mat rgb = read_rgb(path);
    json result;
    if (auto side = tile_side(a.tile, rgb.cols, rgb.rows, predictor.img_size)) {
      infer::TiledOptions opt;
      opt.conf = a.conf;
      opt.tile = *side;
      opt.overlap = a.overlap;
      result = infer::tiled_predict(fn, rgb, opt);
    } else {
      result = fn(rgb, a.conf, std::nullopt);
    }
    // The exporters name and size each image from these keys.
    const std::string name = fs::path(path).filename().string();
    result["file_name"] = name;
    result["width"] = rgb.cols;
    result["height"] = rgb.rows;
    const std::vector<json> dets = result["detections"].get<std::vector<json>>();
    detections += static_cast<std::int64_t>(dets.size());
    if (!a.out.empty()) {
      write_drawing(fs::path(a.out) / name,
                    utils::draw_detection_dicts(rgb, dets, predictor.class_names));
    }
    results.push_back(std::move(result));
    progress.update(static_cast<std::int64_t>(results.size()));
  }
  progress.finish();
  std::printf("predicted %zu images: %lld detections%s\n", results.size(),
              static_cast<long long>(detections),
              a.out.empty() ? "" : fmt::format("; drawings in {}", a.out).c_str());
  for (const auto& [format, file] : a.exports) {
    if (fs::path(file).has_parent_path()) fs::create_directories(fs::path(file).parent_path());
    if (format == "vexa") {
      exporters::write_vexa_xml(results, file, predictor.class_names);
    } else {
      exporters::write_coco_json(results, file, predictor.class_names);
    }
    std::printf("wrote %s export %s\n", format.c_str(), file.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

void add_predict_command(CLI::App& app) {
  auto a = std::make_shared<PredictArgs>();
  CLI::App* cmd = app.add_subcommand("predict", "predict images with a trained checkpoint");
  cmd->add_option("IMAGES", a->images, "image files")->required();
  cmd->add_option("--weights", a->weights, "checkpoint (best.pt or last.pt)")->required();
  cmd->add_option("--conf", a->conf, "confidence threshold of classes without a calibrated one")
      ->capture_default_str();
  cmd->add_option("--tile", a->tile,
                  "tile side in pixels, or 'auto' (tiles only for images much larger than the "
                  "training size); no tiling when absent");
  cmd->add_option("--overlap", a->overlap, "overlap of neighbouring tiles")->capture_default_str();
  cmd->add_option("--out", a->out, "folder for the drawn images");
  cmd->add_option("--export", a->exports, "FORMAT FILE: write a 'vexa' or 'coco' annotation file");
  cmd->add_option("--device", a->device, "cpu, cuda or cuda:N (default: cuda when available)");
  cmd->callback([a] { run_predict(*a); });
}

}  // namespace nemrak::app
