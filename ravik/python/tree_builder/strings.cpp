#include <tree_sitter/api.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ravik/python/literals.h"
#include "ravik/python/parser.h"
#include "ravik/python/syntax_tree.h"
#include "ravik/python/tree_builder/builder.h"
#include "ravik/python/tree_data.h"

namespace ravik::python::detail::tree_builder {

Builder::StringPart Builder::string_part(TSNode n) {
  std::string_view raw = text(n);
  std::size_t quote = raw.find_first_of("'\"");
  auto prefix = literals::parse_prefix(raw.substr(0, quote));
  if (quote == std::string_view::npos || !prefix) fail(n, "invalid syntax");
  bool triple = raw.size() >= quote + 6 && raw[quote + 1] == raw[quote] && raw[quote + 2] == raw[quote];
  std::size_t open = triple ? 3 : 1;
  std::uint32_t start = ts_node_start_byte(n);
  if (!(sticky_ & kInFString)) cst_strings_.emplace_back(start, ts_node_end_byte(n));
  return StringPart{n, *prefix, static_cast<std::uint32_t>(start + quote + open),
                    static_cast<std::uint32_t>(ts_node_end_byte(n) - open)};
}

// A literal that does not decode is blamed on the last line of its string token, as CPython does.
void Builder::decode(std::string_view body, bool raw, bool bytes, std::string& out, TSNode at_node) {
  try {
    literals::decode_string_body(body, raw, bytes, out);
  } catch (const literals::LiteralError& e) {
    throw SyntaxError(e.what(), end_line(at_node));
  }
}

std::uint32_t Builder::string_expression(TSNode n) {
  std::vector<StringPart> parts;
  if (sym(n) == S::string) {
    parts.push_back(string_part(n));
  } else {
    Kids k = collect(n);
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      if (at(k, i).sym == S::string) parts.push_back(string_part(at(k, i).node));
    }
  }
  bool any_bytes = false, any_text = false, any_format = false;
  bool any_template = false, all_template = true;
  for (const StringPart& p : parts) {
    (p.prefix.bytes ? any_bytes : any_text) = true;
    any_format = any_format || p.prefix.format;
    any_template = any_template || p.prefix.template_string;
    all_template = all_template && p.prefix.template_string;
  }
  if (any_template && !all_template) {
    fail(n, "cannot mix t-string literals with string or bytes literals");
  }
  if (any_bytes && any_text) fail(n, "cannot mix bytes and nonbytes literals");
  Location whole = loc(n);
  std::string_view source = t_.source;
  if (!any_format) {
    ConstantValue value;
    value.type = any_bytes ? ConstantValue::Type::Bytes : ConstantValue::Type::Str;
    std::string_view body0 = source.substr(parts[0].body_begin, parts[0].body_end - parts[0].body_begin);
    if (parts.size() == 1 && (parts[0].prefix.raw || body0.find('\\') == std::string_view::npos)) {
      std::string check;
      decode(body0, true, any_bytes, check, n);  // validates bytes; raw copy is discarded
      value.text = body0;
    } else {
      std::string out;
      for (const StringPart& p : parts) {
        decode(source.substr(p.body_begin, p.body_end - p.body_begin), p.prefix.raw, any_bytes, out, p.node);
      }
      value.text = t_.own(std::move(out));
    }
    std::uint32_t id = constant_node(value, whole);
    if (is_lower_u(parts[0])) set_ident(id, Field::kind, "u");
    return id;
  }
  // Literal pieces carry the span of the text they come from: a whole plain string, or the
  // stretch of an f-string between its fields; neighbouring pieces merge into one Constant.
  std::vector<FPiece> pieces;
  for (const StringPart& p : parts) {
    if (!p.prefix.format) {
      std::string out;
      decode(source.substr(p.body_begin, p.body_end - p.body_begin), p.prefix.raw, false, out, p.node);
      append_literal(pieces, out, ts_node_start_byte(p.node), ts_node_end_byte(p.node),
                     is_lower_u(p));
      continue;
    }
    Kids k = collect(p.node);
    std::uint32_t pos = p.body_begin;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      Kid kid = at(k, i);
      if (kid.sym != S::interpolation) continue;
      fstring_literal(pos, ts_node_start_byte(kid.node), p, pieces);
      field_piece(kid.node, pieces);
      pos = ts_node_end_byte(kid.node);
    }
    fstring_literal(pos, p.body_end, p, pieces);
  }
  std::uint32_t id = add(any_template ? Kind::TemplateStr : Kind::JoinedStr, whole);
  fill_joined(id, pieces, any_template, 0);
  return id;
}

bool Builder::is_lower_u(const StringPart& part) const {
  return part.prefix.unicode && text(part.node).front() == 'u';
}

// CPython marks only a lower-case u prefix, on the Constant that the u"" string begins.
void Builder::append_literal(std::vector<FPiece>& pieces, std::string_view text,
                             std::uint32_t begin, std::uint32_t end, bool unicode) {
  if (text.empty()) return;
  if (!pieces.empty() && pieces.back().literal) {
    pieces.back().text += text;
    pieces.back().end = end;
  } else {
    pieces.push_back(FPiece{true, std::string(text), TSNode{}, begin, end, unicode});
  }
}

