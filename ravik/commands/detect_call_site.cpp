#include "ravik/commands/detect_call_site.h"

#include <algorithm>
#include <optional>

#include "ravik/base/text.h"
#include "ravik/python/parser.h"

namespace ravik::commands {
namespace {

using python::Kind;
using python::Node;

// Blanks inside the call (indentation, wrapping) say nothing about which call it is.
std::string folded(std::string_view code) { return text::join(text::split_whitespace(code), " "); }

bool is_scope(Node node) {
  return node.is(Kind::FunctionDef) || node.is(Kind::AsyncFunctionDef) || node.is(Kind::ClassDef);
}

bool spans(Node node, int line) { return node.lineno() <= line && line <= node.end_lineno(); }

// The dotted names of the classes and functions whose text holds `line`, outermost first.
std::string scope_of(const std::vector<Node>& scopes, int line) {
  std::vector<Node> around;
  for (const Node scope : scopes) {
    if (spans(scope, line)) around.push_back(scope);
  }
  std::sort(around.begin(), around.end(), [](Node a, Node b) { return a.lineno() < b.lineno(); });
  std::vector<std::string> names;
  for (const Node scope : around)
    names.emplace_back(scope.identifier(python::Field::name).value_or(""));
  return text::join(names, ".");
}

std::string line_text(std::string_view content, int line) {
  std::size_t start = 0;
  for (int current = 1; current < line; ++current) {
    const std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) return "";
    start = end + 1;
  }
  return folded(content.substr(start, content.find('\n', start) - start));
}

}  // namespace

std::vector<std::string> call_site_marks(std::string_view content, const std::vector<int>& lines) {
  std::optional<python::Tree> tree;
  try {
    tree.emplace(python::parse(content));
  } catch (const Error&) {
    // Without a tree the line itself is all there is to go by.
  }
  std::vector<std::string> marks;
  marks.reserve(lines.size());
  if (!tree) {
    for (const int line : lines) marks.push_back(": " + line_text(content, line));
    return marks;
  }
  std::vector<Node> scopes;
  std::vector<Node> calls;  // breadth-first, so an outer call comes before the calls inside it
  for (const Node node : tree->walk()) {
    if (is_scope(node)) scopes.push_back(node);
    if (node.is(Kind::Call)) calls.push_back(node);
  }
  for (const int line : lines) {
    const auto call =
        std::find_if(calls.begin(), calls.end(), [line](Node c) { return c.lineno() == line; });
    const std::string code =
        call == calls.end() ? folded(tree->line(line)) : folded(tree->segment(*call));
    marks.push_back(scope_of(scopes, line) + ": " + code);
  }
  return marks;
}

}  // namespace ravik::commands
