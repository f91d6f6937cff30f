/*
 * Tests TagMetric, which accumulates per-tag probabilities against ground-truth values and reports
 * precision, recall and F1 per tag plus macro and micro F1. A prediction is positive only above
 * 0.5 and a ground truth present only above 0.5. Any shape with the right number of entries is
 * accepted, as the (1, 4) and (4, 1) call shows. The first add fixes the tag count; adds of
 * another length throw ValueError and store nothing, and compute can be repeated with the same
 * result.
 */
#include "nemrak/metrics/tags.hpp"

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "expect_error.hpp"
#include "nemrak/utils/errors.hpp"

namespace nemrak::metrics {
namespace {

at::Tensor vec(std::vector<double> v) { return at::tensor(v, at::kDouble); }

void expect_row(const TagRow& r, std::int64_t t, double p, double rc, double f, const char* name) {
  EXPECT_EQ(r.index, t) << name;
  EXPECT_DOUBLE_EQ(r.precision, p) << name;
  EXPECT_DOUBLE_EQ(r.recall, rc) << name;
  EXPECT_DOUBLE_EQ(r.f1, f) << name;
}

TEST(TagMetric, WorkedExample) {
  TagMetric m;
  // Tag 1 is neither predicted nor present: its row is all zeros, yet macro F1 stays 1, so such a
  // tag is left out of the macro mean.
  m.add(vec({0.9, 0.1}), vec({1, 0}));
  const TagScores r = m.compute();
  EXPECT_EQ(r.macro_f1, 1.0);
  EXPECT_EQ(r.micro_f1, 1.0);
  ASSERT_EQ(r.per_class.size(), 2u);
  expect_row(r.per_class[0], 0, 1, 1, 1, "tag 0");
  expect_row(r.per_class[1], 1, 0, 0, 0, "tag 1");
  const auto items = r.items();
  EXPECT_EQ(items[0].first, "macro_f1");
  EXPECT_EQ(items[1].first, "micro_f1");
}

TEST(TagMetric, PositiveRules) {
  // One tag per case; a positive prediction on a present tag gives F1 1.
  struct Case {
    const char* name;
    double prob, gt, f1;
  };
  // Both thresholds are strict: 0.5 on either side falls on the negative side.
  const Case cases[] = {
      {"probability 0.5 is not positive", 0.5, 1, 0},
      {"probability 0.5000001 is", 0.5000001, 1, 1},
      {"ground truth 0.5 is absent", 0.9, 0.5, 0},
      {"ground truth 0.6 is present", 0.9, 0.6, 1},
  };
  for (const Case& c : cases) {
    TagMetric m;
    m.add(vec({c.prob}), vec({c.gt}));
    EXPECT_EQ(m.compute().per_class.at(0).f1, c.f1) << c.name;
  }
}

TEST(TagMetric, ActiveTagsAndMicroCounts) {
  // Tag 0: 2 TP, 1 FP. Tag 1: present, never predicted. Tag 2: predicted,
  // never present. Tag 3: neither, listed with zeros and left out of the macro.
  TagMetric m;
  // Tag 0 over the three calls: TP here and in the second call, FP from 0.7 in the third, so
  // precision 2/3, recall 1 and F1 2 · (2/3) / (5/3) = 0.8.
  m.add(vec({0.9, 0.1, 0.8, 0.0}), vec({1, 1, 0, 0}));
  m.add(vec({0.9, 0.2, 0.1, 0.0}).view({1, 4}), vec({1, 0, 0, 0}).view({4, 1}));
  m.add(vec({0.7, 0.1, 0.1, 0.0}), vec({0, 0, 0, 0}));
  const TagScores r = m.compute();
  ASSERT_EQ(r.per_class.size(), 4u);
  expect_row(r.per_class[0], 0, 2.0 / 3, 1, 0.8, "tag 0");
  expect_row(r.per_class[1], 1, 0, 0, 0, "tag 1");
  expect_row(r.per_class[2], 2, 0, 0, 0, "tag 2");
  expect_row(r.per_class[3], 3, 0, 0, 0, "tag 3");
  // Macro divides by the three tags that were predicted or present, not by all four.
  EXPECT_DOUBLE_EQ(r.macro_f1, 0.8 / 3);
  // Micro: TP 2, FP 2, FN 1 -> precision 1/2, recall 2/3, F1 4/7.
  EXPECT_DOUBLE_EQ(r.micro_f1, 4.0 / 7);
  const TagScores again = m.compute();
  EXPECT_EQ(again.macro_f1, r.macro_f1);
  EXPECT_EQ(again.micro_f1, r.micro_f1);
}

TEST(TagMetric, EmptyInputs) {
  TagMetric fresh;
  const TagScores r = fresh.compute();
  EXPECT_EQ(r.macro_f1, 0.0);
  EXPECT_EQ(r.micro_f1, 0.0);
  EXPECT_TRUE(r.per_class.empty());
  TagMetric none;
  // Zero-length vectors are accepted repeatedly and leave every score at zero.
  none.add(vec({}), vec({}));
  none.add(vec({}), vec({}));
  EXPECT_TRUE(none.compute().per_class.empty());
  EXPECT_EQ(none.compute().macro_f1, 0.0);
}

TEST(TagMetric, LengthsMustAgree) {
  TagMetric m;
  m.add(vec({0.9, 0.1}), vec({1, 0}));
  // The message reports the tag count fixed by the first call, then both lengths of the rejected
  // call.
  EXPECT_ERROR(m.add(vec({0.9, 0.1, 0.3}), vec({1, 0, 0})), ValueError,
               "tag vectors must all have 2 entries: got pred 3, gt 3");
  EXPECT_THROW(m.add(vec({0.9, 0.1}), vec({1})), ValueError);
  EXPECT_EQ(m.compute().per_class.size(), 2u);
  EXPECT_EQ(m.compute().micro_f1, 1.0);  // the rejected calls left nothing behind
}

}  // namespace
}  // namespace nemrak::metrics
