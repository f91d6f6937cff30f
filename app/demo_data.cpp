/*
 * Generates a reproducible synthetic data set. There are three training sources, in VEXA, VOC and
 * COCO form, one VEXA validation source, and unlabelled large holdout scenes, all listed in a
 * data.yaml manifest. write_demo_data first vets and clears the folder through prepare_dir. It
 * then seeds a generator per image from seed, source number and image index, renders and writes
 * the PNG, and writes VOC's per-image XML at once, while VEXA and COCO annotations are written per
 * source after all its images. data.yaml is written last, after every image, and the progress
 * callback advances once per image.
 */
#include "demo_data.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string_view>

#include "nemrak/export/writers.hpp"
#include "nemrak/utils/check.hpp"
#include "nemrak/utils/files.hpp"

namespace nemrak::app {

namespace fs = std::filesystem;

namespace {

using exporters::XmlElement;

// Sub-folders and files the generator owns inside its folder.
constexpr std::array<std::string_view, 5> OWNED = {"vexa", "voc", "coco", "val", "holdout"};

// The VOC source names two classes by an alias, as real exports often do.
std::string_view voc_label(int cls) {
  // PERSON and class 2 take alias names in VOC; every other class keeps its DEMO_CLASSES name.
  if (cls == PERSON) return "pedestrian";
  if (cls == 2) return "lorry";
  return DEMO_CLASSES[cls];
}

// fmt's default float text, for example 12.5f gives "12.5".
std::string num(float v) { return fmt::format("{}", v); }

// Points as "x,y;x,y". For example, (1.5, 2.25) and (3.5, 4.75) give "1.5,2.25;3.5,4.75", and no
// points give "".
std::string points_text(const data::Points& pts) {
  std::string out;
  for (const auto& p : pts) {
    if (!out.empty()) out += ';';
    out += num(p[0]) + ',' + num(p[1]);
  }
  return out;
}

enum class Kind { vexa, voc, coco };

// name is the source's folder, file prefix and manifest name. count images are made with scene as
// make_scene's options, and provides is copied verbatim into the manifest.
struct SourcePlan {
  std::string name;
  std::string split;
  Kind kind;
  int count;
  SceneOptions scene;
  std::string provides;
};

// Always encodes PNG, whatever the path's extension, then hands the bytes to replace_file.
void write_image(const fs::path& path, const cv::Mat& bgr) {
  std::vector<std::uint8_t> bytes;
  NEMRAK_CHECK(cv::imencode(".png", bgr, bytes), OSError, "cannot encode {}", path.string());
  utils::replace_file(path,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Refuses a folder that holds anything but an earlier (possibly interrupted)
// demo set, then clears the generator's own entries so that no stale file survives.
void prepare_dir(const fs::path& dir) {
  fs::create_directories(dir);
  // Every entry is checked before anything is deleted, so a refused folder loses nothing. Only
  // data.yaml and the OWNED names are allowed.
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    const bool owned =
        name == "data.yaml" || std::find(OWNED.begin(), OWNED.end(), name) != OWNED.end();
    NEMRAK_CHECK(owned, ValueError, "{}: folder holds {}, which is no demo data", dir.string(),
                 name);
  }
  // The old manifest must begin with DEMO_MARKER. data.yaml is not removed here; it is overwritten
  // at the end of generation.
  if (fs::exists(dir / "data.yaml")) {
    std::ifstream manifest(dir / "data.yaml");
    std::string first;
    std::getline(manifest, first);
    NEMRAK_CHECK(first.rfind(DEMO_MARKER, 0) == 0, ValueError, "{}: not written by demo-data",
                 (dir / "data.yaml").string());
  }
  for (std::string_view sub : OWNED) fs::remove_all(dir / sub);
}

}  // namespace

namespace detail {

// The seed takes the high 32 bits, the source is shifted by 24 and the index fills the low bits.
// For example, seed 1, source 2, index 3 gives z = 0x102000003 before mixing.
std::uint32_t image_seed(std::uint32_t seed, int source, int index) {
  // splitmix64 of the three numbers: neighbouring images get unrelated streams.
  std::uint64_t z =
      (std::uint64_t{seed} << 32) ^ (std::uint64_t(source) << 24) ^ std::uint64_t(index);
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::uint32_t>((z ^ (z >> 31)) & 0xFFFFFFFFull);
}

// Image ids are the 0-based scene index, and each set tag flag adds a tag element. Lanes become
// ungrouped polylines. Other objects get group ids counted from 1 within each image, and persons
// also get a skeleton whose points follow PERSON_KEYPOINTS order and are all marked visible.
std::string vexa_xml(const std::vector<Scene>& scenes, const std::vector<std::string>& names) {
  XmlElement root{"annotations", {}, {}, {}};
  root.add("version", "1.1");
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const Scene& s = scenes[i];
    XmlElement& img = root.add("image");
    img.set("id", std::to_string(i)).set("name", names[i]);
    img.set("width", std::to_string(s.width)).set("height", std::to_string(s.height));
    for (std::size_t t = 0; t < s.tags.size(); ++t) {
      if (s.tags[t]) img.add("tag").set("label", std::string(DEMO_TAGS[t]));
    }
    int group = 0;
    for (const DemoObject& o : s.objects) {
      const std::string label(DEMO_CLASSES[o.cls]);
      if (o.cls == LANE) {
        img.add("polyline").set("label", label).set("points", points_text(o.polyline));
        continue;
      }
      // Box, outline and skeleton of one object share a group id: one instance.
      const std::string gid = std::to_string(++group);
      img.add("box")
          .set("label", label)
          .set("group_id", gid)
          .set("xtl", num(o.box[0]))
          .set("ytl", num(o.box[1]))
          .set("xbr", num(o.box[2]))
          .set("ybr", num(o.box[3]));
      img.add("polygon")
          .set("label", label)
          .set("group_id", gid)
          .set("points", points_text(o.polygon));
      if (o.cls != PERSON) continue;
      XmlElement& sk = img.add("skeleton");
      sk.set("label", label).set("group_id", gid);
      for (std::size_t k = 0; k < o.keypoints.size(); ++k) {
        const auto& kp = o.keypoints[k];
        sk.add("points")
            .set("label", std::string(PERSON_KEYPOINTS[k]))
            .set("points", num(kp[0]) + "," + num(kp[1]))
            .set("outside", "0")
            .set("occluded", "0");
      }
    }
  }
  return exporters::xml_document(root) + "\n";
}

// Every object gets its VOC alias and difficult 0.
std::string voc_xml(const Scene& scene, const std::string& name) {
  XmlElement root{"annotation", {}, {}, {}};
  root.add("folder", "images");
  root.add("filename", name);
  XmlElement& size = root.add("size");
  size.add("width", std::to_string(scene.width));
  size.add("height", std::to_string(scene.height));
  size.add("depth", "3");
  for (const DemoObject& o : scene.objects) {
    XmlElement& obj = root.add("object");
    obj.add("name", std::string(voc_label(o.cls)));
    obj.add("difficult", "0");
    // Whole-pixel corners enclosing the box, minima 1-based.
    XmlElement& bb = obj.add("bndbox");
    // Minima are floored then made 1-based; maxima are ceiled and clipped to the image. For
    // example, box (10.2, 5.0, 30.7, 40.0) in a 64-pixel scene gives 11, 6, 31, 40.
    bb.add("xmin", std::to_string(static_cast<int>(std::floor(o.box[0])) + 1));
    bb.add("ymin", std::to_string(static_cast<int>(std::floor(o.box[1])) + 1));
    bb.add("xmax", std::to_string(std::min(scene.width, static_cast<int>(std::ceil(o.box[2])))));
    bb.add("ymax", std::to_string(std::min(scene.height, static_cast<int>(std::ceil(o.box[3])))));
  }
  return exporters::xml_document(root) + "\n";
}

// Image, category and annotation ids are all 1-based, so category_id is cls+1. bbox is x, y,
// width, height, area is the box's area and not the polygon's, and each polygon is a single flat
// ring.
std::string coco_json(const std::vector<Scene>& scenes, const std::vector<std::string>& names) {
  using json = nlohmann::ordered_json;
  json doc = {{"info", {{"description", "nemrak demo data"}}},
              {"images", json::array()},
              {"annotations", json::array()},
              {"categories", json::array()}};
  for (std::size_t c = 0; c < DEMO_CLASSES.size(); ++c) {
    doc["categories"].push_back({{"id", c + 1}, {"name", DEMO_CLASSES[c]}});
  }
  int ann_id = 0;
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const Scene& s = scenes[i];
    doc["images"].push_back(
        {{"id", i + 1}, {"file_name", names[i]}, {"width", s.width}, {"height", s.height}});
    for (const DemoObject& o : s.objects) {
      json ring = json::array();
      for (const auto& p : o.polygon) {
        ring.push_back(p[0]);
        ring.push_back(p[1]);
      }
      const double w = o.box[2] - o.box[0], h = o.box[3] - o.box[1];
      doc["annotations"].push_back({{"id", ++ann_id},
                                    {"image_id", i + 1},
                                    {"category_id", o.cls + 1},
                                    {"bbox", {o.box[0], o.box[1], w, h}},
                                    {"area", w * h},
                                    {"segmentation", json::array({ring})},
                                    {"iscrowd", 0}});
    }
  }
  return exporters::dump_json(doc, 1) + "\n";
}

}  // namespace detail

