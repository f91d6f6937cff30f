/*
 * Tests read_npy against NumPy-written fixture files and broken copies of one of them. The
 * readable cases cover format versions 1 and 2, a 0-d scalar and an empty array. Content that
 * cannot be read raises ValueError, and paths that cannot be opened raise OSError, each message
 * prefixed by the path.
 */
#include "nemrak/utils/npy.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "expect_error.hpp"
#include "nemrak/utils/errors.hpp"
#include "output_dir.hpp"

namespace nemrak::utils {
namespace {

const std::string DIR = NEMRAK_FIXTURES "/utils/";

TEST(ReadNpy, ReadsWhatNumPyWrites) {
  const NpyArray f4 = read_npy(DIR + "f4_2x3_v1.npy");
  EXPECT_EQ(f4.dtype, "<f4");
  EXPECT_EQ(f4.shape, (std::vector<std::int64_t>{2, 3}));
  ASSERT_EQ(f4.size(), 6);
  // Quarters are exact in float32, so exact comparison holds.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f4.as<float>()[i], i / 4.0f);

  const NpyArray i8 = read_npy(DIR + "i8_4_v2.npy");  // format version 2
  EXPECT_EQ(i8.dtype, "<i8");
  ASSERT_EQ(i8.size(), 4);
  EXPECT_EQ(i8.as<std::int64_t>()[0], -1);
  // 2^40 needs more than 32 bits, so it proves the full 8-byte read.
  EXPECT_EQ(i8.as<std::int64_t>()[3], std::int64_t{1} << 40);

  const NpyArray scalar = read_npy(DIR + "u1_scalar.npy");
  EXPECT_TRUE(scalar.shape.empty());
  // A 0-d array has an empty shape, yet holds one element, the product over no dimensions.
  ASSERT_EQ(scalar.size(), 1);
  EXPECT_EQ(scalar.as<unsigned char>()[0], 200);

  const NpyArray empty = read_npy(DIR + "f8_empty.npy");
  // A zero in the shape gives no elements and no data bytes.
  EXPECT_EQ(empty.shape, (std::vector<std::int64_t>{0, 5}));
  EXPECT_EQ(empty.size(), 0);
  EXPECT_TRUE(empty.data.empty());
}

TEST(ReadNpy, RejectsWhatItCannotRead) {
  const std::string out = test::test_dir("npy").string() + "/";
  std::string good;
  {
    std::ifstream in(DIR + "f4_2x3_v1.npy", std::ios::binary);
    // The whole valid fixture is loaded so each bad case can be made by editing it.
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(out + name, std::ios::binary) << bytes;
    return out + name;
  };
  // Four bytes per code point times this count wraps to zero in 64 bits.
  std::string huge_item = good;
  huge_item.replace(huge_item.find("'<f4'"), 5, "'<U4611686018427387904'");
  // NPY headers are padded with spaces before their newline; the new dtype text is 18 characters
  // longer than '<f4', so 18 padding characters are dropped to keep the stored length right.
  huge_item.replace(huge_item.find("\n") - 18, 18, "");  // keeps the header length
  std::string bad_shape = good;
  // A negative dimension inside an otherwise valid shape tuple.
  bad_shape.replace(bad_shape.find("(2, 3)"), 6, "(2,-3)");
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {DIR + "f8_fortran.npy", "Fortran-ordered arrays are not supported"},
      {DIR + "f8_big_endian.npy", "unsupported dtype '>f8' (only little-endian data is read)"},
      {write("text.npy", "not an array at all"), "not an NPY file"},
      {write("short_data.npy", good.substr(0, good.size() - 1)), "truncated data"},
      {write("short_header.npy", good.substr(0, 40)), "truncated header"},
      {write("bad_shape.npy", bad_shape), "malformed header: bad shape"},
      {write("huge_item.npy", huge_item), "unsupported dtype '<U4611686018427387904'"},
  };
  for (const auto& c : cases) {
    EXPECT_ERROR(read_npy(c.path), ValueError, c.path + ": " + c.message);
  }
  // A missing file, a directory and a device each fail before any content is parsed.
  const Case unreadable[] = {{out + "missing.npy", "No such file or directory"},
                             {NEMRAK_FIXTURES, "Is a directory"},
                             {"/dev/zero", "not a regular file"}};
  for (const auto& c : unreadable) {
    EXPECT_ERROR(read_npy(c.path), OSError, c.path + ": " + c.message);
  }
}

}  // namespace
}  // namespace nemrak::utils
