// The harvester's work on source text: parameter scan, backward literal search and the search
// for a prompt-named variable around the atom's line.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ravik/base/text.h"
#include "ravik/prompt_harvester/prompt_harvester.h"

namespace ravik {
namespace {

using Lines = PromptHarvester::Lines;

// Checks the text helpers that work on plain source without a syntax tree or a file on disk. The
// parameter scan lists the fields of a template, and the backward search reads a variable's
// literal at or above a given line. The prompt variable search combines the two: it picks a
// prompt-named assignment in a window around the atom's line, reads its literal, strips it and
// scans it for parameters. Each test is a table of small sources, with the JSON results compared
// as dumped text.
enum class Found { Brace, Percent };

struct Parameter {
  std::string name;
  Found kind;
};

// Keeps the order of the list, which matters because the tests compare dumped text.
Json parameter_map(const std::vector<Parameter>& parameters) {
  Json map = Json::object();
  for (const Parameter& parameter : parameters) {
    map[parameter.name] = {{"description", parameter.kind == Found::Brace
                                               ? "Parameter '" + parameter.name + "' used in template"
                                               : "Parameter '" + parameter.name + "' used in % formatting"}};
  }
  return map;
}

// Between braces any non-empty run up to the next closing brace is a name, format part and line
// breaks included: {name:>10} gives "name:>10" and {{x}} gives "{x", while {} gives nothing. For %
// only the s and d forms with a non-empty name count, so %(rate)f, %(name)r and %()s add no entry.
TEST(PromptHarvesterParameterScan, FindsBraceAndPercentFieldsInOrderOfFirstAppearance) {
  struct Case {
    std::string text;
    std::vector<Parameter> expected;
  };
  const std::vector<Case> cases = {
      {"Hello {name}, you are {age}", {{"name", Found::Brace}, {"age", Found::Brace}}},
      // a %-field takes over the descriptor of a brace field of that name, keeping its place
      {"{user} asks {q}, signed %(user)s", {{"user", Found::Percent}, {"q", Found::Brace}}},
      {"{} {0} {name:>10} {{x}} { }", {{"0", Found::Brace}, {"name:>10", Found::Brace}, {"{x", Found::Brace},
                                      {" ", Found::Brace}}},
      {"%(count)d items for %(name)s", {{"count", Found::Percent}, {"name", Found::Percent}}},
      {"%(rate)f and %(name)r and %()s", {}},
      {"{first\nsecond}", {{"first\nsecond", Found::Brace}}},
      {"caf\xC3\xA9 {pr\xC3\xA9nom}", {{"pr\xC3\xA9nom", Found::Brace}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Compared as text: the order of the names is part of the result.
    EXPECT_EQ(dumps(PromptHarvester::_find_parameters_in_template(c.text)), dumps(parameter_map(c.expected)));
  }
}

// Walks upwards from the starting line and returns the first literal it can accept; a line that
// assigns something else is skipped, not treated as the end. The assignment must be written with
// one blank on each side of =. The work is done on characters, so escapes stay as written and 'a'
// + 'b' loses only its outer quotes, giving a' + 'b.
TEST(PromptHarvesterBackwardSearch, ReadsTheNearestAcceptedLiteralAtOrAboveTheStartingLine) {
  struct Case {
    std::string name;
    std::string source;
    std::string variable;
    // Counted from 1. Zero and negative values leave no line to read and give nothing.
    std::int64_t current_line;
    // An empty literal is a hit and returns "", which differs from finding nothing. Passing over
    // empty texts is left to the prompt variable search.
    std::optional<std::string> expected;
  };
  // A triple-quoted literal counts as one line only if the line also ends with the quotes.
  // """Hi""".strip() does not, so the text runs on to the next line holding the quotes and the
  // result is Hi""".strip(), a line break, then "x = ". With six quotes on the first line, the
  // first three open the literal and the other three belong to its text. An f prefix is accepted
  // only before triple quotes.
  const std::vector<Case> cases = {
      {"quoted literal", "prompt = 'Hi {name}'", "prompt", 1, "Hi {name}"},
      {"double quotes, indented, trailing blanks", "    prompt = \"Hi\"   ", "prompt", 1, "Hi"},
      {"no blanks around =", "prompt='Hi'", "prompt", 1, std::nullopt},
      {"two blanks before =", "prompt  = 'Hi'", "prompt", 1, std::nullopt},
      {"another variable", "query = 'Hi'", "prompt", 1, std::nullopt},
      {"a call is passed over for a literal above", "prompt = 'Hello'\nx = 1\nprompt = build()", "prompt", 3,
       "Hello"},
      {"an unclosed quote is passed over", "prompt = 'Hello'\nprompt = 'open", "prompt", 2, "Hello"},
      {"a comment after the literal", "prompt = 'Hi'  # greeting", "prompt", 1, std::nullopt},
      {"first and last character removed", "prompt = 'a' + 'b'", "prompt", 1, "a' + 'b"},
      {"empty literal", "prompt = ''", "prompt", 1, ""},
      {"lines below the start are not read", "x = 1\nprompt = 'late'", "prompt", 1, std::nullopt},
      {"multi-line literal", "prompt = '''\nLine one\nLine two\n    '''\nrest = 1", "prompt", 1,
       "\nLine one\nLine two\n    "},
      {"closing line keeps its indentation and loses trailing blanks", "prompt = \"\"\"A\n  B\n  C\"\"\"  \n",
       "prompt", 1, "A\n  B\n  C"},
      {"one-line triple-quoted literal", "prompt = '''Hi {x}'''", "prompt", 1, "Hi {x}"},
      {"six quote characters open a multi-line literal", "prompt = \"\"\"\"\"\"\nbody\nend\"\"\"", "prompt", 1,
       "\"\"\"\nbody\nend"},
      {"code after a one-line triple-quoted literal", "prompt = \"\"\"Hi\"\"\".strip()\nx = \"\"\"\ny", "prompt", 1,
       "Hi\"\"\".strip()\nx = "},
      {"never closed: runs to the end of the file", "prompt = '''start\nmore\nlast", "prompt", 1,
       "start\nmore\nlast"},
      {"f with one quote character", "prompt = f'Hi {name}'", "prompt", 1, std::nullopt},
      {"f with a one-line triple-quoted literal", "prompt = f\"\"\"Hi {name}\"\"\"", "prompt", 1, "Hi {name}"},
      {"f with a multi-line literal", "prompt = f'''Dear {who},\n  thanks'''", "prompt", 1, "Dear {who},\n  thanks"},
      {"escapes stay as written", R"(prompt = 'a\nb')", "prompt", 1, R"(a\nb)"},
      {"start above the first line", "prompt = 'x'", "prompt", 0, std::nullopt},
      {"negative start", "prompt = 'x'", "prompt", -3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PromptHarvester::_find_variable_definition(c.variable, text::split(c.source, "\n"), c.current_line),
              c.expected);
  }
}

// A source of `total` lines, each "x = 0" except those given.
std::string source_with(const std::map<int, std::string>& lines, int total) {
  std::vector<std::string> out;
  for (int number = 1; number <= total; ++number) {
    // The loop asks only for the numbers 1 to total, so an entry beyond total would be left out
    // without notice.
    const auto given = lines.find(number);
    out.push_back(given == lines.end() ? "x = 0" : given->second);
  }
  return text::join(out, "\n");
}

// The variable's name is part of the record, so picking the wrong assignment shows even when two
// literals are alike.
Json prompt_variable_record(const std::string& text, const std::string& variable, const Json& parameters) {
  return {{"template", text},
          {"version", 1},
          {"parameters", parameters},
          {"metadata", {{"extraction_method", "prompt_variable_search"}, {"variable_name", variable}}}};
}

TEST(PromptHarvesterPromptVariable, TakesTheTopmostPromptNamedLiteralOfTheWindow) {
  struct Case {
    std::string name;
    std::string source;
    // Any 64-bit value has to be accepted. Adding 5 to INT64_MAX or subtracting from INT64_MIN
    // would overflow, which is undefined for signed integers, so the bounds must be limited
    // without that arithmetic.
    std::int64_t line;
    std::optional<Json> expected;
  };
  const Json no_parameters = Json::object();
  const std::vector<Case> cases = {
      {"topmost line wins over the nearest", source_with({{12, "prompt = 'A'"}, {28, "query = 'B'"}}, 40), 30,
       prompt_variable_record("A", "prompt", no_parameters)},
      {"19 lines above is inside", source_with({{11, "message = ' M '"}}, 40), 30,
       prompt_variable_record("M", "message", no_parameters)},
      {"20 lines above is outside", source_with({{10, "prompt = 'A'"}}, 40), 30, std::nullopt},
      {"a qualifying line inside reaches a literal above the window",
       source_with({{10, "prompt = 'A'"}, {15, "prompt = build()"}}, 40), 30,
       prompt_variable_record("A", "prompt", no_parameters)},
      {"5 lines below is inside", source_with({{35, "text = 'T'"}}, 40), 30,
       prompt_variable_record("T", "text", no_parameters)},
      {"6 lines below is outside", source_with({{36, "text = 'T'"}}, 40), 30, std::nullopt},
      {"an empty literal is passed over", source_with({{20, "prompt = ''"}, {21, "content = 'C'"}}, 25), 20,
       prompt_variable_record("C", "content", no_parameters)},
      {"line 1 of a 3-line file", source_with({{3, "message = 'M'"}}, 3), 1,
       prompt_variable_record("M", "message", no_parameters)},
      {"line 0 sees lines 1 to 5", source_with({{5, "query = 'Q'"}}, 8), 0,
       prompt_variable_record("Q", "query", no_parameters)},
      {"line 0 does not see line 6", source_with({{6, "query = 'Q'"}}, 8), 0, std::nullopt},
      {"a line far before the file", source_with({{1, "prompt = 'P'"}}, 3), -100, std::nullopt},
      {"a line far beyond the file", source_with({{1, "prompt = 'P'"}}, 3), 1000, std::nullopt},
      {"the extreme line numbers", source_with({{1, "prompt = 'P'"}}, 3), INT64_MIN, std::nullopt},
      {"the extreme line numbers, high", source_with({{1, "prompt = 'P'"}}, 3), INT64_MAX, std::nullopt},
      {"a multi-line literal is stripped, its parameters scanned",
       "prompt = '''\n  Tell me about {topic}\n  in %(lang)s\n'''\ncall()", 5,
       prompt_variable_record("Tell me about {topic}\n  in %(lang)s", "prompt",
                              parameter_map({{"topic", Found::Brace}, {"lang", Found::Percent}}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Json> found = PromptHarvester::_find_prompt_variable(c.source, c.line);
    // Guards the reads below: past this point a found record means an expected one exists too.
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << (found ? dumps(*found) : "nothing");
    if (found) {
      EXPECT_EQ(dumps(*found), dumps(*c.expected));
    }
  }
}

}  // namespace
}  // namespace ravik
