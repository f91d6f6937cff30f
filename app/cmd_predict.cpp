// `nemrak predict`: one predictor over a list of images, optionally tiled;
// drawn images and VEXA / COCO exports.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <set>

#include "commands.hpp"
#include "interrupt.hpp"
#include "nemrak/export/coco.hpp"
#include "nemrak/export/vexa.hpp"
#include "nemrak/infer/decode.hpp"
#include "nemrak/infer/runner.hpp"
#include "nemrak/infer/tiling.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/files.hpp"
#include "nemrak/utils/paths.hpp"
#include "nemrak/utils/pyfmt.hpp"
#include "nemrak/utils/viz.hpp"
#include "predict_names.hpp"
#include "preflight.hpp"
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

// --tile: nullopt for "auto" (or no tiling), else a side of at least the
// network's coarsest stride: a smaller tile is scaled up past any detail and
// would cost thousands of passes per image.
std::optional<std::int64_t> tile_argument(const std::string& tile) {
  if (tile.empty() || tile == "auto") return std::nullopt;
  std::int64_t side = 0;
  const auto [end, ec] = std::from_chars(tile.data(), tile.data() + tile.size(), side);
  NEMRAK_CHECK(ec == std::errc() && end == tile.data() + tile.size(), ValueError,
               "--tile: expected a size in pixels or 'auto', got '{}'", tile);
  const std::int64_t stride = infer::STRIDES.back();
  NEMRAK_CHECK(side >= stride, ValueError,
               "--tile: a tile must be at least {} pixels (the network's coarsest stride), got {}",
               stride, side);
  return side;
}

// The tile side for an image, or nullopt for a single pass over the whole image.
std::optional<std::int64_t> tile_side(const std::string& tile, std::optional<std::int64_t> fixed,
                                      int w, int h, std::int64_t img_size) {
  if (tile == "auto") return infer::auto_tile_size(w, h, img_size);
  return fixed;
}

