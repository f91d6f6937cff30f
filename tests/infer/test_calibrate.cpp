/*
 * Tests of calibrating a score threshold for each class. accumulate_records matches one image's
 * predictions against its ground truth. It appends one record per counted prediction, holding the
 * class name, score and true-positive flag, and it adds to the ground-truth counts of each class.
 * sweep_thresholds then picks, for each class, the score threshold of best F1 from those records
 * and counts, clamped between a floor and a cap. Tensors are built from DetImage rows by the
 * metric test helpers.
 */
#include "nemrak/infer/calibrate.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <ATen/ATen.h>

#include "expect_error.hpp"
#include "infer/calibrate_detail.hpp"
#include "metrics/metric_test_util.hpp"
#include "nemrak/utils/errors.hpp"

namespace nemrak::infer {
namespace {

using namespace test;  // tensor builders, DetImage

using Thresholds = std::map<std::string, std::optional<double>>;

std::vector<SweepRecord> of(const std::string& name, std::vector<std::pair<double, bool>> dets) {
  std::vector<SweepRecord> out;
  for (const auto& [score, tp] : dets) out.push_back({name, score, tp});
  return out;
}

TEST(SweepThresholds, Cases) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, bool>> dets;
    std::int64_t n_gt;
    double floor, cap;
    double expected;
  };
  // First case: at 0.8 there is 1 TP and no FP out of 2 ground truths, so F1 = 2/3. At 0.5 there
  // are 2 TP and 2 FP, so F1 is again 2/3, and the tie goes to 0.8. Second case: at 0.7 there are
  // 2 TP and 1 FP, so precision is 2/3, recall is 1 and F1 = 0.8. When every record is a false
  // positive, F1 is 0 everywhere and the highest score is taken.
  const Case cases[] = {
      {"equal F1 keeps the higher threshold",
       {{0.8, true}, {0.7, false}, {0.6, false}, {0.5, true}},
       2,
       FLOOR,
       CAP,
       0.8},
      {"F1 0.8 at 0.7 beats 2/3 at 0.9",
       {{0.9, true}, {0.8, false}, {0.7, true}},
       2,
       FLOOR,
       CAP,
       0.7},
      {"record order does not matter",
       {{0.7, true}, {0.9, true}, {0.8, false}},
       2,
       FLOOR,
       CAP,
       0.7},
      {"clamped to the cap", {{0.95, true}}, 1, FLOOR, CAP, 0.9},
      {"clamped to the floor", {{0.3, true}}, 1, 0.5, CAP, 0.5},
      {"all false positives: highest score", {{0.2, false}, {0.4, false}}, 3, FLOOR, CAP, 0.4},
      {"all false positives, clamped", {{0.005, false}}, 3, FLOOR, CAP, 0.01},
      // At 0.6 all three equal scores are kept: F1 0.4; at 0.3: F1 2/3.
      {"equal scores are one candidate",
       {{0.6, false}, {0.6, true}, {0.6, false}, {0.3, true}},
       2,
       FLOOR,
       CAP,
       0.3},
  };
  for (const Case& c : cases) {
    const Thresholds r = sweep_thresholds(of("car", c.dets), {{"car", c.n_gt}}, c.floor, c.cap);
    ASSERT_EQ(r.size(), 1u) << c.name;
    ASSERT_TRUE(r.at("car").has_value()) << c.name;
    EXPECT_EQ(*r.at("car"), c.expected) << c.name;
  }
}

TEST(SweepThresholds, NonFiniteScoresAreRefused) {
  // NaN and infinity are both refused with a ValueError that names the value and the class.
  for (double bad : {NAN, INFINITY}) {
    std::vector<SweepRecord> records = of("car", {{0.9, true}, {bad, true}});
    EXPECT_ERROR(sweep_thresholds(records, {{"car", 2}}), ValueError,
                 "sweep_thresholds: score " + std::string(std::isnan(bad) ? "nan" : "inf") +
                     " of class 'car' is not finite");
  }
}

TEST(SweepThresholds, ClassesWithoutThreshold) {
  std::vector<SweepRecord> records = of("b_no_gt", {{0.5, false}});
  const auto zero = of("a_zero_gt", {{0.5, true}});
  records.insert(records.end(), zero.begin(), zero.end());
  const auto ok = of("\xc3\xa9t\xc3\xa9", {{0.5, true}});  // "été": after every ASCII name
  records.insert(records.end(), ok.begin(), ok.end());
  // The result has one entry for every class seen in the records or in the counts, ordered by byte
  // value. Classes with zero ground truth, with no records, or with records but no count entry get
  // no threshold. Empty inputs give an empty map.
  const Thresholds r =
      sweep_thresholds(records, {{"a_zero_gt", 0}, {"Z_no_records", 4}, {"\xc3\xa9t\xc3\xa9", 1}});
  std::vector<std::string> names;
  for (const auto& [name, t] : r) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Z_no_records", "a_zero_gt", "b_no_gt",
                                             "\xc3\xa9t\xc3\xa9"}));
  EXPECT_FALSE(r.at("Z_no_records").has_value());
  EXPECT_FALSE(r.at("a_zero_gt").has_value());
  EXPECT_FALSE(r.at("b_no_gt").has_value());
  EXPECT_EQ(r.at("\xc3\xa9t\xc3\xa9"), 0.5);
  EXPECT_TRUE(sweep_thresholds({}, {}).empty());
}