// The literal stretch [begin, end) of an f-string: doubled braces stand for one, escapes as usual.
void Builder::fstring_literal(std::uint32_t begin, std::uint32_t end, const StringPart& p,
                              std::vector<FPiece>& pieces) {
  std::string_view stretch = std::string_view(t_.source).substr(begin, end - begin);
  std::string out;
  std::size_t chunk = 0;
  std::size_t i = 0;
  while (i < stretch.size()) {
    char c = stretch[i];
    if (c == '\\' && !p.prefix.raw) {
      if (i + 2 < stretch.size() && stretch[i + 1] == 'N' && stretch[i + 2] == '{') {
        std::size_t close = stretch.find('}', i);
        i = close == std::string_view::npos ? stretch.size() : close + 1;
      } else if (i + 1 < stretch.size() && (stretch[i + 1] == '{' || stretch[i + 1] == '}')) {
        ++i;  // no escape: the brace keeps its meaning (`\{{` is a backslash and one brace)
      } else {
        i += 2;
      }
      continue;
    }
    if (c == '{' || c == '}') {
      if (i + 1 < stretch.size() && stretch[i + 1] == c) {
        decode(stretch.substr(chunk, i + 1 - chunk), p.prefix.raw, false, out, p.node);
        i += 2;
        chunk = i;
        continue;
      }
      fail(p.node, c == '}' ? "f-string: single '}' is not allowed" : "f-string: expecting '}'");
    }
    ++i;
  }
  decode(stretch.substr(chunk), p.prefix.raw, false, out, p.node);
  append_literal(pieces, out, begin, end);
}

// The source between two offsets with its comments left out, as a field's "=" text shows it.
std::string Builder::text_without_comments(std::uint32_t begin, std::uint32_t end) const {
  const auto& comments = scan_.comments;
  auto comment = std::lower_bound(comments.begin(), comments.end(), std::make_pair(begin, begin));
  std::string out;
  for (std::uint32_t at = begin; at < end;) {
    if (comment != comments.end() && comment->first < end) {
      out.append(t_.source, at, comment->first - at);
      at = comment->second;
      ++comment;
    } else {
      out.append(t_.source, at, end - at);
      at = end;
    }
  }
  return out;
}

// Adds a replacement field, after its "=" text if it has one.
void Builder::field_piece(TSNode replacement, std::vector<FPiece>& pieces) {
  Kids k = collect(replacement);
  int expression_index = find_field(k, syms_.f_expression);
  if (expression_index < 0) fail(replacement, "f-string: valid expression required before '}'");
  refuse_bare_lambda(replacement);
  int equals = -1;
  for (std::uint32_t i = static_cast<std::uint32_t>(expression_index) + 1; i < k.size(); ++i) {
    if (at(k, i).sym == S::t_assign) equals = static_cast<int>(i);
  }
  if (equals >= 0) {
    // The debug text runs from after "{" to the "!", ":" or "}" that follows the "=".
    std::uint32_t debug_begin = ts_node_end_byte(at(k, 0).node);
    std::uint32_t debug_end = ts_node_start_byte(at(k, static_cast<std::uint32_t>(equals) + 1).node);
    append_literal(pieces, text_without_comments(debug_begin, debug_end), debug_begin, debug_end);
  }
  pieces.push_back(FPiece{false, std::string(), replacement, 0, 0});
}

// A lambda outside brackets in a replacement field (or in a field of a format specifier) would
// take the field's ":" for its own; Python asks for parentheses. Outside brackets a lambda can
// only end the field's expression or one of its items (`{a, b if c else lambda: d}`). A walrus
// is not followed: at the top of a field its ":" begins the format specifier.
void Builder::refuse_bare_lambda(TSNode field_node) {
  Kids k = collect(field_node);
  int index = find_field(k, syms_.f_expression);
  if (index < 0) return;
  std::vector<TSNode> pending{at(k, static_cast<std::uint32_t>(index)).node};
  while (!pending.empty()) {
    TSNode n = pending.back();
    pending.pop_back();
    Kids nk = collect(n);
    switch (sym(n)) {
      case S::lambda: {
        const char* kind = enclosing_part(field_node).prefix.template_string ? "t-string" : "f-string";
        fail(field_node, std::string(kind) + ": lambda expressions are not allowed without parentheses");
      }
      case S::expression_list:
        for (std::uint32_t i = 0; i < nk.size(); ++i) {
          if (at(nk, i).named) pending.push_back(at(nk, i).node);
        }
        break;
      case S::conditional_expression: pending.push_back(nth_named(nk, 2).node); break;
      case S::yield: case S::list_splat:
        if (count_named(nk) > 0) pending.push_back(nth_named(nk, 0).node);
        break;
      default:
        break;
    }
  }
}

