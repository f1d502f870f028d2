// The source view's own contract, beyond the CPython comparison of golden_test.cpp: field
// access, source segments and lines, errors, and trees far deeper than any call stack allows.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ravik/python/parser.h"

namespace ravik::python {
namespace {

// A count of zero gives an empty string, so the indentation and nesting cases need no special
// first step.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The address sanitizer pads every frame several times over; what the small stack proves is a
// bound on depth, which 16 times the room still proves against 50,000 levels.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSmallStackBytes = 16 * 256 * 1024;
#else
// This is 262,144 bytes. Spread over the 50,000 levels of the deepest case it leaves about five
// bytes a level, less than a single call frame takes, so one call per level cannot fit.
constexpr std::size_t kSmallStackBytes = 256 * 1024;
#endif

// Runs `body` on a thread with a 256 KiB stack: any recursion over the tree's depth would
// overflow it long before the deepest cases below are done.
void on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // The size has to be in the attributes before the thread is created, because pthread_create
  // reads it from there and the stack of a running thread is not resized.
  pthread_attr_setstacksize(&attributes, kSmallStackBytes);
  pthread_t thread;
  // pthread_create takes a plain function pointer and one void pointer. A lambda without captures
  // converts to such a pointer, so `body` has to travel through the argument.
  auto trampoline = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  // Only the address of `body` is handed over, and the trampoline puts the const back that the
  // cast removes. If creation fails, ASSERT_EQ returns at once, so pthread_join is not called on a
  // thread that never started.
  ASSERT_EQ(0, pthread_create(&thread, &attributes, trampoline, const_cast<std::function<void()>*>(&body)));
  // Joining before returning keeps `body`, and whatever it captured by reference from the test,
  // alive for as long as the thread uses them.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// Counts through walk(), so in the deep cases it also runs the traversal over the whole tree on
// the small stack.
std::size_t count(const Tree& tree, Kind kind) {
  std::size_t n = 0;
  for (Node node : tree.walk()) n += node.is(kind) ? 1 : 0;
  return n;
}

TEST(PythonParser, DeepSourcesBuildWalkAndDestroyWithoutRecursion) {
  struct Case {
    std::string source;
    Kind kind;
    std::size_t expected;
  };
  // Each expected count follows from the repetitions. Most sources nest one node per repetition,
  // but a chain of `or` gives 20,001 names, the first `a` plus one for each of the 20,000 repeats,
  // and the f-string holds its 20,000 fields side by side. The 200 parentheses sit exactly at the
  // accepted nesting limit and add no nodes, so one Name remains.
  std::vector<Case> cases = {
      {"1" + repeat(" + 1", 20000), Kind::BinOp, 20000},
      {repeat("-", 50000) + "x", Kind::UnaryOp, 50000},
      {repeat("not ", 20000) + "x", Kind::UnaryOp, 20000},
      {"a" + repeat(".b", 20000), Kind::Attribute, 20000},
      {"f" + repeat("()", 20000), Kind::Call, 20000},
      {"x" + repeat(" if c else x", 10000), Kind::IfExp, 10000},
      {"2" + repeat(" ** 2", 10000), Kind::BinOp, 10000},
      {repeat("lambda: ", 10000) + "0", Kind::Lambda, 10000},
      {"a" + repeat(" or a", 20000), Kind::Name, 20001},
      // Python awaits a primary only, so awaits nest through an operator chain.
      {"async def f():\n    " + repeat("await x + ", 5000) + "x\n", Kind::Await, 5000},
      {"f'" + repeat("{x}", 20000) + "'", Kind::FormattedValue, 20000},
      {repeat("(", 200) + "x" + repeat(")", 200), Kind::Name, 1},
  };
  on_small_stack([&] {
    for (const Case& c : cases) {
      // A scoped trace belongs to the thread that sets it, so it is set in here and not around
      // on_small_stack. The cut to 40 characters keeps a failure readable, as the
      // conditional-expression source alone is 120,001 characters long.
      SCOPED_TRACE(c.source.substr(0, 40));
      // The tree is local to the loop body, so its destructor runs on the small stack too, and a
      // recursive teardown would overflow just as a recursive parse would.
      Tree tree = parse(c.source);
      EXPECT_EQ(c.expected, count(tree, c.kind));
    }
  });
}

TEST(PythonParser, NestingBeyondCpythonLimitsIsASyntaxErrorNotACrash) {
  on_small_stack([] {
    EXPECT_THROW(parse(repeat("(", 5000) + "1" + repeat(")", 5000)), SyntaxError);
    std::string indented;
    // Each `if` stands one space deeper than the last, from 0 to 99 spaces, and `pass` at 100
    // spaces then opens the hundredth indentation level, which must be refused.
    for (int i = 0; i < 100; ++i) indented += std::string(i, ' ') + "if x:\n";
    indented += std::string(100, ' ') + "pass\n";
    EXPECT_THROW(parse(indented), SyntaxError);
  });
}

// The source scanner reads replacement fields, the strings inside them and format specifiers by
// recursion; CPython's own limits bound it, and nested input far beyond them must end there.
TEST(PythonParser, NestedFormatStringsStopAtCpythonLimits) {
  struct Case {
    std::string source;
    std::string message;  // empty: accepted
  };
  // Each level closes its own brace and quote in turn: n = 2 gives f"{f"{1}"}", which reuses the
  // same quote inside the field.
  auto nested_fstrings = [](int n) { return repeat("f\"{", n) + "1" + repeat("}\"", n); };
  // Here the nesting runs through the format specifiers of one single string: n = 2 gives
  // f"{a:{a:}}".
  auto nested_specs = [](int n) { return "f\"" + repeat("{a:", n) + repeat("}", n) + "\""; };
  // The limits are tested from both sides: 149 nested f-strings pass and 150 fail, 200 open
  // brackets pass and 100 + 1 + 100 = 201 fail. The input cut to 150,000 characters ends within
  // the run of openers (2 for the prefix and quote, then 3 per level), so it has no closing brace
  // at all and must still report the nesting error.
  std::vector<Case> cases = {
      {nested_fstrings(149), ""},
      {nested_fstrings(150), "too many nested f-strings or t-strings"},
      {repeat("t\"{", 50000) + "1", "too many nested f-strings or t-strings"},
      {nested_specs(50000), "too many nested parentheses"},
      {nested_specs(50000).substr(0, 150000), "too many nested parentheses"},
      // A field's brace counts as a bracket: 99 + 1 + 100 is the deepest CPython takes.
      {repeat("(", 99) + "f\"{" + repeat("(", 100) + "1" + repeat(")", 100) + "}\"" +
           repeat(")", 99),
       ""},
      {repeat("(", 100) + "f\"{" + repeat("(", 100) + "1" + repeat(")", 100) + "}\"" +
           repeat(")", 100),
       "too many nested parentheses"},
      {"f\"{a:\n}\"",
       "f-string: newlines are not allowed in format specifiers for single quoted f-strings"},
      {"f'''{a:\n}'''", ""},
  };
  on_small_stack([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.source.substr(0, 40));
      try {
        parse(c.source);
        // Reached only when parse returns, so a case that expects an error fails here with its
        // message shown, while an accepted case compares two empty strings.
        EXPECT_EQ("", c.message);
      } catch (const SyntaxError& e) {
        EXPECT_EQ(c.message, e.message());
      }
    }
  });
}

