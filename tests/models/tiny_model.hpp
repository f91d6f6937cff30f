#pragma once
// The smallest network with every head (3 classes, 2 tags, 2 keypoints, 4-point
// polylines), for tests that need a real model and little time.
#include "nemrak/models/model.hpp"

namespace nemrak::test {

inline models::ModelOptions tiny_model_options() {
  return {.nc = 3,
          .n_tags = 2,
          .width_mult = 0.25,
          .neck_width = 16,
          .c2_ch = 8,
          .n_protos = 4,
          .refine_roi = 8,
          .refine_width = 8,
          .num_kpts = 2,
          .n_pline = 4};
}

}  // namespace nemrak::test
