/*
 * Checks how collate stacks per-image DatasetItems into one Batch. Instance rows are padded to the
 * largest count in the batch: padding rows have class -1, valid false and zero masks, and the
 * trailing sizes come from the first item. Above INSTANCE_CAP, rows are cut with ordinary rows
 * kept before ignore rows, and each cut bumps the process-wide detail::trunc_count, which also
 * throttles the warning. The remaining tests cover copying out of the items, refused inputs and
 * Batch's keyed access.
 */
#include "nemrak/data/collate.hpp"

#include <gtest/gtest.h>

#include "data/collate_detail.hpp"
#include "expect_error.hpp"
#include "nemrak/data/dataset.hpp"
#include "nemrak/utils/errors.hpp"
#include "nemrak/utils/warn.hpp"

namespace nemrak::data {
namespace {

// Keypoints per row, mask side, points per polyline and tag count, kept apart so that a swapped
// dimension shows up in the size checks.
constexpr std::int64_t K = 2, S = 4, P = 3, C = 5;

// An item with n rows: row j has box (j, j, j+1, j+1), class j, masks filled with 1.
DatasetItem make_item(std::int64_t n, const std::vector<std::int64_t>& ignore_rows = {},
                      std::string id = "img") {
  DatasetItem it;
  it.img = at::full({3, 8, 8}, 7, at::kByte);
  auto j = at::arange(n, at::kFloat);
  // Column 0 of each box equals the row's class id, so the truncation test can check that boxes
  // followed the same reordering as the classes.
  it.gt_boxes = at::stack({j, j, j + 1, j + 1}, 1);
  it.gt_cls = at::arange(n, at::kLong);
  it.gt_ignore = at::zeros({n}, at::kBool);
  for (auto r : ignore_rows) it.gt_ignore[r] = true;
  it.gt_kpts = at::ones({n, K, 3}, at::kFloat);
  it.kpt_valid = at::ones({n}, at::kBool);
  it.gt_masks = at::ones({n, S, S}, at::kByte);
  it.mask_valid = at::ones({n}, at::kBool);
  it.gt_plines = at::ones({n, P, 2}, at::kFloat);
  it.pline_valid = at::ones({n}, at::kBool);
  // Tags are per image, not per row, so they pass through collate unpadded even for an image with
  // no rows.
  it.gt_tags = at::arange(C, at::kFloat);
  it.has_rect = true;
  it.meta = Meta{8, 8, 1.0, 0, 0, std::move(id)};
  return it;
}

std::vector<std::int64_t> cls_row(const Batch& b, std::int64_t i) {
  // contiguous() lets the data pointer walk the row in order whatever the layout of the batch
  // tensor.
  auto t = b.gt_cls[i].contiguous();
  return {t.data_ptr<std::int64_t>(), t.data_ptr<std::int64_t>() + t.numel()};
}

TEST(Collate, PadsToLargestImageAndKeepsPerImageEntries) {
  auto b = collate({make_item(3, {}, "a"), make_item(0, {}, "b")});
  EXPECT_EQ(b.gt_boxes.sizes(), (at::IntArrayRef{2, 3, 4}));
  EXPECT_EQ(b.gt_masks.sizes(), (at::IntArrayRef{2, 3, S, S}));
  EXPECT_EQ(b.gt_kpts.sizes(), (at::IntArrayRef{2, 3, K, 3}));
  EXPECT_EQ(b.gt_plines.sizes(), (at::IntArrayRef{2, 3, P, 2}));
  EXPECT_EQ(b.img.sizes(), (at::IntArrayRef{2, 3, 8, 8}));
  EXPECT_EQ(cls_row(b, 0), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(cls_row(b, 1), (std::vector<std::int64_t>{-1, -1, -1}));
  EXPECT_TRUE(b.gt_valid[0].all().item<bool>());
  EXPECT_FALSE(b.gt_valid[1].any().item<bool>());
  EXPECT_EQ(b.gt_masks[1].sum().item<std::int64_t>(), 0);
  EXPECT_TRUE(b.gt_tags[1].equal(at::arange(C, at::kFloat)));
  ASSERT_EQ(b.metas.size(), 2u);
  EXPECT_EQ(b.metas[1].image_id, "b");
  EXPECT_EQ(b.gt_boxes.scalar_type(), at::kFloat);
  EXPECT_EQ(b.gt_cls.scalar_type(), at::kLong);
  EXPECT_EQ(b.gt_masks.scalar_type(), at::kByte);
  EXPECT_EQ(b.has_rect.scalar_type(), at::kBool);
}

// With zero rows everywhere, one padding row still gives every tensor a non-empty row axis, and K,
// S and P can only come from the items' own shapes.
TEST(Collate, EmptyBatchOfImagesGetsOnePaddingRowAndFirstItemFixesTrailingDims) {
  auto b = collate({make_item(0), make_item(0)});
  EXPECT_EQ(b.gt_boxes.sizes(), (at::IntArrayRef{2, 1, 4}));
  EXPECT_EQ(b.gt_kpts.size(2), K);
  EXPECT_EQ(b.gt_masks.size(3), S);
  EXPECT_EQ(b.gt_plines.size(2), P);
  EXPECT_FALSE(b.gt_valid.any().item<bool>());
  EXPECT_TRUE(b.gt_cls.eq(-1).all().item<bool>());
}

TEST(Collate, TruncationOrderAndWarnings) {
  struct Case {
    std::int64_t n;
    std::vector<std::int64_t> ignore;
    std::vector<std::int64_t> expect_head;  // expected input rows at block rows 120..127
  };
  // Rows 50..199 ignored, leaving 50 ordinary rows: fewer than the cap, so ignore rows fill the
  // rest.
  std::vector<std::int64_t> ign150;
  for (std::int64_t r = 50; r < 200; ++r) ign150.push_back(r);
  const std::vector<Case> cases = {
      // 124 ordinary rows, then ignore rows 10, 20, 30, 40; row 50 dropped.
      {129, {10, 20, 30, 40, 50}, {125, 126, 127, 128, 10, 20, 30, 40}},
      {200, {}, {120, 121, 122, 123, 124, 125, 126, 127}},
      // 50 ordinary rows (0..49), then the first 78 ignore rows (50..127).
      {200, ign150, {120, 121, 122, 123, 124, 125, 126, 127}},
  };
  for (const auto& c : cases) {
    // trunc_count is shared across the process, so only its change during this collate is checked.
    const auto before = detail::trunc_count();
    WarningCapture capture;
    auto b = collate({make_item(c.n, c.ignore)});
    EXPECT_EQ(detail::trunc_count(), before + 1);
    ASSERT_EQ(b.gt_cls.size(1), INSTANCE_CAP);
    auto row = cls_row(b, 0);
    EXPECT_EQ(std::vector<std::int64_t>(row.begin() + 120, row.end()), c.expect_head) << c.n;
    // Kept ignore rows are still valid rows; ignoring is flagged separately in gt_ignore.
    EXPECT_TRUE(b.gt_valid.all().item<bool>());
    // Boxes, masks and flags follow the same rows as the class ids.
    EXPECT_TRUE(b.gt_boxes[0].select(1, 0).to(at::kLong).equal(b.gt_cls[0]));
    // Each kept row's class id is its source row, so its ignore flag must match membership in the
    // case's ignore list.
    auto ign = b.gt_ignore[0];
    for (std::int64_t r = 0; r < INSTANCE_CAP; ++r) {
      const bool expect = std::find(c.ignore.begin(), c.ignore.end(), row[r]) != c.ignore.end();
      ASSERT_EQ(ign[r].item<bool>(), expect) << c.n << " row " << r;
    }
  }
}

// At exactly the cap nothing is cut, and ignored row 0 stays first: ignore rows are moved back
// only when truncating.
TEST(Collate, ExactlyCapIsNotTruncated) {
  const auto before = detail::trunc_count();
  WarningCapture capture;
  auto b = collate({make_item(INSTANCE_CAP, {0})});
  EXPECT_EQ(detail::trunc_count(), before);
  EXPECT_EQ(capture.count(), 0u);
  EXPECT_EQ(cls_row(b, 0).front(), 0);
  EXPECT_TRUE(b.gt_ignore[0][0].item<bool>());
}

// Earlier tests leave trunc_count anywhere, so the exact counts are unknown. Starting from 3, for
// example, the 201 calls take it to 4..204 and warn at 100 and 200; any start gives at least two
// warnings.
TEST(Collate, WarnsOnFirstAndEveryHundredthTruncation) {
  WarningCapture capture;
  std::vector<std::int64_t> warned_at;
  for (int k = 0; k < 201; ++k) {
    const auto n_before = capture.count();
    detail::warn_truncation(300);
    if (capture.count() != n_before) warned_at.push_back(detail::trunc_count());
  }
  for (auto c : warned_at) EXPECT_TRUE(c == 1 || c % 100 == 0) << c;
  EXPECT_GE(warned_at.size(), 2u);
  // The last warning carries the process count at which it was raised.
  const auto texts = capture.texts();
  const auto last = warned_at.back();
  EXPECT_EQ(texts.back(),
            "image with 300 instances exceeds INSTANCE_CAP=128: ignore rows dropped first, then "
            "the tail (" +
                std::to_string(last) + " truncated image(s) so far in this process)");
}

// Writes to the batch never reach the item, and later writes to the item never reach the batch:
// item row 1 keeps box x1 = 1 and pixel 7, and the batch keeps 2 rows of S x S ones.
TEST(Collate, BatchTensorsAreIndependentOfItems) {
  auto item = make_item(2);
  auto b = collate({item});
  b.gt_boxes.fill_(42);
  b.img.fill_(0);
  EXPECT_EQ(item.gt_boxes[1][0].item<float>(), 1.f);
  EXPECT_EQ(item.img[0][0][0].item<std::uint8_t>(), 7);
  item.gt_masks.fill_(0);
  EXPECT_EQ(b.gt_masks.sum().item<std::int64_t>(), 2 * S * S);
}

// An empty list, an undefined field (named in the KeyError), a row count that disagrees within one
// item, and keypoint counts or image sizes that differ between items are all refused.
TEST(Collate, RejectsBadInput) {
  EXPECT_THROW(collate({}), ValueError);
  auto missing = make_item(1);
  missing.gt_masks = at::Tensor();
  EXPECT_ERROR(collate({missing}), KeyError, "gt_masks");
  auto short_rows = make_item(3);
  short_rows.gt_kpts = at::ones({2, K, 3});
  EXPECT_THROW(collate({short_rows}), ValueError);
  auto other_k = make_item(1);
  other_k.gt_kpts = at::ones({1, K + 1, 3});
  EXPECT_THROW(collate({make_item(1), other_k}), ValueError);
  auto other_img = make_item(1);
  other_img.img = at::zeros({3, 4, 4}, at::kByte);
  EXPECT_THROW(collate({make_item(1), other_img}), ValueError);
}

// Names reach fields through at() and for_each_tensor, which visits 17 defined tensors from img to
// has_tags; to() moves the tensors and carries the metas along.
TEST(Batch, KeyedAccessIterationAndMove) {
  auto b = collate({make_item(1)});
  EXPECT_TRUE(b.at("gt_cls").equal(b.gt_cls));
  EXPECT_THROW(b.at("nope"), KeyError);
  std::vector<std::string> names;
  b.for_each_tensor([&](std::string_view n, const at::Tensor& t) {
    names.emplace_back(n);
    EXPECT_TRUE(t.defined());
  });
  ASSERT_EQ(names.size(), 17u);
  EXPECT_EQ(names.front(), "img");
  EXPECT_EQ(names.back(), "has_tags");
  auto moved = b.to(at::Device(at::kCPU));
  EXPECT_TRUE(moved.gt_boxes.equal(b.gt_boxes));
  EXPECT_EQ(moved.metas.size(), 1u);
}

}  // namespace
}  // namespace nemrak::data
