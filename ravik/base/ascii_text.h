#pragma once
// A byte-level ASCII test for whole files: when it holds, a file needs no UTF-8 decoding.

#include <string_view>

namespace ravik {

// Whether every byte is below 0x80; written so that the compiler can vectorise it, because it
// runs over every byte of every scanned file.
inline bool is_ascii(std::string_view text) {
  unsigned char any_high = 0;
  for (const char c : text) any_high |= static_cast<unsigned char>(c);
  return any_high < 0x80;
}

}  // namespace ravik
