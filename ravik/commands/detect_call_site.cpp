#include "ravik/commands/detect_call_site.h"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include "ravik/base/errors.h"
#include "ravik/base/text.h"
#include "ravik/python/parser.h"

namespace ravik::commands {
namespace {

using python::ConstantValue;
using python::Field;
using python::FieldType;
using python::Kind;
using python::Node;

// Blanks inside a line say nothing about which call it is.
std::string folded(std::string_view code) { return text::join(text::split_whitespace(code), " "); }

constexpr std::string_view kLineText = "text: ";

// The call of a text that did not parse: it can only be told by its line.
std::string line_call(std::string_view line) { return std::string(kLineText) + folded(line); }

bool is_scope(Node node) {
  return node.is(Kind::FunctionDef) || node.is(Kind::AsyncFunctionDef) || node.is(Kind::ClassDef);
}

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
  }
  return out;
}

std::string number_text(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// A literal by its value, whatever its spelling. Text stays readable where it is UTF-8, so that
// the mark stays valid JSON text; other bytes are written in hex.
std::string constant_text(const ConstantValue& value) {
  using Type = ConstantValue::Type;
  switch (value.type) {
    case Type::None:
      return "None";
    case Type::Bool:
      return value.boolean ? "True" : "False";
    case Type::Int:
      return std::to_string(value.integer);
    case Type::BigInt:
      return std::string(value.text);
    case Type::Float:
      return number_text("%a", value.real);
    case Type::Complex:
      return number_text("%aj", value.imag);
    case Type::Str:
      return text::is_valid_utf8(value.text) ? dumps(Json(std::string(value.text)))
                                             : "s" + hex_of(value.text);
    case Type::Bytes:
      return "b" + hex_of(value.text);
    case Type::Ellipsis:
      return "...";
  }
  return "?";
}

// The pieces of one node's fields, in order: its child nodes, and the text around and between
// them (names and numbers included).
using Piece = std::variant<Node, std::string>;

void add_fields(Node node, std::vector<Piece>& pieces) {
  pieces.emplace_back("(");
  bool first = true;
  for (const python::FieldInfo& info : python::fields_of(node.kind())) {
    // Contexts follow from a node's place; the others hold source text as written (a t-string's
    // interpolation text, a type comment, a "u" prefix); a constant's value is written already.
    if (info.field == Field::ctx || info.type == FieldType::String ||
        info.type == FieldType::Value) {
      continue;
    }
    if (!first) pieces.emplace_back(",");
    first = false;
    switch (info.type) {
      case FieldType::Node:
        pieces.emplace_back(node.child(info.field));
        break;
      case FieldType::Nodes: {
        pieces.emplace_back("[");
        const python::NodeList items = node.children(info.field);
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i > 0) pieces.emplace_back(",");
          pieces.emplace_back(items[i]);
        }
        pieces.emplace_back("]");
        break;
      }
      case FieldType::Identifier:
        pieces.emplace_back(std::string(node.identifier(info.field).value_or("-")));
        break;
      case FieldType::Identifiers: {
        std::vector<std::string> names;
        for (const std::string_view name : node.identifiers(info.field)) names.emplace_back(name);
        pieces.emplace_back("[" + text::join(names, ",") + "]");
        break;
      }
      default:
        pieces.emplace_back(std::to_string(node.integer(info.field)));
        break;
    }
  }
  pieces.emplace_back(")");
}

// The syntax tree below `call` written out in prefix form without positions: "Kind(field, ...)",
// lists in brackets, an absent node as "-". Built from a stack of pending pieces rather than by
// recursion, however deeply the call nests.
std::string call_text(Node call) {
  std::vector<Piece> pending{call};
  std::vector<Piece> fields;
  std::string out;
  while (!pending.empty()) {
    Piece piece = std::move(pending.back());
    pending.pop_back();
    if (auto* literal = std::get_if<std::string>(&piece)) {
      out += *literal;
      continue;
    }
    const Node node = std::get<Node>(piece);
    if (!node) {
      out += '-';
      continue;
    }
    out += node.kind_name();
    if (node.is(Kind::Constant)) {
      out += '(' + constant_text(node.constant()) + ')';
      continue;
    }
    if (node.is(Kind::MatchSingleton)) out += '<' + constant_text(node.constant()) + '>';
    fields.clear();
    add_fields(node, fields);
    for (auto field = fields.rbegin(); field != fields.rend(); ++field)
      pending.push_back(std::move(*field));
  }
  return out;
}