// Model passes over one image: one per tile and one over the whole image, or
// a single one when one tile covers it.
std::int64_t passes(int w, int h, std::optional<std::int64_t> side, double overlap) {
  if (!side) return 1;
  const std::size_t tiles = infer::plan_tiles(w, h, *side, overlap).size();
  return tiles == 1 ? 1 : static_cast<std::int64_t>(tiles) + 1;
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
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  utils::replace_file(path,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Everything a mistake on the command line can break, before the checkpoint loads.
void check_arguments(const PredictArgs& a) {
  for (const auto& [format, file] : a.exports) {
    NEMRAK_CHECK(format == "vexa" || format == "coco", ValueError,
                 "--export: format must be 'vexa' or 'coco', got '{}'", format);
  }
  NEMRAK_CHECK(a.conf >= 0.0 && a.conf <= 1.0, ValueError,
               "--conf: a confidence must be in [0, 1], got {}", utils::repr_float(a.conf));
  NEMRAK_CHECK(a.overlap >= 0.0 && a.overlap < 1.0, ValueError,
               "--overlap: the overlap of tiles must be in [0, 1), got {}",
               utils::repr_float(a.overlap));
  if (!a.device.empty()) device_argument(a.device);
  std::set<std::string> seen;
  for (const std::string& path : a.images) {
    utils::check_regular_file(path);
    NEMRAK_CHECK(seen.insert(utils::abspath(path)).second, ValueError,
                 "{}: the image is given twice", path);
  }
  // Found now rather than after every image was predicted.
  if (!a.out.empty()) check_writable_folder(a.out, "--out " + a.out);
  for (const auto& [format, file] : a.exports) {
    const fs::path target(file);
    check_writable_folder(target.has_parent_path() ? target.parent_path().string() : ".",
                          "--export " + file);
    std::error_code ec;
    NEMRAK_CHECK(!fs::is_directory(target, ec), OSError, "--export {}: is a folder", file);
  }
}

std::string unreadable_text(const std::vector<std::string>& failed, std::size_t total,
                            std::size_t predicted, bool exported) {
  std::string text;
  if (failed.size() == 1) {
    text = failed.front();
  } else {
    text = fmt::format("{} of {} images cannot be read: {}", failed.size(), total, failed[0]);
    for (std::size_t i = 1; i < std::min<std::size_t>(failed.size(), 3); ++i)
      text += "; " + failed[i];
    if (failed.size() > 3) text += fmt::format("; and {} more", failed.size() - 3);
  }
  if (predicted > 0) {
    text += fmt::format("; the other {} {} predicted{}", predicted, predicted == 1 ? "was" : "were",
                        exported ? " and exported" : "");
  }
  return text;
}

void run_predict(const PredictArgs& a) {
  check_arguments(a);
  const std::optional<std::int64_t> fixed_tile = tile_argument(a.tile);
  const std::vector<std::string> names = names_under_common_folder(a.images);
  infer::Predictor predictor(
      a.weights, a.device.empty() ? std::nullopt : std::optional<std::string>(a.device));

  const auto n_images = static_cast<std::int64_t>(a.images.size());
  Progress progress("predict", n_images, "images");
  std::int64_t pass = 0, n_passes = 1, image = 0;
  // Every model pass (a tile or the whole image) advances the line: a large
  // image or a fine tiling runs for minutes.
  const infer::PredictFn fn = [&](const cv::Mat& img, double conf, const std::optional<json>& cc) {
    throw_if_interrupted();
    json result = predictor(img, conf, cc);
    ++pass;
    if (n_passes > 1) {
      progress.update(image, fmt::format("tile {}/{}", pass, n_passes),
                      static_cast<double>(pass) / static_cast<double>(n_passes));
    }
    return result;
  };

  std::vector<json> results;
  std::vector<std::string> failed;
  std::int64_t detections = 0;
  try {
    const DeferInterrupts defer;
    for (; image < n_images; ++image) {
      const std::string& path = a.images[static_cast<std::size_t>(image)];
      throw_if_interrupted();
      cv::Mat rgb;
      try {
        rgb = read_rgb(path);
      } catch (const OSError& e) {
        // One unreadable image costs only itself: the others are predicted and exported.
        failed.emplace_back(e.what());
        progress.update(image + 1);
        continue;
      }
      json result;
      const std::optional<std::int64_t> side =
          tile_side(a.tile, fixed_tile, rgb.cols, rgb.rows, predictor.img_size);
      pass = 0;
      n_passes = passes(rgb.cols, rgb.rows, side, a.overlap);
      if (side) {
        infer::TiledOptions opt;
        opt.conf = a.conf;
        opt.tile = *side;
        opt.overlap = a.overlap;
        result = infer::tiled_predict(fn, rgb, opt);
      } else {
        result = fn(rgb, a.conf, std::nullopt);
      }
      // The exporters name and size each image from these keys; the name
      // relative to the inputs' common folder keeps images of several folders apart.
      const std::string& name = names[static_cast<std::size_t>(image)];
      result["file_name"] = name;
      result["export_name"] = name;
      result["width"] = rgb.cols;
      result["height"] = rgb.rows;
      const std::vector<json> dets = result["detections"].get<std::vector<json>>();
      detections += static_cast<std::int64_t>(dets.size());
      if (!a.out.empty()) {
        write_drawing(fs::path(a.out) / name,
                      utils::draw_detection_dicts(rgb, dets, predictor.class_names));
      }
      results.push_back(std::move(result));
      progress.update(image + 1);
    }
  } catch (const Interrupted&) {
    progress.clear();
    const std::size_t drawn = a.out.empty() ? 0 : results.size();
    throw Interrupted(fmt::format("interrupted at image {} of {} ({}); {}; no export was written",
                                  image + 1, n_images, a.images[static_cast<std::size_t>(image)],
                                  drawn > 0 ? fmt::format("kept {} drawings in {}", drawn, a.out)
                                            : std::string("no drawing was written")));
  }
  // A failure's one line stands alone.
  if (results.empty() || !failed.empty()) {
    progress.clear();
  } else {
    progress.finish();
  }
  if (!results.empty()) {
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
  if (!failed.empty()) {
    throw OSError(unreadable_text(failed, a.images.size(), results.size(), !a.exports.empty()));
  }
}

}  // namespace

void add_predict_command(CLI::App& app) {
  auto a = std::make_shared<PredictArgs>();
  CLI::App* cmd = app.add_subcommand("predict", "predict images with a trained checkpoint");
  cmd->add_option("IMAGES", a->images, "image files")->required();
  cmd->add_option("--weights", a->weights, "checkpoint (best.pt or last.pt)")->required();
  cmd->add_option("--conf", a->conf,
                  "confidence threshold (0 to 1) of classes without a calibrated one")
      ->capture_default_str();
  cmd->add_option("--tile", a->tile,
                  "tile side in pixels (at least 32), or 'auto' (tiles only for images much "
                  "larger than the training size); no tiling when absent");
  cmd->add_option("--overlap", a->overlap, "overlap of neighbouring tiles")->capture_default_str();
  cmd->add_option("--out", a->out,
                  "folder for the drawn images, named by their path below the images' common "
                  "folder");
  cmd->add_option("--export", a->exports, "FORMAT FILE: write a 'vexa' or 'coco' annotation file");
  cmd->add_option("--device", a->device, "cpu, cuda or cuda:N (default: cuda when available)");
  cmd->callback([a] { run_predict(*a); });
}

}  // namespace nemrak::app
