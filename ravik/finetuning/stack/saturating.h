#pragma once
// Size arithmetic on figures a configuration file claims: a product or sum too large for 64 bits
// stays at the largest value instead of wrapping, so an absurd claim reads as absurdly large.

#include <cstdint>
#include <limits>

namespace ravik::finetuning::stack {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

}  // namespace ravik::finetuning::stack
