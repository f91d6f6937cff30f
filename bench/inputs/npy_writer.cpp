#include "npy_writer.hpp"

#include <bit>
#include <fstream>
#include <stdexcept>

namespace nemrak::bench::inputs {

static_assert(std::endian::native == std::endian::little, "the NPY files are little-endian");

void write_npy(const std::filesystem::path& path, const std::string& dtype,
               const std::vector<std::int64_t>& shape, const void* data, std::size_t bytes) {
  std::string dims;
  for (const std::int64_t d : shape) dims += std::to_string(d) + ", ";
  if (shape.size() > 1)
    dims.resize(dims.size() - 2);  // "(3,)" for one axis, "(3, 4)" beyond
  else if (!shape.empty())
    dims.pop_back();
  std::string header =
      "{'descr': '" + dtype + "', 'fortran_order': False, 'shape': (" + dims + "), }";
  // Magic, version and length take 10 bytes; the header ends in a newline and
  // pads the data start to a multiple of 64, as NumPy writes it.
  header.append(63 - (10 + header.size()) % 64, ' ');
  header += '\n';
  std::ofstream out(path, std::ios::binary);
  const char preamble[8] = {'\x93', 'N', 'U', 'M', 'P', 'Y', 1, 0};
  const auto len = static_cast<std::uint16_t>(header.size());
  out.write(preamble, sizeof preamble);
  out.put(static_cast<char>(len & 0xff)).put(static_cast<char>(len >> 8));
  out << header;
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace nemrak::bench::inputs