// A node with more than 65,535 children once aborted the whole process inside the parser
// runtime (a child count cut to 16 bits); these files must end in a tree or a SyntaxError.
TEST(PythonParser, NodesWithMoreThan65535ChildrenParse) {
  // 65,536 is the first count that does not fit in 16 bits and would be cut to 0. The next source
  // puts 70,000 comments inside a list, which would be cut to 4,464.
  EXPECT_NO_THROW(parse(repeat("# c\n", 65536)));
  EXPECT_NO_THROW(parse("x = [\n" + repeat("# c\n", 70000) + "]\n"));
  struct Rejected {
    std::string source;
    int lineno;
  };
  for (const Rejected& c : std::vector<Rejected>{{repeat("x = [1, 2\n", 20000), 201}, {repeat("(", 100000), 1}}) {
    SCOPED_TRACE(c.source.substr(0, 20));
    try {
      parse(c.source);
      ADD_FAILURE() << "accepted";
    } catch (const SyntaxError& e) {
      EXPECT_EQ(c.lineno, e.lineno());
      EXPECT_EQ("too many nested parentheses", e.message());
    }
  }
}

TEST(PythonParser, WalkVisitsShallowCallsFirstAndKeepsFieldOrder) {
  Tree tree = parse(
      "def f():\n"
      "    requests.post(INNER)\n"
      "a = requests.post(G); requests.post(C)\n"
      "requests.post(OUTER(NESTED()))\n");
  std::vector<std::string> calls;
  for (Node node : tree.walk()) {
    if (!node.is(Kind::Call)) continue;
    NodeList args = node.children(Field::args);
    // Each call is recorded by the source text of its first argument, or by an empty string when
    // it has none, which is how NESTED() itself shows up.
    calls.push_back(args.empty() ? "" : std::string(tree.segment(args[0])));
  }
  // The order is by depth, not by position in the source. The three calls in module-level
  // statements come first, then INNER, which is one level lower inside the function body although
  // it is written first. NESTED() follows as the argument of OUTER, and last the NESTED call,
  // which has no arguments.
  EXPECT_EQ((std::vector<std::string>{"G", "C", "OUTER(NESTED())", "INNER", "NESTED()", ""}), calls);
}

