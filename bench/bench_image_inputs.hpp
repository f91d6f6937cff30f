/*
 * Builds the dataset entries for every image in the generated images/ set from its boxes, polygons
 * and classes arrays, once per process. Returns them together with an error string that is empty
 * on success. Callers must check the error before using the entries.
 */
#pragma once
// The generated images/ inputs as dataset entries: 64 RGB 1280 x 720 PNGs with 20
// polygon instances each (boxes and polygons provided), read once.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "nemrak/data/dataset.hpp"
#include "nemrak/utils/npy.hpp"

namespace nemrak::bench {

using namespace nemrak::data;

struct Inputs {
  std::vector<MTDataset::Entry> entries;
  std::string error;
};

inline const Inputs& image_inputs() {
  // A function-local static, so the lambda runs only on the first call. Later calls return the
  // same Inputs, including any stored error.
  static const Inputs loaded = [] {
    Inputs in;
    in.error = nemrak::bench::inputs_missing("images");
    if (!in.error.empty()) return in;
    try {
      const std::string dir = nemrak::bench::data_dir() + "/images/";
      const auto boxes = nemrak::utils::read_npy(dir + "boxes.npy");      // (64, 20, 4)
      const auto polys = nemrak::utils::read_npy(dir + "polygons.npy");   // (64, 20, 16, 2)
      const auto classes = nemrak::utils::read_npy(dir + "classes.npy");  // (64, 20)
      const auto n_img = boxes.shape[0], n_inst = boxes.shape[1], n_vert = polys.shape[2];
      for (std::int64_t i = 0; i < n_img; ++i) {
        ImageRecord rec;
        char name[32];
        std::snprintf(name, sizeof name, "img_%03d.png", static_cast<int>(i));
        rec.image_path = dir + name;
        rec.width = 1280;
        rec.height = 720;
        rec.image_id = name;
        for (std::int64_t k = 0; k < n_inst; ++k) {
          Instance inst;
          inst.category_id = classes.as<std::int32_t>()[i * n_inst + k];
          const float* b = boxes.as<float>() + (i * n_inst + k) * 4;
          inst.box = Box{b[0], b[1], b[2], b[3]};
          Points ring;
          // Each instance's vertices are contiguous, so one base pointer per instance is enough,
          // with offsets 2*v and 2*v+1. For example, with n_vert 16 each instance spans 32 floats.
          const float* p = polys.as<float>() + (i * n_inst + k) * n_vert * 2;
          for (std::int64_t v = 0; v < n_vert; ++v) ring.push_back({p[2 * v], p[2 * v + 1]});
          inst.polygon = {ring};
          rec.instances.push_back(std::move(inst));
        }
        // Only the first two Provides flags are set: boxes and polygons count as provided, the
        // rest do not.
        in.entries.emplace_back(std::move(rec), Provides{true, true, false, false, false});
      }
    } catch (const std::exception& e) {
      // A read failure here keeps any entries already built but sets the error, so callers that
      // check the error skip them.
      in.error = nemrak::bench::missing_inputs(e.what());
    }
    return in;
  }();
  return loaded;
}

}  // namespace nemrak::bench
