/*
 * Reads an NPY file into an NpyArray. It checks the magic and version, reads the 2- or 4-byte
 * little-endian header length, parses the dict header with HeaderParser, then sizes the payload as
 * item_size() times the shape product and reads that many raw bytes. Every length taken from the
 * file is compared with the remaining file size before any buffer is allocated. Only C-ordered
 * arrays with little-endian or byte-order-free dtypes are accepted; malformed input raises
 * ValueError naming the path, and read failures raise OSError.
 */
#include "nemrak/utils/npy.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <string_view>

#include "nemrak/utils/check.hpp"

namespace nemrak::utils {
namespace {

// The header is a Python dict literal such as
// {'descr': '<f4', 'fortran_order': False, 'shape': (3, 4), }
// This reads exactly that subset: quoted strings, True/False and int tuples.
class HeaderParser {
 public:
  HeaderParser(std::string_view text, const std::string& path) : s_(text), path_(path) {}

  // Keys may come in any order, and a repeated key overwrites the earlier value; all three keys
  // must appear. A trailing comma before '}' is accepted.
  void parse(NpyArray& out) {
    bool fortran = false, has_descr = false, has_order = false, has_shape = false;
    expect('{');
    while (!peek('}')) {
      const std::string key = string_literal();
      expect(':');
      if (key == "descr") {
        out.dtype = string_literal();
        has_descr = true;
      } else if (key == "fortran_order") {
        fortran = boolean();
        has_order = true;
      } else if (key == "shape") {
        out.shape = int_tuple();
        has_shape = true;
      } else {
        fail(fmt::format("unexpected header key '{}'", key));
      }
      if (!peek('}')) expect(',');
    }
    expect('}');
    if (!has_descr || !has_order || !has_shape) fail("header lacks descr, fortran_order or shape");
    if (fortran) fail("Fortran-ordered arrays are not supported");
  }

  [[noreturn]] void fail(std::string_view what) const { raise<ValueError>("{}: {}", path_, what); }

 private:
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t')) ++i_;
  }
  bool peek(char c) {
    skip_space();
    return i_ < s_.size() && s_[i_] == c;
  }
  void expect(char c) {
    if (!peek(c)) fail(fmt::format("malformed header: expected '{}'", c));
    ++i_;
  }
  // No escapes are understood: the literal ends at the next quote of the same kind.
  std::string string_literal() {
    skip_space();
    if (i_ >= s_.size() || (s_[i_] != '\'' && s_[i_] != '"'))
      fail("malformed header: expected a string");
    const char quote = s_[i_++];
    const std::size_t end = s_.find(quote, i_);
    if (end == std::string_view::npos) fail("malformed header: unterminated string");
    std::string out(s_.substr(i_, end - i_));
    i_ = end + 1;
    return out;
  }
  bool boolean() {
    skip_space();
    for (const auto& [word, value] : {std::pair{"True", true}, std::pair{"False", false}}) {
      // substr stops at the end of the text, so a word cut short matches neither choice and fails.
      if (s_.substr(i_, std::strlen(word)) == word) {
        i_ += std::strlen(word);
        return value;
      }
    }
    fail("malformed header: expected True or False");
  }
  // Accepts '()' for a scalar and a trailing comma as in '(3,)'; negative or non-numeric entries
  // fail.
  std::vector<std::int64_t> int_tuple() {
    std::vector<std::int64_t> out;
    expect('(');
    while (!peek(')')) {
      std::int64_t v = 0;
      const auto [p, ec] = std::from_chars(s_.data() + i_, s_.data() + s_.size(), v);
      if (ec != std::errc() || v < 0) fail("malformed header: bad shape");
      i_ = static_cast<std::size_t>(p - s_.data());
      out.push_back(v);
      if (!peek(')')) expect(',');
    }
    expect(')');
    return out;
  }

