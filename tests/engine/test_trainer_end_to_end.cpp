// The real model, dataset, loader and criterion trained for a few epochs on a
// small generated dataset of two sources with different annotation kinds.
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/trainer_test_util.hpp"
#include "nemrak/data/dataset.hpp"
#include "nemrak/engine/checkpoint.hpp"
#include "nemrak/engine/trainer.hpp"
#include "nemrak/utils/csv.hpp"
#include "nemrak/utils/seed.hpp"
#include "output_dir.hpp"

namespace nemrak::engine {
namespace {

using test::json;

// Reads log.csv back as rows of text fields. The file is opened in binary mode, so getline strips
// only the '\n' and leaves the '\r' of each CRLF row, which is checked and then removed. Fields
// are split on every comma, with no quoting.
std::vector<std::vector<std::string>> log_rows(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    EXPECT_EQ(line.back(), '\r');
    line.pop_back();
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string f; std::getline(cells, f, ',');) fields.push_back(f);
    rows.push_back(fields);
  }
  return rows;
}

// Eight 96 x 80 images, each with a bright rectangle (category "box") and a
// dark disc (category "disc"); source "poly" labels boxes, polygons and tags,
// source "rect" boxes only.
std::vector<data::MTDataset::Entry> two_sources(const std::filesystem::path& dir) {
  std::vector<data::MTDataset::Entry> entries;
  // Even indices belong to source "poly" and odd ones to "rect", so there are four images of each.
  for (int i = 0; i < 8; ++i) {
    const bool poly = i % 2 == 0;
    cv::Mat img(80, 96, CV_8UC3, cv::Scalar(120, 120, 120));
    // The rectangle moves 5 px right and 3 px down per image. For i = 7 it spans (41, 29) to (71,
    // 53), which is still inside the 96 x 80 canvas.
    const int x = 6 + 5 * i, y = 8 + 3 * i;
    cv::rectangle(img, cv::Rect(x, y, 30, 24), cv::Scalar(240, 240, 240), cv::FILLED);
    // The disc centre moves 4 px left per image, from x = 80 down to x = 52. With radius 12 its
    // right edge reaches at most 92 of 96.
    const cv::Point c(80 - 4 * i, 56);
    cv::circle(img, c, 12, cv::Scalar(20, 20, 20), cv::FILLED);
    const auto path = dir / ("img" + std::to_string(i) + ".png");
    cv::imwrite(path.string(), img);

    data::ImageRecord rec;
    rec.image_path = path.string();
    rec.width = 96;
    rec.height = 80;
    rec.image_id = std::string(poly ? "poly/" : "rect/") + std::to_string(i);
    // The single tag is 1 for images 0 and 4 and 0 for images 2 and 6. Rect entries carry no tags.
    if (poly) rec.tags = std::vector<float>{float(i % 4 == 0)};
    data::Instance box;
    box.category_id = 0;
    box.box = data::Box{float(x), float(y), float(x + 30), float(y + 24)};
    box.polygon = {{{float(x), float(y)},
                    {float(x + 30), float(y)},
                    {float(x + 30), float(y + 24)},
                    {float(x), float(y + 24)}}};
    data::Instance disc;
    disc.category_id = 1;
    data::Points ring;
    // The disc's polygon is an octagon on its radius-12 circle, with a vertex every 45 degrees.
    // The disc has no box set.
    for (int k = 0; k < 8; ++k) {
      const double a = k * M_PI / 4;
      ring.push_back({float(c.x + 12 * std::cos(a)), float(c.y + 12 * std::sin(a))});
    }
    disc.polygon = {ring};
    rec.instances = {box, disc};
    // Provides states which annotation kinds each source labels. Rect entries claim boxes only,
    // even though their instances also carry polygons.
    entries.push_back({rec, poly ? data::Provides{.rect = true, .polygon = true, .tag = true}
                                 : data::Provides{.rect = true}});
  }
  return entries;
}

// Holds the captured standard output of a run and the parsed rows of its log.csv.
struct Outcome {
  std::string out;
  std::vector<std::vector<std::string>> log;
};

