#pragma once
// NPY 1.0 files (little-endian, C order) as the project's reader and NumPy
// read them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

namespace nemrak::bench::inputs {

// Writes the `bytes` at `data` as an array of `dtype` ("<f4", "<i8", ...) and `shape`.
void write_npy(const std::filesystem::path& path, const std::string& dtype,
               const std::vector<std::int64_t>& shape, const void* data, std::size_t bytes);

template <class T>
constexpr const char* npy_dtype() {
  if constexpr (std::is_same_v<T, float>) return "<f4";
  if constexpr (std::is_same_v<T, double>) return "<f8";
  if constexpr (std::is_same_v<T, std::int32_t>) return "<i4";
  if constexpr (std::is_same_v<T, std::int64_t>) return "<i8";
}

template <class T>
void write_npy(const std::filesystem::path& path, const std::vector<std::int64_t>& shape,
               const std::vector<T>& values) {
  write_npy(path, npy_dtype<T>(), shape, values.data(), values.size() * sizeof(T));
}

}  // namespace nemrak::bench::inputs