TEST(PythonParser, FieldsReadLikeTheAstModule) {
  Tree tree = parse("requests.post(url, *extra, json={'model': 'm', **rest}, **kw)\n");
  // A bare call is wrapped in an expression statement, so the call is the `value` of the first
  // statement in the body.
  Node call = tree.root().children(Field::body)[0].child(Field::value);
  ASSERT_TRUE(call.is(Kind::Call));
  EXPECT_EQ(1, call.lineno());
  Node func = call.child(Field::func);
  EXPECT_EQ("post", *func.identifier(Field::attr));
  EXPECT_EQ("requests", *func.child(Field::value).identifier(Field::id));
  ASSERT_EQ(2u, call.children(Field::args).size());
  // `*extra` stays among the positional arguments as a Starred node, whereas `**kw` becomes a
  // keyword entry without a name, as checked below.
  EXPECT_TRUE(call.children(Field::args)[1].is(Kind::Starred));
  NodeList keywords = call.children(Field::keywords);
  ASSERT_EQ(2u, keywords.size());
  EXPECT_EQ("json", *keywords[0].identifier(Field::arg));
  EXPECT_FALSE(keywords[1].identifier(Field::arg).has_value());
  Node dict = keywords[0].child(Field::value);
  NodeList keys = dict.children(Field::keys);
  ASSERT_EQ(2u, keys.size());
  EXPECT_EQ("model", keys[0].constant().text);
  EXPECT_FALSE(keys[1]);  // the ** entry has no key
  // Keys and values keep matching indexes, so the empty key at 1 still pairs with the value
  // `rest`.
  EXPECT_TRUE(dict.children(Field::values)[1].is(Kind::Name));
  // child() throws both for a field that a Call does not have and for one that holds a list;
  // `args` has to be read with children().
  EXPECT_THROW(call.child(Field::body), InvalidValueError);
  EXPECT_THROW(call.child(Field::args), InvalidValueError);
}

TEST(PythonParser, ConstantsKeepTheirPythonTypes) {
  Tree tree = parse("x = ['s', b's', 7, 123456789012345678901234567890, 1.5, 2j, True, None, ..., 0x10]\n");
  NodeList items = tree.root().children(Field::body)[0].child(Field::value).children(Field::elts);
  using T = ConstantValue::Type;
  std::vector<T> types;
  for (Node item : items) types.push_back(item.constant().type);
  // The long integer is beyond the 64-bit range, so it gets a type of its own and is read back
  // through its decimal text, while 0x10 is an ordinary Int with the value 16.
  EXPECT_EQ((std::vector<T>{T::Str, T::Bytes, T::Int, T::BigInt, T::Float, T::Complex, T::Bool, T::None,
                            T::Ellipsis, T::Int}),
            types);
  EXPECT_EQ("123456789012345678901234567890", items[3].constant().text);
  EXPECT_DOUBLE_EQ(2.0, items[5].constant().imag);
  EXPECT_EQ(16, items[9].constant().integer);
}

