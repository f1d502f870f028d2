/*
 * Pins down how fill_template turns a template and a JSON object into text. Literal text is
 * copied, a {name} field is replaced by its parameter, and a doubled brace becomes a single one.
 * Failures come as two types: MissingKeyError for a well-formed name without a parameter, and
 * InvalidValueError for a template that is malformed or uses an unsupported field. The tests share
 * one set of parameters.
 */
#include "ravik/llm/prompt_template.h"

#include <gtest/gtest.h>

#include "ravik/base/errors.h"

namespace ravik::llm {
namespace {

// The braces inside "code" show that inserted text is not scanned again: there is no parameter x,
// so a second pass over {x} would throw.
const Json kParameters = Json::parse(R"({
  "name": "Ada", "count": 3, "ratio": 0.5, "flag": true, "none": null,
  "code": "def f(x): return {x} if x else '{}'",
  "info": {"a": [1, "b"]}
})");

// Values take Python's spelling, so true gives True and null gives None, while an object becomes
// JSON indented by two spaces. In "{{{name}}}" the first two braces give "{", then {name} gives
// Ada, and the last two give "}".
TEST(PromptTemplate, FillsFieldsInOneLeftToRightPass) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Hello {name}!", "Hello Ada!"},
      {"{name}{name}", "AdaAda"},
      {"{count} items at {ratio}, {flag}/{none}", "3 items at 0.5, True/None"},
      {"JSON: {{\"k\": {count}}}", "JSON: {\"k\": 3}"},
      {"{{name}} stays", "{name} stays"},
      {"{{{name}}}", "{Ada}"},
      {"code: {code}", "code: def f(x): return {x} if x else '{}'"},
      {"{info}", "{\n  \"a\": [\n    1,\n    \"b\"\n  ]\n}"},
      {"no fields at all", "no fields at all"},
      {"", ""},
  };
  for (const auto& [template_text, filled] : cases) {
    EXPECT_EQ(fill_template(template_text, kParameters), filled) << template_text;
  }
}

// Two names are missing and the first in the text is reported. key() holds the bare name, what()
// the name in single quotes.
TEST(PromptTemplate, UnknownNameIsAMissingParameter) {
  try {
    fill_template("Hello {name}, {topic} and {other}", kParameters);
    FAIL() << "no error";
  } catch (const MissingKeyError& e) {
    EXPECT_EQ(e.key(), "topic");
    EXPECT_STREQ(e.what(), "'topic'");
  }
}

// Conversions, format specs and subscripts are refused even when the name exists, as count does in
// {count:>5}.
TEST(PromptTemplate, MalformedTemplatesGiveTheirReason) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a { b", "expected '}' before end of string"},
      {"trailing {", "Single '{' encountered in format string"},
      {"a } b", "Single '}' encountered in format string"},
      {"{}", "Replacement index 0 out of range for positional args tuple"},
      {"{name} then {1}", "Replacement index 1 out of range for positional args tuple"},
      {"{name!r}", "Unsupported replacement field: {name!r}"},
      {"{count:>5}", "Unsupported replacement field: {count:>5}"},
      {"{info[a]}", "Unsupported replacement field: {info[a]}"},
      {"{na{me}}", "unexpected '{' in field name"},
  };
  for (const auto& [template_text, reason] : cases) {
    try {
      fill_template(template_text, kParameters);
      ADD_FAILURE() << "no error for " << template_text;
    } catch (const MissingKeyError& e) {
      // Caught separately so that a failure shows a field was taken for an ordinary name.
      ADD_FAILURE() << "missing key " << e.what() << " for " << template_text;
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(e.what(), reason) << template_text;
    }
  }
}

TEST(PromptTemplate, ErrorsFollowTheOrderOfTheText) {
  // The missing name comes before the stray brace, so it is what is reported.
  EXPECT_THROW(fill_template("{topic} }", kParameters), MissingKeyError);
  // The mirror case: the stray brace comes first, so the missing name is not what is reported.
  EXPECT_THROW(fill_template("} {topic}", kParameters), InvalidValueError);
}

}  // namespace
}  // namespace ravik::llm