  std::string_view s_;
  const std::string& path_;
  std::size_t i_ = 0;
};

// Bytes per element of a little-endian or byte-order-free descr ("<f4", "|u1", "<U8").
std::size_t item_size(const std::string& descr, const HeaderParser& header) {
  if (descr.size() < 3 || (descr[0] != '<' && descr[0] != '|'))
    header.fail(fmt::format("unsupported dtype '{}' (only little-endian data is read)", descr));
  const char kind = descr[1];
  if (std::string_view("biufcSUVmM").find(kind) == std::string_view::npos)
    header.fail(fmt::format("unsupported dtype '{}'", descr));
  std::size_t n = 0;
  const char* end = descr.data() + descr.size();
  // The digits start after the byte-order and kind characters, and a '[...]' suffix may follow
  // them, so '<M8[ns]' gives 8.
  const auto [p, ec] = std::from_chars(descr.data() + 2, end, n);
  if (ec != std::errc() || n == 0 || (p != end && *p != '['))
    header.fail(fmt::format("unsupported dtype '{}'", descr));
  // A text item holds n four-byte code points: a count that overflows is no dtype.
  if (kind == 'U' && n > std::numeric_limits<std::size_t>::max() / 4)
    header.fail(fmt::format("unsupported dtype '{}'", descr));
  // 'U' counts four-byte code points, so '<U8' needs 32 bytes; every other kind gives the byte
  // count directly, e.g. '<f4' gives 4.
  return kind == 'U' ? 4 * n : n;
}

std::uint32_t little_endian(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  // Builds the value from the highest byte down, so the bytes {0x10, 0x02} give 0x0210.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::int64_t NpyArray::size() const {
  // An empty shape gives 1, for a scalar; any zero dimension gives 0.
  return std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
}

NpyArray read_npy(const std::string& path) {
  // Opening at the end lets tellg() report the file size.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  NEMRAK_CHECK(file, OSError, "{}: {}", path, std::strerror(errno));
  // A device or pipe has no size to check lengths against, and may never end.
  std::error_code ec;
  const auto type = std::filesystem::status(path, ec).type();
  // If status() itself fails, this check is skipped and the reads below decide.
  if (!ec && type != std::filesystem::file_type::regular &&
      type != std::filesystem::file_type::directory)
    raise<OSError>("{}: not a regular file", path);
  const auto not_npy = [&](std::string_view what) {
    return ValueError(fmt::format("{}: {}", path, what));
  };
  // Lengths read from the file are checked against its size before anything
  // is allocated, so a corrupt header cannot ask for gigabytes.
  const std::streamoff file_size = file.tellg();
  file.seekg(0);

  unsigned char preamble[12];
  file.read(reinterpret_cast<char*>(preamble), 10);
  NEMRAK_CHECK(!file.bad(), OSError, "{}: {}", path, std::strerror(errno));  // a directory, say
  if (file.gcount() != 10 || std::memcmp(preamble, "\x93NUMPY", 6) != 0)
    throw not_npy("not an NPY file");
  const int major = preamble[6];
  if (major < 1 || major > 3) throw not_npy(fmt::format("unsupported NPY version {}", major));
  std::uint32_t header_len = little_endian(preamble + 8, 2);
  // Versions 2 and 3 store a four-byte length, so the two extra bytes extend the little-endian
  // field that starts at offset 8.
  if (major >= 2) {
    file.read(reinterpret_cast<char*>(preamble + 10), 2);
    header_len = little_endian(preamble + 8, 4);
  }
  // The stream test comes first because tellg() returns -1 after a failed read.
  if (!file || file_size - file.tellg() < header_len) throw not_npy("truncated header");
  std::string header(header_len, '\0');
  file.read(header.data(), header_len);

  NpyArray out;
  HeaderParser parser(header, path);
  parser.parse(out);
  std::size_t bytes = item_size(out.dtype, parser);
  // Each multiply is checked for overflow; '<f4' with shape (3, 4) gives 4 × 3 × 4 = 48 bytes.
  for (const std::int64_t d : out.shape)
    if (__builtin_mul_overflow(bytes, static_cast<std::size_t>(d), &bytes))
      throw not_npy("the data size overflows");
  // Any bytes after the payload are ignored.
  if (static_cast<std::size_t>(file_size - file.tellg()) < bytes) throw not_npy("truncated data");
  out.data.resize(bytes);
  file.read(reinterpret_cast<char*>(out.data.data()), static_cast<std::streamsize>(bytes));
  NEMRAK_CHECK(file, OSError, "{}: read error", path);
  return out;
}

}  // namespace nemrak::utils