// The marks of a parsed text: one walk, depth first, keeping the names of the scopes on the way
// down, takes the first call of each line asked for and the scope around it.
std::vector<CallSiteMark> tree_marks(const python::Tree& tree, const std::vector<int>& lines) {
  std::unordered_map<int, std::size_t> wanted;  // line -> place in `found`
  std::vector<std::optional<std::pair<std::string, Node>>> found;
  for (const int line : lines) {
    if (wanted.try_emplace(line, found.size()).second) found.emplace_back();
  }
  struct Open {
    std::size_t depth;
    std::string_view name;
  };
  std::vector<Open> scopes;
  std::vector<std::pair<Node, std::size_t>> pending{{tree.root(), 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    while (!scopes.empty() && scopes.back().depth >= depth) scopes.pop_back();
    if (node.is(Kind::Call)) {
      const auto line = wanted.find(node.lineno());
      if (line != wanted.end() && !found[line->second]) {
        std::vector<std::string> names;
        for (const Open& scope : scopes) names.emplace_back(scope.name);
        found[line->second].emplace(text::join(names, "."), node);
      }
    }
    if (is_scope(node)) scopes.push_back({depth, node.identifier(Field::name).value_or("")});
    const std::vector<Node> children = node.child_nodes();
    for (auto child = children.rbegin(); child != children.rend(); ++child)
      pending.emplace_back(*child, depth + 1);
  }
  std::vector<CallSiteMark> marks;
  marks.reserve(lines.size());
  for (const int line : lines) {
    const auto& call = found[wanted.at(line)];
    if (call) {
      marks.push_back({call->first, call_text(call->second)});
    } else {
      marks.push_back({"", line_call(tree.line(line))});
    }
  }
  return marks;
}

// Where the calls of a parsed text begin and end, by line.
std::vector<std::pair<int, int>> call_spans(const python::Tree& tree) {
  std::vector<std::pair<int, int>> spans;
  for (const Node node : tree.walk()) {
    if (node.is(Kind::Call)) spans.emplace_back(node.lineno(), node.end_lineno());
  }
  return spans;
}

// The line of the call that a loose line names (see call_site_marks); 0 when there is no call.
int snapped(int line, const std::vector<std::pair<int, int>>& spans) {
  std::optional<std::tuple<int, bool, int>> best;  // how far, whether below, where it begins
  for (const auto& [begin, end] : spans) {
    if (begin == line) return line;
    const bool below = begin > line;
    const std::tuple<int, bool, int> rank(below ? begin - line : std::max(0, line - end), below,
                                          begin);
    if (!best || rank < *best) best = rank;
  }
  return best ? std::get<2>(*best) : 0;
}

// The marks of a text that did not parse: each line's own text, the line breaks counted once.
std::vector<CallSiteMark> line_marks(std::string_view content, const std::vector<int>& lines) {
  std::vector<std::size_t> starts{0};
  for (std::size_t at = content.find('\n'); at != std::string_view::npos;
       at = content.find('\n', at + 1)) {
    starts.push_back(at + 1);
  }
  std::vector<CallSiteMark> marks;
  marks.reserve(lines.size());
  for (const int line : lines) {
    std::string_view text;
    if (line >= 1 && static_cast<std::size_t>(line) <= starts.size()) {
      const std::size_t start = starts[line - 1];
      text = content.substr(start, content.find('\n', start) - start);
    }
    marks.push_back({"", line_call(text)});
  }
  return marks;
}

std::optional<CallSiteMark> earlier_mark(const std::string& stored) {
  const std::size_t colon = stored.find(": ");
  if (colon == std::string::npos) return std::nullopt;
  try {
    const python::Tree tree = python::parse(std::string_view(stored).substr(colon + 2));
    for (const Node node : tree.walk()) {
      if (node.is(Kind::Call) && node.lineno() == 1) {
        return CallSiteMark{stored.substr(0, colon), call_text(node)};
      }
    }
  } catch (const Error&) {
    // Its call text held a line break, or was a line of text that did not parse.
  }
  return std::nullopt;
}

}  // namespace

CallSiteMarks call_site_marks(std::string_view content, const std::vector<int>& lines,
                              const std::vector<bool>& loose) {
  const atom_detectors::SourceFile file(content);
  return call_site_marks(file, lines, loose);
}

CallSiteMarks call_site_marks(const atom_detectors::SourceFile& file, const std::vector<int>& lines,
                              const std::vector<bool>& loose) {
  const python::Tree* tree = nullptr;
  try {
    tree = &file.tree();
  } catch (const Error&) {
    return {line_marks(file.content(), lines), lines, false};
  }
  std::vector<int> placed = lines;
  if (std::find(loose.begin(), loose.end(), true) != loose.end()) {
    const std::vector<std::pair<int, int>> spans = call_spans(*tree);
    for (std::size_t i = 0; i < placed.size() && i < loose.size(); ++i) {
      if (loose[i]) placed[i] = snapped(placed[i], spans);
    }
  }
  return {tree_marks(*tree, placed), std::move(placed), true};
}

bool names_a_call(const CallSiteMark& mark) { return !text::starts_with(mark.call, kLineText); }

bool parses(std::string_view content) {
  const atom_detectors::SourceFile file(content);
  return parses(file);
}

bool parses(const atom_detectors::SourceFile& file) {
  try {
    file.tree();
    return true;
  } catch (const Error&) {
    return false;
  }
}

std::optional<CallSiteMark> read_call_site_mark(const Json& stored) {
  if (!stored.is_string()) return std::nullopt;
  const std::string& text = stored.get_ref<const std::string&>();
  const std::size_t feed = text.find('\n');
  if (feed == std::string::npos) return earlier_mark(text);
  return CallSiteMark{text.substr(0, feed), text.substr(feed + 1)};
}

}  // namespace ravik::commands
