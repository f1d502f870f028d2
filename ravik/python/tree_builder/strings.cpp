#include <tree_sitter/api.h>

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
    throw SyntaxError(e.what(), static_cast<int>(ts_node_end_point(at_node).row) + 1);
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
  for (const StringPart& p : parts) {
    (p.prefix.bytes ? any_bytes : any_text) = true;
    any_format = any_format || p.prefix.format;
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
    // CPython marks only a lower-case u prefix on the first part.
    if (parts[0].prefix.unicode && text(parts[0].node).front() == 'u') set_ident(id, Field::kind, "u");
    return id;
  }
  std::vector<FPiece> pieces;
  for (const StringPart& p : parts) {
    if (!p.prefix.format) {
      std::string out;
      decode(source.substr(p.body_begin, p.body_end - p.body_begin), p.prefix.raw, false, out, p.node);
      append_literal(pieces, out);
      continue;
    }
    Kids k = collect(p.node);
    std::uint32_t pos = p.body_begin;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      Kid kid = at(k, i);
      if (kid.sym != S::interpolation) continue;
      fstring_literal(source.substr(pos, ts_node_start_byte(kid.node) - pos), p, pieces);
      field_piece(kid.node, pieces);
      pos = ts_node_end_byte(kid.node);
    }
    fstring_literal(source.substr(pos, p.body_end - pos), p, pieces);
  }
  std::uint32_t id = add(Kind::JoinedStr, whole);
  fill_joined(id, pieces, whole, whole, 0);
  return id;
}

void Builder::append_literal(std::vector<FPiece>& pieces, std::string_view text) {
  if (text.empty()) return;
  if (!pieces.empty() && pieces.back().literal) {
    pieces.back().text += text;
  } else {
    pieces.push_back(FPiece{true, std::string(text), TSNode{}});
  }
}

// A literal stretch of an f-string: doubled braces stand for one, escapes as usual.
void Builder::fstring_literal(std::string_view stretch, const StringPart& p, std::vector<FPiece>& pieces) {
  std::string out;
  std::size_t chunk = 0;
  std::size_t i = 0;
  while (i < stretch.size()) {
    char c = stretch[i];
    if (c == '\\' && !p.prefix.raw) {
      if (i + 2 < stretch.size() && stretch[i + 1] == 'N' && stretch[i + 2] == '{') {
        std::size_t close = stretch.find('}', i);
        i = close == std::string_view::npos ? stretch.size() : close + 1;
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
  append_literal(pieces, out);
}

// Validates a replacement field as 3.11 does and adds it (after its "=" text, if any).
void Builder::field_piece(TSNode replacement, std::vector<FPiece>& pieces) {
  Kids k = collect(replacement);
  int expression_index = find_field(k, syms_.f_expression);
  if (expression_index < 0) fail(replacement, "f-string: empty expression not allowed");
  // The expression text runs from after "{" to the "=", "!", ":" or "}" that ends it.
  std::uint32_t expr_begin = ts_node_end_byte(at(k, 0).node);
  std::uint32_t expr_end = ts_node_start_byte(at(k, static_cast<std::uint32_t>(expression_index) + 1).node);
  std::string_view expression_text = std::string_view(t_.source).substr(expr_begin, expr_end - expr_begin);
  if (expression_text.find('\\') != std::string_view::npos) {
    fail(replacement, "f-string expression part cannot include a backslash");
  }
  char quote = 0;
  for (char c : expression_text) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '#') {
      fail(replacement, "f-string expression part cannot include '#'");
    }
  }
  int equals = -1;
  for (std::uint32_t i = static_cast<std::uint32_t>(expression_index) + 1; i < k.size(); ++i) {
    if (at(k, i).sym == S::t_assign) equals = static_cast<int>(i);
  }
  if (equals >= 0) {
    std::uint32_t debug_end = ts_node_start_byte(at(k, static_cast<std::uint32_t>(equals) + 1).node);
    append_literal(pieces, std::string_view(t_.source).substr(expr_begin, debug_end - expr_begin));
  }
  pieces.push_back(FPiece{false, std::string(), replacement});
}

// Fills a JoinedStr's values from pieces. Literal parts and fields take `parts_loc`, the
// location CPython 3.11 gives them.
void Builder::fill_joined(std::uint32_t joined, const std::vector<FPiece>& pieces, const Location& whole,
                          const Location& parts_loc, int depth) {
  std::uint32_t first = t_.reserve_list(joined, Field::values, static_cast<std::uint32_t>(pieces.size()));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].literal) {
      ConstantValue value;
      value.type = ConstantValue::Type::Str;
      value.text = t_.own(pieces[i].text);
      t_.refs[first + i] = constant_node(value, parts_loc);
    } else {
      t_.refs[first + i] = formatted_value(pieces[i].field, whole, parts_loc, depth);
    }
  }
}

