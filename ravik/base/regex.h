#pragma once
// PCRE2 (UTF + UCP) behind a small interface shaped like Python's re module.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravik {

class Regex {
 public:
  enum Flags : unsigned {
    NONE = 0,
    IGNORECASE = 1u << 0,
    MULTILINE = 1u << 1,
    DOTALL = 1u << 2,
  };

  struct Match {
    // Group 0 is the whole match; a group that did not take part holds nullopt.
    std::vector<std::optional<std::string>> groups;
    // Byte offsets of group 0 in the subject.
    std::size_t start = 0;
    std::size_t end = 0;
    const std::string& str() const { return *groups.at(0); }
    std::optional<std::string> group(std::size_t i) const { return groups.at(i); }
  };

  // A bad pattern raises InvalidValueError with PCRE2's message. Subjects must be UTF-8:
  // an invalid one raises DecodeError, as it could never be a Python str.
  explicit Regex(std::string_view pattern, unsigned flags = NONE);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // re.search from a byte offset.
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
  // re.fullmatch.
  bool full_match(std::string_view subject) const;
  // Every non-overlapping match, left to right (re.finditer).
  std::vector<Match> find_all(std::string_view subject) const;
  // re.findall: for a pattern without groups the whole matches, with one group that group,
  // otherwise the groups joined by nothing is not Python's shape, so callers use find_all.
  // A pattern with more than one group raises InvalidValueError.
  std::vector<std::string> find_all_strings(std::string_view subject) const;
  // re.sub with a replacement template (\1, \g<name> are expanded as Python does).
  std::string sub(std::string_view replacement, std::string_view subject) const;
  // re.sub with a function.
  std::string sub(const std::function<std::string(const Match&)>& replacer,
                  std::string_view subject) const;
  // re.split without groups.
  std::vector<std::string> split(std::string_view subject) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravik
