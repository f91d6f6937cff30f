#pragma once
// Reader for NPY 1.0/2.0 files (little-endian, C order), used by benchmarks
// and tests that read shared numeric inputs.
#include <cstdint>
#include <string>
#include <vector>

namespace nemrak::utils {

struct NpyArray {
  std::string dtype;  // "<f4", "<f8", "<i4", "<i8", "|u1", ...
  std::vector<std::int64_t> shape;
  std::vector<unsigned char> data;  // raw bytes in C order

  std::int64_t size() const;  // element count
  template <class T>
  const T* as() const {
    return reinterpret_cast<const T*>(data.data());
  }
};

// OSError when the file cannot be read, ValueError when it is not NPY or is
// Fortran-ordered / big-endian.
NpyArray read_npy(const std::string& path);

}  // namespace nemrak::utils
