#pragma once
// Small pieces for the trainer's tests: a label space of two categories and
// one tag, the real model at a tiny width, its criterion, hand-made dataset
// items collated by the real loader, and a training section.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>

#include "nemrak/data/collate.hpp"
#include "nemrak/data/taxonomy.hpp"
#include "nemrak/engine/dataloader.hpp"
#include "nemrak/losses/losses.hpp"
#include "nemrak/models/model.hpp"

namespace nemrak::test {

using json = nlohmann::ordered_json;

// What training prints once when mixed precision is asked for on the CPU.
inline const std::string NO_CUDA =
    "AMP: no CUDA device \u2014 training in fp32 (expect it to be slow; CPU is fine for inference "
    "and small experiments)\n";

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline data::Taxonomy tiny_taxonomy() {
  return data::Taxonomy(json::parse(R"({
    "categories": [{"name": "box"}, {"name": "disc"}],
    "tags": [{"name": "dark"}]
  })"));
}

inline json tiny_model_cfg() {
  return json::parse(R"({
    "nc": 2, "width_mult": 0.25, "neck": {"width": 16, "c2_ch": 8},
    "tasks": {"mask": {"n_protos": 4, "roi": 8, "refine_width": 8}, "tag": {"dropout": 0.0}}
  })");
}

inline std::shared_ptr<models::MultiTaskModelImpl> tiny_model() {
  return std::make_shared<models::MultiTaskModelImpl>(models::model_options(tiny_model_cfg(), 1));
}

inline losses::MultiTaskCriterion tiny_criterion(const models::MultiTaskNet& model) {
  return losses::MultiTaskCriterion(tiny_model_cfg(), tiny_taxonomy(), nullptr, model.refine);
}

// Full precision, no warm-up, a rate at which a few steps visibly lower the loss.
inline json tiny_train_cfg() {
  return json::parse(R"({"lr0": 0.002, "weight_decay": 0.0005, "amp": "off",
                         "warmup_epochs": 0, "val_every": 1})");
}

// One 64-pixel image holding a bright square of category `seed % 2` whose
// place depends on `seed`; its mask on the stride-2 grid; one tag.
inline data::DatasetItem square_item(std::int64_t seed) {
  const std::int64_t x = 8 + (seed * 7) % 24, y = 8 + (seed * 11) % 24, side = 24;
  data::DatasetItem it;
  it.img = at::full({3, 64, 64}, 40, at::kByte);
  it.img.slice(1, y, y + side).slice(2, x, x + side).fill_(200);
  it.gt_boxes = at::tensor({float(x), float(y), float(x + side), float(y + side)}).reshape({1, 4});
  it.gt_cls = at::full({1}, seed % 2, at::kLong);
  it.gt_ignore = at::zeros({1}, at::kBool);
  it.gt_kpts = at::zeros({1, 0, 3});
  it.kpt_valid = at::zeros({1}, at::kBool);
  it.gt_masks = at::zeros({1, 32, 32}, at::kByte);
  it.gt_masks.slice(1, y / 2, (y + side) / 2).slice(2, x / 2, (x + side) / 2).fill_(1);
  it.mask_valid = at::ones({1}, at::kBool);
  it.gt_plines = at::zeros({1, 16, 2});
  it.pline_valid = at::zeros({1}, at::kBool);
  it.gt_tags = at::full({1}, float(seed % 3 == 0));
  it.has_rect = it.has_polygon = it.has_tags = true;
  it.meta = {64, 64, 1.0, 0, 0, "toy/" + std::to_string(seed)};
  return it;
}

struct ItemList {
  std::vector<data::DatasetItem> items;
  std::size_t size() const { return items.size(); }
  data::DatasetItem get(std::size_t i) const { return items.at(i); }
};

// A loader of n square images in order, `micro_batch` per batch, in this thread.
inline engine::DataLoader<data::Batch> square_loader(std::int64_t n, std::int64_t micro_batch = 1) {
  ItemList list;
  for (std::int64_t i = 0; i < n; ++i) list.items.push_back(square_item(i));
  return engine::build_dataloader(std::move(list), micro_batch, 0, data::collate,
                                  {.shuffle = false, .device = std::string("cpu")});
}

}  // namespace nemrak::test