TEST(PythonParser, SegmentsAndLinesComeFromTheNormalisedSource) {
  Tree tree = parse("\xEF\xBB\xBFx = 1\r\nprompt = f'''Hi\r\n{name}'''\ry = (a +\r  b)\n");
  // The byte-order mark is dropped, and both \r\n and a lone \r become \n, even inside the
  // triple-quoted string. Lines and segments below refer to this text and not to the input.
  EXPECT_EQ("x = 1\nprompt = f'''Hi\n{name}'''\ny = (a +\n  b)\n", tree.source());
  EXPECT_EQ(5, tree.line_count());
  EXPECT_EQ("prompt = f'''Hi", tree.line(2));
  EXPECT_EQ("", tree.line(9));
  NodeList body = tree.root().children(Field::body);
  Node joined = body[1].child(Field::value);
  EXPECT_EQ("f'''Hi\n{name}'''", tree.segment(joined));
  EXPECT_EQ("Hi\n", joined.children(Field::values)[0].constant().text);
  Node sum = body[2].child(Field::value);
  EXPECT_EQ(4, sum.lineno());
  EXPECT_EQ(5, sum.end_lineno());
  // The parentheses are not part of the sum, so its segment starts at `a` and runs across the line
  // break to `b`.
  EXPECT_EQ("a +\n  b", tree.segment(sum));
  EXPECT_EQ("", tree.segment(sum.child(Field::op)));  // operators carry no location
}

TEST(PythonParser, SyntaxErrorsCarryLineAndPythonStyleText) {
  struct Case {
    std::string source;
    int lineno;
    std::string message;
  };
  // The source with a null byte is built with an explicit length of 7, since a plain C string
  // would end at that byte and the parser would never see it.
  std::vector<Case> cases = {
      {"x = 1\nprint 'hello'\n", 2, "Missing parentheses in call to 'print'. Did you mean print(...)?"},
      {"x = 1\n\ny = 0777\n", 3,
       "leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers"},
      {std::string("x = 1\0\n", 7), 1, "source code cannot contain null bytes"},
      {"x = '\xff'\n", 1, "(unicode error) 'utf-8' codec can't decode byte 0xff in position 5"},
      // A tokenizer error anywhere wins over an earlier grammar error, as in CPython.
      {"a b\nc = 1L\n", 2, "invalid decimal literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    try {
      parse(c.source);
      ADD_FAILURE() << "accepted";
    } catch (const SyntaxError& e) {
      EXPECT_EQ(c.lineno, e.lineno());
      EXPECT_EQ(c.message, e.message());
      // what() adds the file placeholder and the line to the bare text that message() returns.
      EXPECT_EQ(c.message + " (<unknown>, line " + std::to_string(c.lineno) + ")", e.what());
      EXPECT_STREQ("SyntaxError", e.kind());
    }
  }
}

TEST(PythonParser, ALineFeedOutsideBracketsEndsTheLogicalLine) {
  struct Rejected {
    const char* source;
    int lineno;
  };
  // The grammar alone takes these operands from the next line; Python does not.
  for (const Rejected& c : std::vector<Rejected>{{"x = 1 +\n2\n", 1}, {"x = 1 and\n2\n", 1}, {"x = -\n1\n", 1},
                                                 {"x = not\n1\n", 1}, {"x = a.\nb\n", 1},
                                                 {"x = 1 if 2 else\n3\n", 1}, {"x = 1 <\n2\n", 1},
                                                 {"x = lambda:\n1\n", 1}, {"assert x,\n1\n", 1},
                                                 {"if a and\nb:\n    pass\n", 1}, {"y = 0\nx = 1 |\n2\n", 2}}) {
    SCOPED_TRACE(c.source);
    try {
      parse(c.source);
      ADD_FAILURE() << "accepted";
    } catch (const SyntaxError& e) {
      // The error names the line that breaks off, not the one where the operand stands: `y = 0\nx
      // = 1 |\n2\n` gives 2, not 3.
      EXPECT_EQ(c.lineno, e.lineno());
    }
  }
  // These keep the rule from reaching too far. A line feed is fine inside brackets, after a
  // backslash, within a triple-quoted string, and between statements, decorators, comments and
  // blocks.
  for (const char* source :
       {"x = (1 +\n2)\n", "x = 1 + \\\n2\n", "s = \"\"\"a\nb\"\"\"\n", "if a:\n    b\nelse:\n    c\n",
        "@d\n\ndef f(\n):\n    # c\n\n    return [\n1]\n", "class A:\n    x = 1\n\n\n",
        "match x:\n    case 1:\n        pass\n", "try:\n    a\nexcept E:\n    b\nfinally:\n    c\n",
        "x = 1  # c\n\ny = 2\n", "while x: pass\nfor a in b: c\nwith m as n:\n    pass\n"}) {
    SCOPED_TRACE(source);
    EXPECT_NO_THROW(parse(source));
  }
}

}  // namespace
}  // namespace ravik::python
