// The progress line of long steps: count, elapsed time and rate; redrawn in
// place on a terminal, a line every period otherwise.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "progress.hpp"

namespace nemrak::app {
namespace {

struct ProgressEvent {
  double at;  // seconds since the step began
  char what;  // 'u' update, 'f' finish, 'c' clear, 'x' the step's end (destruction)
  std::int64_t done = 0;
  const char* note = "";
  double partial = 0.0;
};

std::string drawn(bool live, const std::vector<ProgressEvent>& events) {
  std::FILE* stream = std::tmpfile();
  double now = 100.0;
  {
    Progress progress(
        "epoch 2", 4, "batches",
        {.stream = stream, .live = live, .period = 10.0, .clock = [&] { return now; }});
    for (const ProgressEvent& e : events) {
      now = 100.0 + e.at;
      if (e.what == 'u') progress.update(e.done, e.note, e.partial);
      if (e.what == 'f') progress.finish();
      if (e.what == 'c') progress.clear();
      if (e.what == 'x') break;
    }
  }
  std::string text(static_cast<std::size_t>(std::ftell(stream)), '\0');
  std::rewind(stream);
  const std::size_t n = std::fread(text.data(), 1, text.size(), stream);
  std::fclose(stream);
  text.resize(n);
  return text;
}

TEST(Progress, CountsElapsedTimeAndRate) {
  const std::string erase = "\r\033[K";
  const struct {
    bool live;
    std::vector<ProgressEvent> events;
    std::string expected;
  } cases[] = {
      // A log: nothing before the first period, then a line per period, and the closing line.
      {false,
       {{1, 'u', 1}, {11, 'u', 2}, {12, 'u', 3}, {20, 'f'}},
       "epoch 2: 2/4 batches, 0:11, 0.18 batches/s\n"
       "epoch 2: 3/4 batches, 0:20, 0.15 batches/s\n"},
      {false, {{3, 'u', 1}, {4, 'c'}}, ""},
      {false, {{75, 'u', 0, "tile 3/9"}}, "epoch 2: 0/4 batches, tile 3/9, 1:15\n"},
      // A terminal: redrawn when the percentage changes (or half a second passed), erased
      // by clear() so that the next line starts clean.
      {true,
       {{1, 'u', 1}, {1.1, 'u', 1}, {2, 'u', 2}, {2.1, 'c'}},
       erase + "epoch 2: 1/4 batches, 0:01, 1.00 batches/s" + erase +
           "epoch 2: 2/4 batches, 0:02, 1.00 batches/s" + erase},
      {true,
       {{3600 * 2 + 61, 'u', 4}, {7300, 'f'}},
       erase + "epoch 2: 4/4 batches, 2:01:01, 0.00 batches/s" + erase +
           "epoch 2: 4/4 batches, 2:01:40, 0.00 batches/s\n"},
      // Work within a unit (the tiles of an image) moves the percentage too.
      {true,
       {{0.1, 'u', 0, "tile 1/3", 1 / 3.0}, {0.2, 'u', 0, "tile 2/3", 2 / 3.0}},
       erase + "epoch 2: 0/4 batches, tile 1/3, 0:00" + erase +
           "epoch 2: 0/4 batches, tile 2/3, 0:00\n"},
      // A step that fails ends its line, leaving it for the error line below.
      {true, {{1, 'u', 1}, {2, 'x'}}, erase + "epoch 2: 1/4 batches, 0:01, 1.00 batches/s\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(drawn(c.live, c.events), c.expected);
}

}  // namespace
}  // namespace nemrak::app