// One image of the sweep. Classes: 0 car, 1 person, 2 sign.
void accumulate(std::vector<SweepRecord>& records, GtCounts& counts, const DetImage& im) {
  // Class ids index the name list, so id 2 is "sign". MATCH_IOU is the overlap needed for a match.
  detail::accumulate_records(records, counts, {"car", "person", "sign"}, boxes(im.pred_boxes),
                             f64(im.scores), i64(im.pred_cls), boxes(im.gt_boxes), i64(im.gt_cls),
                             flags(im.gt_ignore), MATCH_IOU);
}

// Rec holds the three fields of SweepRecord that are compared, so whole record lists can be
// checked with one EXPECT_EQ.
struct Rec {
  std::string name;
  double score;
  bool tp;
  bool operator==(const Rec&) const = default;
};

std::vector<Rec> plain(const std::vector<SweepRecord>& r) {
  std::vector<Rec> out;
  for (const SweepRecord& s : r) out.push_back({s.class_name, s.score, s.is_tp});
  return out;
}

TEST(AccumulateRecords, Cases) {
  struct Case {
    const char* name;
    DetImage image;
    std::vector<Rec> records;
    GtCounts counts;
  };
  // A DetImage row is: predicted boxes, four numbers each; scores; predicted classes; ground-truth
  // boxes; ground-truth classes; ignore flags. Records are grouped by class id, and within a class
  // they keep the prediction order, while matching takes predictions by falling score. A
  // prediction's class gets a count entry created at 0. Ignored rows are not counted, but they
  // absorb unmatched predictions of their own class at IoU ≥ 0.5. Box (0,0,2,1) against (0,0,1,1)
  // has IoU 1/2 and is absorbed, while against (0,0,1,0.9) IoU is 0.45 and the prediction is a
  // false positive.
  const Case cases[] = {
      {"no ground truth: all false positives, counts created at 0",
       {{0, 0, 10, 10, 0, 0, 5, 5}, {0.9, 0.4}, {2, 0}, {}, {}, {}},
       {{"car", 0.4, false}, {"sign", 0.9, false}},
       {{"car", 0}, {"sign", 0}}},
      {"no predictions: counts only",
       {{}, {}, {}, {0, 0, 10, 10, 0, 0, 5, 5}, {1, 1}, {0, 1}},
       {},
       {{"person", 1}}},
      {"matched detection is a true positive, even over an ignored row",
       {{0, 0, 10, 10}, {0.7}, {0}, {0, 0, 10, 10, 0, 0, 10, 10}, {0, 0}, {0, 1}},
       {{"car", 0.7, true}},
       {{"car", 1}}},
      {"unmatched at IoU exactly 0.5 with an ignored row: left out",
       {{0, 0, 2, 1}, {0.7}, {0}, {0, 0, 1, 1}, {0}, {1}},
       {},
       {{"car", 0}}},
      {"unmatched below 0.5: false positive",
       {{0, 0, 2, 1}, {0.7}, {0}, {0, 0, 1, 0.9}, {0}, {1}},
       {{"car", 0.7, false}},
       {{"car", 0}}},
      {"an ignored row of another class has no effect",
       {{0, 0, 10, 10}, {0.7}, {0}, {0, 0, 10, 10}, {1}, {1}},
       {{"car", 0.7, false}},
       {{"car", 0}, {"person", 0}}},
      {"one true positive per ground truth, by falling score",
       {{0, 0, 10, 10, 0, 0, 10, 10}, {0.3, 0.8}, {0, 0}, {0, 0, 10, 10}, {0}, {0}},
       {{"car", 0.3, false}, {"car", 0.8, true}},
       {{"car", 1}}},
  };
  for (const Case& c : cases) {
    std::vector<SweepRecord> records;
    GtCounts counts;
    accumulate(records, counts, c.image);
    EXPECT_EQ(plain(records), c.records) << c.name;
    EXPECT_EQ(counts, c.counts) << c.name;
  }
}

TEST(AccumulateRecords, UnknownClassStopsAfterEarlierClasses) {
  std::vector<SweepRecord> records;
  GtCounts counts{{"car", 2}};
  // Predicted class 3 is past the three names and raises IndexError. The record for the class-0
  // prediction before it has already been appended, and the existing car count of 2 is kept, not
  // reset.
  EXPECT_THROW(
      accumulate(records, counts, {{0, 0, 1, 1, 0, 0, 1, 1}, {0.5, 0.5}, {0, 3}, {}, {}, {}}),
      IndexError);
  EXPECT_EQ(plain(records), (std::vector<Rec>{{"car", 0.5, false}}));
  EXPECT_EQ(counts, (GtCounts{{"car", 2}}));
}

}  // namespace
}  // namespace nemrak::infer
