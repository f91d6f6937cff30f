#pragma once
// SHA-256 of byte streams, for the digests that tell two input sets apart.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nemrak::bench::inputs {

class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  std::string hex_digest();  // ends the stream

 private:
  void block(const unsigned char* p);

  std::array<std::uint32_t, 8> h_;
  std::array<unsigned char, 64> pending_{};
  std::size_t filled_ = 0;
  std::uint64_t length_ = 0;  // bytes so far
};

}  // namespace nemrak::bench::inputs
