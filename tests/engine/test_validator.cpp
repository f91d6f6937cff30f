/*
 * Table tests of detail::greedy_match. Predictions are taken in descending score order, with ties
 * kept in input order. Each prediction claims the free, non-ignored ground-truth row with the
 * highest IoU at or above the threshold, taking the first row on equal IoU. The result is an int64
 * vector of each prediction's row, or -1 when it claims none.
 */
#include "nemrak/engine/validator.hpp"

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "metrics/metric_test_util.hpp"

namespace nemrak::engine {
namespace {

using test::boxes;
using test::f64;
using test::flags;

// The element type is checked to be int64 and then copied out by raw pointer.
std::vector<std::int64_t> as_vector(const at::Tensor& t) {
  EXPECT_EQ(t.scalar_type(), at::kLong);
  return {t.data_ptr<std::int64_t>(), t.data_ptr<std::int64_t>() + t.numel()};
}

TEST(GreedyMatch, Cases) {
  struct Case {
    const char* name;
    std::vector<double> pred, scores, gt;
    std::vector<std::uint8_t> ignore;  // empty: no flags
    double thres;
    std::vector<std::int64_t> expected;
  };
  // Worked IoUs: {0,0,2,1} against {0,0,1,1} overlaps by 1 with a union of 2, exactly 0.5.
  // {0,0,2,2} overlaps both half-boxes by 2 with a union of 4, so the two rows tie at 0.5. In
  // "best free row", the rows score 0.5 and 0.9.
  const Case cases[] = {
      {"higher score takes the shared row",
       {0, 0, 10, 10, 0, 0, 10, 10},
       {0.3, 0.9},
       {0, 0, 10, 10},
       {},
       0.5,
       {-1, 0}},
      {"equal scores keep input order",
       {0, 0, 10, 10, 0, 0, 10, 10},
       {0.5, 0.5},
       {0, 0, 10, 10},
       {},
       0.5,
       {0, -1}},
      {"best free row, not the first",
       {0, 0, 10, 10},
       {0.9},
       {0, 0, 10, 5, 0, 0, 10, 9},
       {},
       0.5,
       {1}},
      {"falls back to the next free row",
       {0, 0, 10, 10, 0, 0, 10, 9},
       {0.9, 0.8},
       {0, 0, 10, 10, 0, 0, 10, 9},
       {},
       0.5,
       {0, 1}},
      {"IoU equal to the threshold matches", {0, 0, 2, 1}, {0.9}, {0, 0, 1, 1}, {}, 0.5, {0}},
      {"IoU below the threshold does not", {0, 0, 2, 1}, {0.9}, {0, 0, 1, 1}, {}, 0.51, {-1}},
      {"equal IoU: first row", {0, 0, 2, 2}, {0.9}, {0, 0, 2, 1, 0, 1, 2, 2}, {}, 0.5, {0}},
      {"ignored rows are never matched", {0, 0, 10, 10}, {0.9}, {0, 0, 10, 10}, {1}, 0.5, {-1}},
      {"ignored row skipped for a free one",
       {0, 0, 10, 10},
       {0.9},
       {0, 0, 10, 10, 0, 0, 10, 8},
       {1, 0},
       0.5,
       {1}},
      {"no ground truth", {0, 0, 1, 1}, {0.9}, {}, {}, 0.5, {-1}},
      {"no detections", {}, {}, {0, 0, 1, 1}, {}, 0.5, {}},
  };
  for (const Case& c : cases) {
    // An empty ignore list is passed as an undefined tensor, meaning no rows are flagged; empty
    // box lists become (0, 4) tensors so the shapes stay two-dimensional.
    const at::Tensor ig = c.ignore.empty() ? at::Tensor() : flags(c.ignore);
    const at::Tensor gt = c.gt.empty() ? at::zeros({0, 4}) : boxes(c.gt);
    const at::Tensor pred = c.pred.empty() ? at::zeros({0, 4}) : boxes(c.pred);
    EXPECT_EQ(as_vector(detail::greedy_match(pred, f64(c.scores), gt, ig, c.thres)), c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace nemrak::engine
