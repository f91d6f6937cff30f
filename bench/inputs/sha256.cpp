#include "sha256.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace nemrak::bench::inputs {

namespace {

// The first 32 bits of the fractional part of root(p) for the first primes p:
// square roots for the initial state, cube roots for the round constants.
// Long double carries bits enough to get all 72 right (the test checks the
// standard's example digests).
template <std::size_t N>
std::array<std::uint32_t, N> root_fractions(long double (*root)(long double)) {
  std::array<std::uint32_t, N> out{};
  std::size_t n = 0;
  for (int p = 2; n < N; ++p) {
    bool prime = true;
    for (int d = 2; d * d <= p; ++d) prime = prime && p % d != 0;
    if (!prime) continue;
    const long double r = root(static_cast<long double>(p));
    out[n++] = static_cast<std::uint32_t>(std::ldexp(r - std::floor(r), 32));
  }
  return out;
}

long double square_root(long double x) { return std::sqrt(x); }
long double cube_root(long double x) { return std::cbrt(x); }

const std::array<std::uint32_t, 64>& round_constants() {
  static const auto k = root_fractions<64>(cube_root);
  return k;
}

}  // namespace

Sha256::Sha256() : h_(root_fractions<8>(square_root)) {}

void Sha256::update(std::string_view bytes) {
  length_ += bytes.size();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    const std::size_t take = std::min(left, pending_.size() - filled_);
    std::memcpy(pending_.data() + filled_, p, take);
    filled_ += take;
    p += take;
    left -= take;
    if (filled_ == pending_.size()) {
      block(pending_.data());
      filled_ = 0;
    }
  }
}

std::string Sha256::hex_digest() {
  const std::uint64_t bits = length_ * 8;
  // A one bit, zeros up to 56 bytes into a block, then the length in bits, big-endian.
  const std::size_t pad = (filled_ < 56 ? 56 : 120) - filled_;
  std::string tail(pad + 8, '\0');
  tail[0] = static_cast<char>(0x80);
  for (int i = 0; i < 8; ++i) tail[pad + 7 - i] = static_cast<char>(bits >> (8 * i));
  update(tail);
  std::string hex;
  for (const std::uint32_t word : h_) hex += fmt::format("{:08x}", word);
  return hex;
}

void Sha256::block(const unsigned char* p) {
  const auto& k = round_constants();
  std::array<std::uint32_t, 64> w;
  for (int i = 0; i < 16; ++i) {
    w[i] = std::uint32_t{p[4 * i]} << 24 | std::uint32_t{p[4 * i + 1]} << 16 |
           std::uint32_t{p[4 * i + 2]} << 8 | std::uint32_t{p[4 * i + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  auto [a, b, c, d, e, f, g, h] = h_;
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) +
                             ((e & f) ^ (~e & g)) + k[i] + w[i];
    const std::uint32_t t2 =
        (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  const std::array<std::uint32_t, 8> add = {a, b, c, d, e, f, g, h};
  for (int i = 0; i < 8; ++i) h_[i] += add[i];
}

}  // namespace nemrak::bench::inputs
