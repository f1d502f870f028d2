/*
 * Compares Regex with golden results recorded from Python: matches, groups, substitution,
 * splitting and full matches. Each golden case is compiled from its pattern and flag names and
 * then run through several methods on the same subject, which also checks that they agree with one
 * another. The remaining tests fix byte offsets, error types and moves with literal values.
 */
#include "ravik/base/regex.h"

#include <gtest/gtest.h>

#include "ravik/base/errors.h"
#include "tests/base/base_fixture.h"

namespace ravik {
namespace {

using testing_support::load_base_fixture;

const Json& regex_fixture() {
  static const Json fixture = load_base_fixture("regex.json");
  return fixture;
}

Regex compile_case(const Json& c) {
  unsigned flags = Regex::NONE;
  for (const Json& name : c["flags"]) {
    if (name == "IGNORECASE") flags |= Regex::IGNORECASE;
    if (name == "MULTILINE") flags |= Regex::MULTILINE;
    if (name == "DOTALL") flags |= Regex::DOTALL;
  }
  return Regex(c["pattern"].get<std::string>(), flags);
}

Json groups_json(const Regex::Match& m) {
  Json groups = Json::array();
  // A group that took no part in the match becomes null, which keeps it apart from a group that
  // matched an empty string.
  for (const auto& g : m.groups) groups.push_back(g ? Json(*g) : Json());
  return groups;
}

TEST(RegexGolden, MatchesSearchAndFullMatchAsPython) {
  for (const Json& c : regex_fixture()["cases"]) {
    SCOPED_TRACE(c["pattern"].get<std::string>() + " on " + c["subject"].dump());
    const Regex re = compile_case(c);
    const std::string subject = c["subject"].get<std::string>();
    const auto matches = re.find_all(subject);
    // Stops the test on a difference in length, because the loop below indexes both lists with the
    // same i.
    ASSERT_EQ(matches.size(), c["matches"].size());
    for (std::size_t i = 0; i < matches.size(); ++i) {
      const Json& want = c["matches"][i];
      EXPECT_EQ(matches[i].start, want["span"][0].get<std::size_t>()) << i;
      EXPECT_EQ(matches[i].end, want["span"][1].get<std::size_t>()) << i;
      EXPECT_EQ(groups_json(matches[i]), want["groups"]) << i;
    }
    const auto first = re.search(subject);
    // search must find something exactly when find_all does, and its match must start where the
    // first of those does.
    ASSERT_EQ(first.has_value(), !matches.empty());
    if (first) {
      EXPECT_EQ(first->start, matches[0].start);
    }
    EXPECT_EQ(re.full_match(subject), c["fullmatch"].get<bool>());
  }
}

TEST(RegexGolden, SubSplitAndFindAllStringsAsPython) {
  for (const Json& c : regex_fixture()["cases"]) {
    SCOPED_TRACE(c["pattern"].get<std::string>() + " on " + c["subject"].dump());
    const Regex re = compile_case(c);
    const std::string subject = c["subject"].get<std::string>();
    for (const Json& sub : c["subs"]) {
      EXPECT_EQ(re.sub(sub[0].get<std::string>(), subject), sub[1].get<std::string>()) << sub[0];
    }
    if (!c["split"].is_null()) {
      EXPECT_EQ(re.split(subject), c["split"].get<std::vector<std::string>>());
    }
    // A case without a findall list is one where find_all_strings must refuse the pattern instead
    // of returning strings.
    if (c.contains("findall")) {
      EXPECT_EQ(re.find_all_strings(subject), c["findall"].get<std::vector<std::string>>());
    } else {
      EXPECT_THROW(re.find_all_strings(subject), InvalidValueError);
    }
  }
}

TEST(RegexTemplate, BadTemplatesAreRefusedEvenWithoutAMatch) {
  for (const Json& c : regex_fixture()["template_errors"]) {
    const Regex re(c[0].get<std::string>());
    EXPECT_THROW(re.sub(c[1].get<std::string>(), "a"), InvalidValueError) << c[1];
    // The same template is tried on a second subject, because its error must not depend on finding
    // a match.
    EXPECT_THROW(re.sub(c[1].get<std::string>(), "zzz"), InvalidValueError) << c[1];
  }
}

TEST(RegexSub, FunctionSeesEveryMatch) {
  const Regex re(R"((\d+))");
  // The function's result goes in as it is and the text between matches is copied: 1 becomes <2>,
  // 22 becomes <44>, and " c" stays.
  const std::string out = re.sub([](const Regex::Match& m) { return "<" + std::to_string(std::stoi(*m.group(1)) * 2) + ">"; },
                                 "a1 b22 c");
  EXPECT_EQ(out, "a<2> b<44> c");
}

TEST(RegexSearch, StartsAtAByteOffset) {
  const Regex re(R"(^\w)");
  EXPECT_FALSE(re.search("ab", 1).has_value());  // ^ is the start of the subject, not of the search
  const Regex word(R"(\w+)");
  // "é" takes bytes 0 and 1 and the space byte 2, so offset 3 is the "x".
  const auto m = word.search("é x yz", 3);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->str(), "x");
  // An offset beyond the end, 4 in a subject of 3 bytes, means no match, whereas an offset inside
  // a character, as in the next check, is an error.
  EXPECT_FALSE(word.search("abc", 4).has_value());
  EXPECT_THROW(word.search("é", 1), InvalidValueError);
}

TEST(RegexErrors, BadPatternAndBadSubject) {
  try {
    Regex bad("(unclosed");
    FAIL() << "compiled";
  } catch (const InvalidValueError& e) {
    EXPECT_NE(std::string(e.what()).find("(unclosed"), std::string::npos) << e.what();
  }
  const Regex re("a");
  // The invalid byte comes after a valid match, and the call must still throw rather than return
  // what it found so far.
  EXPECT_THROW(re.find_all("a\xff"), DecodeError);
  EXPECT_THROW(re.search("\xc3"), DecodeError);
}

TEST(RegexMove, MovedRegexKeepsWorking) {
  Regex first("b+");
  Regex second(std::move(first));
  Regex third("x");
  // Covers move assignment onto a Regex that already holds a compiled pattern. The old "x" would
  // leave "abbc" unchanged, while "b+" replaces the run of two with one dash.
  third = std::move(second);
  EXPECT_EQ(third.sub("-", "abbc"), "a-c");
}

}  // namespace
}  // namespace ravik
