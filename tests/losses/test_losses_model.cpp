// The criterion on the real model: a tiny MultiTaskModel over a collated batch
// that mixes annotation sources.
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "losses/criterion_fixtures.hpp"
#include "models/tiny_model.hpp"
#include "nemrak/losses/losses.hpp"
#include "nemrak/models/model.hpp"

namespace {

using nemrak::data::Batch;
using nemrak::data::collate;
using nemrak::losses::LossStats;
using nemrak::losses::MultiTaskCriterion;
using nemrak::models::MultiTaskModel;
using nemrak::models::RawOutputs;
using nemrak::test::make_item;
using nemrak::test::make_taxonomy;
using nemrak::test::Row;
using nemrak::test::Source;
using json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// Sizes shared by the model, criterion config and fixtures: input side, keypoints per object,
// polyline points, and tags.
constexpr std::int64_t MODEL_SIDE = 64, K = 2, P = 4, T = 2;

// Keypoint and polyline tasks enabled with the sizes that the fixture items are built with.
const json CRITERION_MODEL_CFG = {{"nc", 3},
                                  {"tasks",
                                   {{"keypoint", {{"enabled", true}, {"num_kpts", K}}},
                                    {"polyline", {{"enabled", true}, {"n_points", P}}}}}};

nemrak::data::Taxonomy taxonomy() {
  // Three categories: plain, polyline, and one with two keypoints; the second array holds two
  // tags.
  return make_taxonomy(json::array({{{"name", "car"}},
                                    {{"name", "lane"}, {"is_polyline", true}},
                                    {{"name", "person"}, {"keypoints", {"a", "b"}}}}),
                       json::array({{{"name", "night"}}, {{"name", "rain"}}}));
}

MultiTaskModel tiny_model() {
  // Seeded so that each call builds a model with the same initial weights.
  at::manual_seed(0);
  return MultiTaskModel(nemrak::test::tiny_model_options());
}

// Image 0 from a rectangle source, 1 from a polygon source, 2 from a keypoint
// source, 3 from a source of polylines and tags; one object each.
Batch mixed_batch() {
  // The last argument {1, 0} gives image 3's tag targets over the two tags.
  return collate({
      make_item({{.box = {8, 8, 40, 40}}}, {.rect = true}, MODEL_SIDE, K, P, T),
      make_item({{.box = {16, 16, 48, 48}, .mask = true}}, {.rect = false, .polygon = true},
                MODEL_SIDE, K, P, T),
      make_item({{.box = {10, 10, 50, 54}, .cls = 2, .kpt = true}},
                {.rect = false, .keypoint = true}, MODEL_SIDE, K, P, T),
      make_item({{.box = {4, 20, 60, 36}, .cls = 1, .pline = true}},
                {.rect = false, .polyline = true, .tags = true}, MODEL_SIDE, K, P, T, {1, 0}),
  });
}

// Converts the stored pixel values to float in [0, 1] by dividing by 255.
at::Tensor images(const Batch& batch) { return batch.img.to(at::kFloat) / 255.0; }

// Images whose slice of `t`'s gradient is non-zero.
std::set<std::int64_t> images_reached(const at::Tensor& t) {
  std::set<std::int64_t> out;
  // An undefined gradient means the tensor took no part in the backward pass, so no image was
  // reached.
  if (!t.grad().defined()) return out;
  for (std::int64_t b = 0; b < t.size(0); ++b) {
    if (t.grad()[b].abs().sum().item<double>() > 0) out.insert(b);
  }
  return out;
}

// True if any parameter has a defined, non-zero gradient.
bool reached(const torch::nn::Module& m) {
  for (const auto& p : m.parameters()) {
    if (p.grad().defined() && p.grad().abs().sum().item<double>() > 0) return true;
  }
  return false;
}

TEST(CriterionOnModel, AllTermsOnAMixedBatch) {
  MultiTaskModel model = tiny_model();
  MultiTaskCriterion crit(CRITERION_MODEL_CFG, taxonomy(), nullptr, model->refine);
  const Batch batch = mixed_batch();
  const auto [total, stats] = crit(model->forward(images(batch)), batch);
  // Each task term appears in a fixed order, with num_pos last.
  EXPECT_EQ(stats.keys(),
            (Strings{"cls", "box", "mask", "refine", "kpt", "vis", "poly", "tag", "num_pos"}));
  EXPECT_TRUE(std::isfinite(total.item<double>()));
  double weighted = 0;
  // Default weights, as in the unit tests; the total must equal their weighted sum of the terms.
  const std::map<std::string, double> w = {{"cls", 0.5},    {"box", 7.5},  {"mask", 2.5},
                                           {"refine", 2.5}, {"kpt", 12.0}, {"vis", 1.0},
                                           {"poly", 5.0},   {"tag", 1.0}};
  stats.for_each([&](std::string_view name, const at::Tensor& v) {
    EXPECT_TRUE(std::isfinite(v.item<double>())) << name;
    if (name != "num_pos") {
      EXPECT_GT(v.item<double>(), 0.0) << name;
      weighted += w.at(std::string(name)) * v.item<double>();
    }
  });
  // Relative tolerance of 1e-4 of the weighted sum.
  EXPECT_NEAR(total.item<double>(), weighted, 1e-4 * weighted);
}

TEST(CriterionOnModel, EachTermReachesItsOwnOutputsAndImages) {
  // The model's outputs taken as leaves, so that each output's gradient is the
  // criterion's alone (inside the model, batch normalisation mixes the images).
  struct Case {
    const char* term;
    std::map<std::string, std::set<std::int64_t>> outputs;  // output → images reached
    bool refine_head;
  };
  const std::set<std::int64_t> all{0, 1, 2, 3};
  const Case cases[] = {
      {"cls", {{"cls_raw", all}}, false},
      {"box", {{"box_raw", all}}, false},
      {"mask", {{"coef", {1}}, {"protos", {1}}}, false},
      {"refine", {{"coef", {1}}, {"protos", {1}}, {"f2", {1}}}, true},
      {"kpt", {{"kpt_raw", {2}}}, false},
      {"vis", {{"kpt_raw", {2}}}, false},
      {"poly", {{"pline_raw", {3}}}, false},
      {"tag", {{"tag_logits", {3}}}, false},
  };
  const Batch batch = mixed_batch();
  MultiTaskModel model = tiny_model();
  const RawOutputs raw = model->forward(images(batch));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    json weights = json::object();
    // One-hot weights, so the backward pass carries only the term under test.
    for (const char* k : {"cls", "box", "mask", "refine", "kpt", "vis", "poly", "tag"}) {
      weights[k] = std::string(k) == c.term ? 1.0 : 0.0;
    }
    MultiTaskCriterion crit(CRITERION_MODEL_CFG, taxonomy(), weights, model->refine);
    RawOutputs preds = raw;
    preds.for_each_tensor([](std::string_view, const at::Tensor& t) {
      // Detaches each defined output into a fresh leaf that requires grad, so gradients stop at
      // the outputs. The const_cast writes through the visitor's const reference.
      if (t.defined()) const_cast<at::Tensor&>(t) = t.detach().requires_grad_();
    });
    // Passing true clears the refine head's gradients to undefined, so `reached` sees only this
    // case's backward pass.
    model->zero_grad(true);
    crit(preds, batch).first.backward();
    preds.for_each_tensor([&](std::string_view name, const at::Tensor& t) {
      const auto it = c.outputs.find(std::string(name));
      const std::set<std::int64_t> expected =
          it == c.outputs.end() ? std::set<std::int64_t>{} : it->second;
      EXPECT_EQ(images_reached(t), expected) << name;
    });
    // Only the refine term must reach the shared refine head's parameters.
    EXPECT_EQ(reached(*model->refine), c.refine_head);
  }
}