std::uint32_t Builder::formatted_value(TSNode replacement, const Location& whole, const Location& parts_loc, int depth) {
  Kids k = collect(replacement);
  std::uint32_t id = add(Kind::FormattedValue, parts_loc);
  Kid expression_kid = field(k, syms_.f_expression);
  int conversion = -1;
  int conversion_index = find_field(k, syms_.f_type_conversion);
  int spec_index = find_field(k, syms_.f_format_specifier);
  if (conversion_index >= 0) {
    std::string_view conv = text(at(k, static_cast<std::uint32_t>(conversion_index)).node);
    if (conv.size() != 2 || (conv[1] != 's' && conv[1] != 'r' && conv[1] != 'a')) {
      fail(replacement, "f-string: invalid conversion character: expected 's', 'r', or 'a'");
    }
    conversion = conv[1];
  } else if (find_sym(k, S::t_assign) >= 0 && spec_index < 0) {
    conversion = 'r';
  }
  set_int(id, Field::conversion, conversion);
  if (spec_index >= 0) {
    if (depth >= 1) {
      Kids sk = collect(at(k, static_cast<std::uint32_t>(spec_index)).node);
      if (find_sym(sk, S::format_expression) >= 0) fail(replacement, "f-string: expressions nested too deeply");
    }
    set(id, Field::format_spec, format_spec(at(k, static_cast<std::uint32_t>(spec_index)).node, whole, depth));
  }
  if (expression_kid.sym == S::named_expression && spec_index < 0 && conversion_index < 0) {
    // In 3.11 a ':' at the top of a field always starts the format_spec: f"{x:=10}" formats
    // x with the format_spec "=10"; the grammar reads a walrus there.
    Kids nk = collect(expression_kid.node);
    Kid name = field(nk, syms_.f_name);
    std::uint32_t spec_begin = ts_node_start_byte(name.node) + static_cast<std::uint32_t>(text(name.node).size());
    std::string_view source = t_.source;
    spec_begin = static_cast<std::uint32_t>(source.find(':', spec_begin)) + 1;
    std::uint32_t spec_end = ts_node_start_byte(at(k, k.size() - 1).node);
    StringPart part = enclosing_part(replacement);
    std::vector<FPiece> pieces;
    fstring_literal(source.substr(spec_begin, spec_end - spec_begin), part, pieces);
    Location token_loc = loc(part.node);
    std::uint32_t format_node = add(Kind::JoinedStr, token_loc);
    fill_joined(format_node, pieces, whole, token_loc, depth + 1);
    set(id, Field::format_spec, format_node);
    expr(name.node, t_.ref_of(id, Field::value), kInFString);
    return id;
  }
  if (expression_kid.sym == S::expression_list || expression_kid.sym == S::pattern_list) {
    // 3.11 parses the replacement's text as "(...)": the tuple spans from "{" to one past its text.
    std::uint8_t saved = sticky_;
    sticky_ |= kInFString;
    std::uint32_t tuple = sequence(expression_kid.node, Kind::Tuple, Kind::Load);
    sticky_ = saved;
    int after = find_field(k, syms_.f_expression) + 1;
    TSPoint open = ts_node_start_point(at(k, 0).node);
    TSPoint close = ts_node_start_point(at(k, static_cast<std::uint32_t>(after)).node);
    NodeRecord& record = t_.nodes[tuple];
    record.lineno = static_cast<std::int32_t>(open.row) + 1;
    record.col_offset = static_cast<std::int32_t>(open.column);
    record.end_lineno = static_cast<std::int32_t>(close.row) + 1;
    record.end_col_offset = static_cast<std::int32_t>(close.column) + 1;
    set(id, Field::value, tuple);
    return id;
  }
  expr(expression_kid.node, t_.ref_of(id, Field::value), kNamed | kInFString);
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

std::uint32_t Builder::format_spec(TSNode format_node, const Location& whole, int depth) {
  // The format_spec JoinedStr takes the location of the string token holding it.
  StringPart part = enclosing_part(format_node);
  Location token_loc = ts_node_is_null(part.node) ? whole : loc(part.node);
  Kids k = collect(format_node);
  std::vector<FPiece> pieces;
  std::uint32_t pos = ts_node_end_byte(at(k, 0).node);  // after ':'
  bool has_fields = false;
  std::string_view source = t_.source;
  for (std::uint32_t i = 1; i < k.size(); ++i) {
    Kid kid = at(k, i);
    if (kid.sym != S::format_expression) continue;
    has_fields = true;
    fstring_literal(source.substr(pos, ts_node_start_byte(kid.node) - pos), part, pieces);
    pieces.push_back(FPiece{false, std::string(), kid.node});
    pos = ts_node_end_byte(kid.node);
  }
  fstring_literal(source.substr(pos, ts_node_end_byte(format_node) - pos), part, pieces);
  std::uint32_t id = add(Kind::JoinedStr, token_loc);
  fill_joined(id, pieces, whole, has_fields ? whole : token_loc, depth + 1);
  return id;
}

}  // namespace ravik::python::detail::tree_builder
