/*
 * Tests the multi-task model as a whole. The cases cover which children and output entries each
 * head switch produces, the tensor shapes per anchor, and KeyErrors for absent entries. They check
 * the parameter names the test expects, and that forward leaves the refine head out of both
 * statistics and gradients. The remaining cases cover deep cloning, and how model_options reads a
 * JSON model section with its defaults and errors.
 */
#include "nemrak/models/model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <torch/torch.h>
#include <nlohmann/json.hpp>

#include "expect_error.hpp"
#include "models/module_test_util.hpp"
#include "models/tiny_model.hpp"
#include "nemrak/utils/errors.hpp"

namespace {

using nemrak::models::ModelOptions;
using nemrak::models::MultiTaskModel;
using nemrak::models::MultiTaskModelImpl;
using nemrak::models::MultiTaskNet;
using nemrak::test::child_names;
using Strings = std::vector<std::string>;
using json = nlohmann::ordered_json;

// Returns a fresh copy on each call, so a case can change its options without affecting the
// others.
ModelOptions tiny() { return nemrak::test::tiny_model_options(); }

// One configuration with its expected output keys, child modules in registration order, and stride
// per pyramid level.
struct ConfigCase {
  const char* name;
  ModelOptions options;
  Strings keys;
  Strings children;
  std::vector<std::int64_t> strides;
};

TEST(MultiTaskModel, OutputsFollowTheHeadsItHas) {
  auto no_mask = tiny();
  no_mask.mask = false;
  // Zero prototypes drops the same entries and children as switching the mask off.
  auto no_protos = tiny();
  no_protos.n_protos = 0;
  auto no_tags = tiny();
  no_tags.n_tags = 0;
  // Built from no_mask, so with every optional count also zeroed, only class and box outputs
  // remain.
  auto bare = no_mask;
  bare.n_tags = 0;
  bare.num_kpts = 0;
  bare.n_pline = 0;
  auto p2 = tiny();
  // The P2 level adds stride 4 in front of 8, 16 and 32.
  p2.with_p2 = true;
  const Strings all_keys = {"feat_shapes", "strides", "cls_raw", "box_raw",   "coef",
                            "protos",      "f2",      "kpt_raw", "pline_raw", "tag_logits"};
  const Strings all_children = {"backbone", "neck", "detect", "proto", "tag", "refine"};
  const std::vector<ConfigCase> cases = {
      {"all heads", tiny(), all_keys, all_children, {8, 16, 32}},
      {"no mask",
       no_mask,
       {"feat_shapes", "strides", "cls_raw", "box_raw", "kpt_raw", "pline_raw", "tag_logits"},
       {"backbone", "neck", "detect", "tag"},
       {8, 16, 32}},
      {"zero prototypes",
       no_protos,
       {"feat_shapes", "strides", "cls_raw", "box_raw", "kpt_raw", "pline_raw", "tag_logits"},
       {"backbone", "neck", "detect", "tag"},
       {8, 16, 32}},
      {"no tags",
       no_tags,
       {"feat_shapes", "strides", "cls_raw", "box_raw", "coef", "protos", "f2", "kpt_raw",
        "pline_raw"},
       {"backbone", "neck", "detect", "proto", "refine"},
       {8, 16, 32}},
      {"boxes only",
       bare,
       {"feat_shapes", "strides", "cls_raw", "box_raw"},
       {"backbone", "neck", "detect"},
       {8, 16, 32}},
      {"p2 level", p2, all_keys, all_children, {4, 8, 16, 32}},
  };
  const at::Tensor img = torch::randn({2, 3, 64, 64});
  for (const auto& c : cases) {
    MultiTaskModel model(c.options);
    EXPECT_EQ(child_names(*model), c.children) << c.name;
    // The refine head is reachable through the interface exactly when the child exists.
    const MultiTaskNet& net = *model;
    const bool has_refine = std::count(c.children.begin(), c.children.end(), "refine") == 1;
    // The interface's refine pointer must be null exactly when no "refine" child is registered,
    // and otherwise point at that child.
    EXPECT_EQ(net.refine ? net.refine.get() : nullptr,
              has_refine ? model->named_children()["refine"].get() : nullptr)
        << c.name;
    const auto out = model(img);
    EXPECT_EQ(out.keys(), c.keys) << c.name;
    EXPECT_EQ(*out.strides, c.strides) << c.name;
    // Anchors are summed over levels: a 64×64 image at strides 8, 16 and 32 gives 8·8 + 4·4 + 2·2
    // = 84, and the P2 level adds 16·16 for 340.
    std::int64_t anchors = 0;
    for (std::size_t l = 0; l < out.feat_shapes.size(); ++l) {
      EXPECT_EQ(out.feat_shapes[l],
                (nemrak::models::FeatShape{64 / c.strides[l], 64 / c.strides[l]}));
      anchors += out.feat_shapes[l][0] * out.feat_shapes[l][1];
    }
    // The last dimension is nc, which is 3 in the tiny options, and 4 for boxes.
    EXPECT_EQ(out.cls_raw.sizes(), (at::IntArrayRef{2, anchors, 3})) << c.name;
    EXPECT_EQ(out.box_raw.sizes(), (at::IntArrayRef{2, anchors, 4})) << c.name;
    if (out.contains("coef")) {
      // Coefficients per anchor match n_protos = 4. Prototypes sit at 32×32, half the 64-pixel
      // input, and f2 has c2_ch = 8 channels.
      EXPECT_EQ(out.coef.sizes(), (at::IntArrayRef{2, anchors, 4}));
      EXPECT_EQ(out.protos.sizes(), (at::IntArrayRef{2, 4, 32, 32}));
      EXPECT_EQ(out.f2.sizes(), (at::IntArrayRef{2, 8, 32, 32}));
    }
    if (out.contains("kpt_raw")) {
      // 6 values per anchor for num_kpts = 2 in the tiny options.
      EXPECT_EQ(out.kpt_raw.sizes(), (at::IntArrayRef{2, anchors, 6}));
    }
    if (out.contains("pline_raw")) {
      // 8 values per anchor for n_pline = 4.
      EXPECT_EQ(out.pline_raw.sizes(), (at::IntArrayRef{2, anchors, 8}));
    }
    if (out.contains("tag_logits")) {
      // Tag logits are one row per image, batch × n_tags, not per anchor.
      EXPECT_EQ(out.tag_logits.sizes(), (at::IntArrayRef{2, 2}));
    }
  }
}

TEST(MultiTaskModel, AbsentEntriesRaiseKeyErrors) {
  auto options = tiny();
  options.mask = false;
  MultiTaskModel model(options);
  model->eval();
  const auto out = model(torch::randn({1, 3, 32, 32}));
  // A known entry that the configuration leaves out and an unknown name both raise KeyError
  // carrying the key.
  EXPECT_ERROR(out.at("coef"), KeyError, "coef");
  EXPECT_ERROR(out.at("nonsense"), KeyError, "nonsense");
  EXPECT_TRUE(out.at("cls_raw").defined());
}

TEST(MultiTaskModel, ParameterNamesAddressedByTheTrainingSide) {
  MultiTaskModel model(tiny());
  bool cls_pred = false;
  bool refine_last = false;
  for (const auto& p : model->named_parameters()) {
    // rfind with position 0 is a prefix test.
    cls_pred |= p.key().rfind("detect.cls_preds.", 0) == 0;
    refine_last |= p.key() == "refine.net.4.weight";
  }
  EXPECT_TRUE(cls_pred);
  EXPECT_TRUE(refine_last);
}

TEST(MultiTaskModel, ForwardNeverRunsTheRefineHeadButTrainsTheRest) {
  MultiTaskModel model(tiny());
  model->train();
  const auto out = model(torch::randn({2, 3, 64, 64}));
  // In train mode a run of the refine head would raise its BatchNorm counters, so zero shows it
  // never ran.
  for (const auto& b : model->refine->named_buffers()) {
    if (b.key().find("num_batches_tracked") != std::string::npos) {
      EXPECT_EQ(b.value().item<std::int64_t>(), 0) << b.key();
    }
  }
  at::Tensor total = at::zeros({});
  // Summing every defined output lets one backward pass reach each head that forward used.
  out.for_each_tensor([&](std::string_view, const at::Tensor& t) {
    if (t.defined()) total = total + t.sum();
  });
  total.backward();
  for (const auto& p : model->named_parameters()) {
    if (p.key().rfind("refine.", 0) == 0) {
      // The refine parameters get no gradient; every other parameter must get one.
      EXPECT_FALSE(p.value().grad().defined()) << p.key();
    } else {
      EXPECT_TRUE(p.value().grad().defined()) << p.key();
    }
  }
}

TEST(MultiTaskModel, CloneIsAnIndependentCopy) {
  MultiTaskModel model(tiny());
  model->eval();
  const std::shared_ptr<MultiTaskNet> copy =
      std::dynamic_pointer_cast<MultiTaskNet>(model->clone());
  ASSERT_TRUE(copy);
  const at::Tensor img = torch::randn({1, 3, 32, 32});
  // In eval mode the fresh clone must reproduce the original's output exactly.
  EXPECT_TRUE(at::equal(copy->forward(img).cls_raw, model(img).cls_raw));
  {
    torch::NoGradGuard no_grad;
    // Shifting only the copy's parameters must leave every original one different from it, which
    // would fail if storage were shared.
    for (auto& p : copy->parameters()) p.add_(1.0);
  }
  const auto originals = model->parameters();
  const auto copies = copy->parameters();
  ASSERT_EQ(originals.size(), copies.size());
  for (std::size_t i = 0; i < originals.size(); ++i) {
    EXPECT_FALSE(at::equal(originals[i], copies[i]));
  }
  auto* impl = dynamic_cast<MultiTaskModelImpl*>(copy.get());
  ASSERT_NE(impl, nullptr);
  // The clone's refine pointer must be its own registered child, not the original's head.
  EXPECT_NE(impl->refine.get(), model->refine.get());
  EXPECT_EQ(impl->refine.get(),
            impl->named_children()["refine"]->as<nemrak::models::heads::RefineHeadImpl>());
}

TEST(ModelOptions, ReadFromTheModelSection) {
  // Polyline "enabled": 1 counts as on, and with no count given it yields 16 points. The tag
  // section sets only dropout, while the tag count comes from the second argument.
  const json cfg = json::parse(R"({
    "nc": 5, "width_mult": 0.5, "neck": {"width": 64, "c2_ch": 48, "with_p2": true},
    "tasks": {"mask": {"enabled": true, "n_protos": 16},
              "keypoint": {"enabled": true, "num_kpts": 17},
              "polyline": {"enabled": 1},
              "tag": {"dropout": 0.2}}})");
  const auto o = nemrak::models::model_options(cfg, 3);
  EXPECT_EQ(o.nc, 5);
  EXPECT_DOUBLE_EQ(o.width_mult, 0.5);
  EXPECT_EQ(o.neck_width, 64);
  EXPECT_EQ(o.c2_ch, 48);
  EXPECT_TRUE(o.with_p2);
  EXPECT_TRUE(o.mask);
  EXPECT_EQ(o.n_protos, 16);
  EXPECT_EQ(o.num_kpts, 17);
  EXPECT_EQ(o.n_pline, 16);
  EXPECT_EQ(o.n_tags, 3);
  EXPECT_DOUBLE_EQ(o.tag_dropout, 0.2);
}