DemoReport write_demo_data(const fs::path& dir, const DemoOptions& opt,
                           const std::function<void(int, int)>& progress) {
  // Repeats the command line's limits for callers that bypass CLI11, and also rejects sizes below
  // 96.
  if (opt.train_images < 1 || opt.val_images < 1 || opt.holdout_images < 0) {
    throw ValueError("demo-data: at least one training and one validation image per source");
  }
  if (opt.size < 96) utils::raise<ValueError>("demo-data: size {} is below 96", opt.size);
  prepare_dir(dir);

  // Sources built from this plan declare all five tasks.
  const std::string all = "{rect: true, polygon: true, keypoint: true, polyline: true, tag: true}";
  // A plan's position is its source number in image_seed, so reordering plans changes every image.
  const std::vector<SourcePlan> plans = {
      {"vexa", "train", Kind::vexa, opt.train_images, {1, 4, true, true, true}, all},
      {"voc",
       "train",
       Kind::voc,
       opt.train_images,
       {1, 4, false, true, true},
       "{rect: true, polygon: false, keypoint: false, polyline: false, tag: false}"},
      {"coco",
       "train",
       Kind::coco,
       opt.train_images,
       {1, 4, false, true, true},
       "{rect: true, polygon: true, keypoint: false, polyline: false, tag: false}"},
      {"val", "val", Kind::vexa, opt.val_images, {1, 4, true, true, true}, all},
  };
  // One step per written image, the same count that demo-data's progress bar expects.
  const int total = 3 * opt.train_images + opt.val_images + opt.holdout_images;
  int done = 0;
  auto step = [&] {
    ++done;
    if (progress) progress(done, total);
  };

  DemoReport report;
  std::string manifest = fmt::format("{} (seed {}). Paths are relative to this file.\nsources:\n",
                                     DEMO_MARKER, opt.seed);
  for (std::size_t si = 0; si < plans.size(); ++si) {
    const SourcePlan& plan = plans[si];
    const fs::path root = dir / plan.name;
    fs::create_directories(root / "images");
    if (plan.kind == Kind::voc) fs::create_directories(root / "annotations");
    std::vector<Scene> scenes;
    std::vector<std::string> names;
    for (int i = 0; i < plan.count; ++i) {
      // Each image's generator depends only on seed, source and index, so raising --train-images
      // keeps the earlier images identical.
      utils::RandomState rng(detail::image_seed(opt.seed, static_cast<int>(si), i));
      Scene scene = make_scene(rng, opt.size, opt.size, plan.scene);
      // Names are zero-padded to four digits: image 7 of vexa is vexa_0007.png.
      const std::string name = fmt::format("{}_{:04d}.png", plan.name, i);
      write_image(root / "images" / name, render_scene(scene, rng));
      if (plan.kind == Kind::voc) {
        utils::replace_file(root / "annotations" / fmt::format("{}_{:04d}.xml", plan.name, i),
                            detail::voc_xml(scene, name));
      }
      report.instances += static_cast<int>(scene.objects.size());
      scenes.push_back(std::move(scene));
      names.push_back(name);
      step();
    }
    std::string ann;
    if (plan.kind == Kind::vexa) {
      ann = "annotations.xml";
      utils::replace_file(root / ann, detail::vexa_xml(scenes, names));
    } else if (plan.kind == Kind::coco) {
      ann = "annotations.json";
      utils::replace_file(root / ann, detail::coco_json(scenes, names));
    } else {
      // For VOC the manifest path is the folder of per-image XML files.
      ann = "annotations";
    }
    report.images += plan.count;
    manifest += fmt::format(
        "  - name: {}\n    path: {}/{}\n    images_root: {}/images\n    split: {}\n"
        "    provides: {}\n",
        plan.name, plan.name, ann, plan.name, plan.split, plan.provides);
  }

  fs::create_directories(dir / "holdout");
  for (int i = 0; i < opt.holdout_images; ++i) {
    // Holdout scenes use source number plans.size(), which is 4, apart from the four labelled
    // sources.
    utils::RandomState rng(detail::image_seed(opt.seed, static_cast<int>(plans.size()), i));
    const Scene scene =
        make_scene(rng, opt.holdout_width, opt.holdout_height, {6, 10, true, true, true});
    write_image(dir / "holdout" / fmt::format("scene_{:02d}.png", i), render_scene(scene, rng));
    ++report.holdout;
    step();
  }
  // Written last, so a run stopped midway has not yet written its own manifest, and prepare_dir
  // still recognises the folder on the next run.
  utils::replace_file(dir / "data.yaml", manifest);
  return report;
}

}  // namespace nemrak::app