// Seeds every generator, then trains the tiny model until `epochs` in
// `run_dir` (resuming from its last.pt when asked).
Outcome train(const std::filesystem::path& run_dir,
              const std::vector<data::MTDataset::Entry>& entries, std::int64_t epochs,
              bool resume = false) {
  // Seeding happens before the dataset, loader and model are built, so run b can reproduce run a's
  // losses.
  utils::seed_everything(0);
  data::MTDataset dataset(entries, test::tiny_taxonomy(),
                          {.augment = true, .scale_translate = {.size = 64}});
  // Eight entries in batches of two give the four micro-batches per epoch that the log checks
  // expect.
  auto loader = build_dataloader(std::move(dataset), 2, 2, data::collate,
                                 {.shuffle = true, .device = std::string("cpu")});
  auto model = test::tiny_model();
  json train = test::tiny_train_cfg();
  // This overrides the tiny config's learning rate. The test needs the loss of epoch 1 to be below
  // that of epoch 0.
  train["lr0"] = 0.005;
  // This full config is handed to the trainer and stored in the checkpoint. The test reads its
  // "taxonomy" entry back from last.pt.
  const json full = {{"train", train},
                     {"model", test::tiny_model_cfg()},
                     {"taxonomy", test::tiny_taxonomy().spec_dict()}};
  // Capture starts before construction, so the trainer's notices, the resume message and the epoch
  // lines all land in `out`.
  testing::internal::CaptureStdout();
  Trainer t(model, test::tiny_criterion(*model), train, run_dir, full,
            {.device = c10::Device("cpu")});
  // fit's `epochs` is the total to reach, not a count to add. Resuming two finished epochs with 3
  // trains only epoch 2.
  if (resume) t.resume(run_dir / "last.pt");
  t.fit(loader, epochs);
  return {testing::internal::GetCapturedStdout(), log_rows(run_dir / "log.csv")};
}

TEST(TrainerEndToEnd, TrainsTwoSourcesResumesAndRepeatsWithTheSameSeed) {
  const auto dir = test::fresh_test_dir("trainer_e2e");
  const auto entries = two_sources(dir);
  const Outcome a = train(dir / "a", entries, 2);

  // One header row plus one row per epoch.
  ASSERT_EQ(a.log.size(), 3u);
  EXPECT_EQ(a.log[0],
            (std::vector<std::string>{"epoch", "step", "lr", "loss", "components", "sec"}));
  EXPECT_EQ(a.log[1][1], "4");  // four micro-batches of two, one step each
  EXPECT_EQ(a.log[2][1], "8");
  EXPECT_LT(std::stod(a.log[2][3]), std::stod(a.log[1][3]));  // the loss falls
  // The components text starts with cls= and has refine= and num_pos= entries separated by spaces.
  EXPECT_EQ(a.log[1][4].rfind("cls=", 0), 0u);
  EXPECT_NE(a.log[1][4].find(" refine="), std::string::npos);
  EXPECT_NE(a.log[1][4].find(" num_pos="), std::string::npos);
  const auto out = test::lines_of(a.out);
  ASSERT_EQ(out.size(), 2u) << a.out;
  EXPECT_EQ(out[0].rfind("epoch   0  loss ", 0), 0u);
  EXPECT_EQ(out[1].rfind("epoch   1  loss ", 0), 0u);

  const Checkpoint last = load_checkpoint(dir / "a" / "last.pt");
  // The checkpoint stores the last finished zero-based epoch and the cumulative optimizer step
  // count: 2 epochs x 4 steps = 8.
  EXPECT_EQ(last.epoch, 1);
  EXPECT_EQ(last.opt_step, 8);
  EXPECT_EQ(last.config["taxonomy"], test::tiny_taxonomy().spec_dict());
  EXPECT_TRUE(std::filesystem::exists(dir / "a" / "best.pt"));

  // The same seed and worker count give the same losses.
  const Outcome b = train(dir / "b", entries, 2);
  // Run b writes to its own directory. Losses and components are compared as logged text, so they
  // must match to every printed digit.
  ASSERT_EQ(b.log.size(), 3u);
  for (std::size_t r = 1; r < 3; ++r) {
    EXPECT_EQ(b.log[r][3], a.log[r][3]);
    EXPECT_EQ(b.log[r][4], a.log[r][4]);
  }

  // Resuming continues at the next epoch and appends to the same log.
  const Outcome c = train(dir / "a", entries, 3, true);
  const auto resumed = test::lines_of(c.out);
  ASSERT_EQ(resumed.size(), 2u) << c.out;
  // The message names the checkpoint and the next epoch to train, 2.
  EXPECT_EQ(resumed[0], "resumed from " + (dir / "a" / "last.pt").string() + " at epoch 2");
  EXPECT_EQ(resumed[1].rfind("epoch   2  loss ", 0), 0u);
  // The resumed run appends to the log rather than rewriting it. The new row's step 12 continues
  // from 8 with four more steps.
  ASSERT_EQ(c.log.size(), 4u);
  EXPECT_EQ(c.log[3][0], "2");
  EXPECT_EQ(c.log[3][1], "12");
}

}  // namespace
}  // namespace nemrak::engine