TEST(ModelOptions, SwitchesAndErrors) {
  struct Case {
    const char* cfg;
    bool mask;
    std::int64_t num_kpts, n_pline, n_tags;
  };
  for (const Case& c : {
           // Absent tasks, null tasks, and a keypoint section without "enabled" all yield the
           // defaults: the mask is on, there are no keypoints or polylines, and the tag count is
           // the one passed in.
           Case{R"({"nc": 1})", true, 0, 0, 2},
           Case{R"({"nc": 1, "tasks": null})", true, 0, 0, 2},
           Case{R"({"nc": 1, "tasks": {"keypoint": {"num_kpts": 17}}})", true, 0, 0, 2},
           Case{R"({"nc": 1, "tasks": {"mask": {"enabled": false}, "tag": {"enabled": false}}})",
                false, 0, 0, 0},
       }) {
    const auto o = nemrak::models::model_options(json::parse(c.cfg), 2);
    EXPECT_EQ(o.mask, c.mask) << c.cfg;
    EXPECT_EQ(o.num_kpts, c.num_kpts) << c.cfg;
    EXPECT_EQ(o.n_pline, c.n_pline) << c.cfg;
    EXPECT_EQ(o.n_tags, c.n_tags) << c.cfg;
  }
  // A missing nc is a KeyError, a negative count is a ValueError naming its dotted path, and a
  // neck that is not an object is a TypeError.
  EXPECT_ERROR(nemrak::models::model_options(json::object(), 0), KeyError, "nc");
  EXPECT_ERROR(
      nemrak::models::model_options(
          json::parse(R"({"nc": 1, "tasks": {"keypoint": {"enabled": true, "num_kpts": -1}}})"), 0),
      ValueError, "model.tasks.keypoint.num_kpts must not be negative, got -1");
  EXPECT_ERROR(nemrak::models::model_options(json::parse(R"({"nc": 1, "neck": 3})"), 0), TypeError,
               "model.neck must be a mapping");
}

}  // namespace