TEST(CriterionOnModel, OptimiserStepsLowerTheLoss) {
  MultiTaskModel model = tiny_model();
  MultiTaskCriterion crit(CRITERION_MODEL_CFG, taxonomy(), nullptr, model->refine);
  const Batch batch = mixed_batch();
  // Adam at learning rate 2e-3 over four steps on the same batch; only the first and last totals
  // are compared.
  torch::optim::Adam opt(model->parameters(), torch::optim::AdamOptions(2e-3));
  std::vector<double> totals;
  for (int step = 0; step < 4; ++step) {
    opt.zero_grad();
    const at::Tensor total = crit(model->forward(images(batch)), batch).first;
    totals.push_back(total.item<double>());
    total.backward();
    opt.step();
  }
  EXPECT_LT(totals.back(), totals.front());
}

TEST(CriterionOnModel, SeededRunsRepeatWithCapAndJitter) {
  // Two polygon images with two large objects each, 40 anchors per object: far
  // more mask instances than MASK_CAP, and the refine boxes jittered.
  MultiTaskModel model = tiny_model();
  // topk 40 makes many anchors positive per object, so the positives exceed MASK_CAP, and
  // refine_jitter 0.1 perturbs the refine boxes.
  MultiTaskCriterion crit(CRITERION_MODEL_CFG, taxonomy(), json{{"refine_jitter", 0.1}},
                          model->refine, json{{"topk", 40}});
  const Source polygons{.rect = false, .polygon = true};
  const std::vector<Row> halves = {{.box = {0, 0, 32, 64}, .mask = true},
                                   {.box = {32, 0, 64, 64}, .mask = true}};
  const Batch batch = collate({make_item(halves, polygons, MODEL_SIDE, K, P, T),
                               make_item(halves, polygons, MODEL_SIDE, K, P, T)});
  const auto run = [&](std::uint64_t seed) {
    // The seed is set before each forward, so any random draws in the model or criterion repeat.
    at::manual_seed(seed);
    return crit(model->forward(images(batch)), batch).second;
  };
  const LossStats a = run(11), b = run(11), c = run(12);
  EXPECT_GT(a.num_pos.item<double>(), static_cast<double>(crit->MASK_CAP));
  EXPECT_EQ(a.mask.item<double>(), b.mask.item<double>());
  EXPECT_EQ(a.refine.item<double>(), b.refine.item<double>());
  // The same seed gives identical mask and refine terms; another seed changes the jittered refine
  // term.
  EXPECT_NE(a.refine.item<double>(), c.refine.item<double>());
}

}  // namespace