// Fills a JoinedStr's (or TemplateStr's) values from pieces; a t-string's fields are
// Interpolations. `depth` counts the format specs the pieces lie in.
void Builder::fill_joined(std::uint32_t joined, const std::vector<FPiece>& pieces,
                          bool template_string, int depth) {
  std::uint32_t first = t_.reserve_list(joined, Field::values, static_cast<std::uint32_t>(pieces.size()));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].literal) {
      ConstantValue value;
      value.type = ConstantValue::Type::Str;
      value.text = t_.own(pieces[i].text);
      t_.refs[first + i] = constant_node(value, byte_span(pieces[i].begin, pieces[i].end));
      if (pieces[i].unicode) set_ident(t_.refs[first + i], Field::kind, "u");
    } else {
      t_.refs[first + i] = formatted_value(pieces[i].field, template_string, depth);
    }
  }
}

std::uint32_t Builder::formatted_value(TSNode replacement, bool template_string, int depth) {
  Kids k = collect(replacement);
  Kind kind = template_string ? Kind::Interpolation : Kind::FormattedValue;
  std::uint32_t id = add(kind, loc(replacement));
  TSNode expression = field(k, syms_.f_expression).node;
  if (template_string) {
    std::uint32_t begin = ts_node_end_byte(at(k, 0).node);
    std::uint32_t end = ts_node_end_byte(expression);
    set_ident(id, Field::str, t_.own(text_without_comments(begin, end)));
  }
  int conversion_index = find_field(k, syms_.f_type_conversion);
  int specifier_index = find_field(k, syms_.f_format_specifier);
  TSNode specifier =
      specifier_index >= 0 ? at(k, static_cast<std::uint32_t>(specifier_index)).node : TSNode{};
  int conversion = -1;
  if (conversion_index >= 0) {
    std::string_view conv = text(at(k, static_cast<std::uint32_t>(conversion_index)).node);
    if (conv.size() != 2 || (conv[1] != 's' && conv[1] != 'r' && conv[1] != 'a')) {
      fail(replacement, "f-string: invalid conversion character: expected 's', 'r', or 'a'");
    }
    conversion = conv[1];
  } else if (find_sym(k, S::t_assign) >= 0 && specifier_index < 0) {
    conversion = 'r';
  }
  set_int(id, Field::conversion, conversion);
  if (!ts_node_is_null(specifier)) {
    set(id, Field::format_spec, spec_from(specifier, replacement, depth + 1));
  }
  expr(expression, t_.ref_of(id, Field::value), kNamed | kStar | kInFString);
  return id;
}

// The string token a format_spec lies in, with its prefix (raw or not decides escapes).
Builder::StringPart Builder::enclosing_part(TSNode inner) {
  TSNode token = inner;
  while (!ts_node_is_null(token) && sym(token) != S::string) token = ts_node_parent(token);
  StringPart part{token, literals::StringPrefix{}, 0, 0};
  std::string_view raw = text(token);
  part.prefix = literals::parse_prefix(raw.substr(0, raw.find_first_of("'\""))).value_or(literals::StringPrefix{});
  return part;
}

// The format_spec JoinedStr spans from the specifier's ":" to the field's "}"; its fields are
// always FormattedValues, in f-strings and t-strings alike.
std::uint32_t Builder::spec_from(TSNode format_node, TSNode replacement, int depth) {
  StringPart part = enclosing_part(replacement);
  std::vector<FPiece> pieces;
  std::uint32_t colon = ts_node_start_byte(format_node);
  std::uint32_t pos = colon + 1;
  Kids k = collect(format_node);
  for (std::uint32_t i = 1; i < k.size(); ++i) {
    Kid kid = at(k, i);
    if (kid.sym != S::format_expression) continue;
    if (depth >= 3) fail(kid.node, "f-string: expressions nested too deeply");
    fstring_literal(pos, ts_node_start_byte(kid.node), part, pieces);
    field_piece(kid.node, pieces);
    pos = ts_node_end_byte(kid.node);
  }
  // The grammar leaves blanks and line feeds before the "}" out of the specifier; they are text.
  std::uint32_t end = ts_node_end_byte(format_node);
  while (end < t_.source.size() &&
         std::string_view(" \t\f\n").find(t_.source[end]) != std::string_view::npos)
    ++end;
  if (end >= t_.source.size() || t_.source[end] != '}') end = ts_node_end_byte(format_node);
  fstring_literal(pos, end, part, pieces);
  // CPython makes a specifier without fields, whose text goes on after a named escape
  // (`{x:\N{EM DASH}>9}`), one Constant instead of a JoinedStr holding it.
  std::string_view specifier = std::string_view(t_.source).substr(colon + 1, end - colon - 1);
  std::size_t named = specifier.find("\\N{");
  if (!part.prefix.raw && pieces.size() == 1 && pieces[0].literal && named != std::string_view::npos &&
      specifier.find('}', named) + 1 < specifier.size()) {
    ConstantValue value;
    value.type = ConstantValue::Type::Str;
    value.text = t_.own(pieces[0].text);
    return constant_node(value, byte_span(colon, end));
  }
  std::uint32_t id = add(Kind::JoinedStr, byte_span(colon, end));
  fill_joined(id, pieces, false, depth);
  return id;
}

}  // namespace ravik::python::detail::tree_builder
