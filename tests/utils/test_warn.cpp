/*
 * Checks the warning channel: the default handler prints every text, repeats included, to stderr
 * after "UserWarning: "; a WarningCapture collects texts while it lives and then restores the
 * handler it replaced; and nullptr brings the default back.
 */
#include "nemrak/utils/warn.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace nemrak {
namespace {

TEST(Warn, DefaultHandlerPrintsUserWarning) {
  testing::internal::CaptureStderr();
  warn("box clipped");
  warn("box clipped");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "UserWarning: box clipped\nUserWarning: box clipped\n");
}

TEST(Warn, CaptureKeepsEveryTextInOrderAndRestores) {
  std::vector<std::string> outer_seen;
  // The replaced handler is returned, so the test can put it back at the end.
  const WarningHandler before =
      set_warning_handler([&](const std::string& t) { outer_seen.push_back(t); });
  {
    WarningCapture capture;
    warn("a");
    warn("b");
    warn("a");
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"a", "b", "a"}));
    capture.clear();
    warn("c");
    EXPECT_EQ(capture.count(), 1u);
  }
  // The capture has been destroyed, so only this text reaches the outer handler.
  warn("after");
  EXPECT_EQ(outer_seen, std::vector<std::string>{"after"});
  set_warning_handler(before);
}

TEST(Warn, CaptureCollectsFromAllThreads) {
  WarningCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) warn("w");
    });
  for (auto& t : threads) t.join();
  // Four threads sending 100 warnings each must all arrive: 400 in total.
  EXPECT_EQ(capture.count(), 400u);
}

TEST(Warn, EmptyHandlerRestoresTheDefault) {
  set_warning_handler([](const std::string&) {});
  set_warning_handler(nullptr);
  testing::internal::CaptureStderr();
  warn("x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "UserWarning: x\n");
}

}  // namespace
}  // namespace nemrak
