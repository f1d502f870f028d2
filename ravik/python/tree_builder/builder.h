#pragma once
// The tree builder's class and the small types its parts share. Its members are defined in one
// file per kind of syntax (named on each section below), as one file was too long to hold in
// one's head; the small accessors every part calls stay inline here, so the split costs no speed.
// Internal to the tree builder: the entry points are in tree_builder.h.

#include <tree_sitter/api.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ravik/python/literals.h"
#include "ravik/python/parser.h"
#include "ravik/python/source_scan.h"
#include "ravik/python/syntax_tree.h"
#include "ravik/python/tree_data.h"

namespace ravik::python::detail::tree_builder {

// ---- CST symbols (symbols.cpp) ------------------------------------------------------------

enum class S : std::uint8_t {
  Other, Error,
  // named nodes
  module, expression_statement, assignment, augmented_assignment, print_statement, chevron,
  exec_statement, type_alias_statement, return_statement, delete_statement, raise_statement,
  pass_statement, break_statement, continue_statement, global_statement, nonlocal_statement,
  import_statement, import_from_statement, future_import_statement, relative_import,
  import_prefix, dotted_name, aliased_import, wildcard_import, assert_statement, if_statement,
  elif_clause, else_clause, for_statement, while_statement, try_statement, except_clause,
  finally_clause, with_statement, with_clause, with_item,
  function_definition, parameters, lambda_parameters, class_definition, decorated_definition,
  decorator, block, match_statement, case_clause, case_pattern, as_pattern, as_pattern_target,
  union_pattern, list_pattern, tuple_pattern, dict_pattern, keyword_pattern, splat_pattern,
  class_pattern, complex_pattern, typed_parameter, default_parameter, typed_default_parameter,
  list_splat_pattern, dictionary_splat_pattern, keyword_separator, positional_separator,
  pattern_list, expression_list, identifier, integer, float_, string, concatenated_string,
  interpolation, format_specifier, format_expression, type_conversion, true_, false_, none,
  ellipsis, attribute, subscript, slice, call, argument_list, keyword_argument, list_splat,
  dictionary_splat, parenthesized_expression, tuple, list, set, dictionary, pair,
  list_comprehension, set_comprehension, dictionary_comprehension, generator_expression,
  for_in_clause, if_clause, conditional_expression, lambda, named_expression, not_operator,
  boolean_operator, binary_operator, unary_operator, comparison_operator, await, yield, type,
  splat_type, generic_type, union_type, constrained_type, member_type, type_parameter, comment,
  line_continuation,
  // anonymous tokens
  t_async, t_as, t_comma, t_assign, t_colon, t_lparen, t_star, t_dstar, t_minus, t_plus,
  t_tilde, t_underscore, t_from, t_pipe, t_in, t_not_in, t_is, t_is_not, t_lt, t_le, t_eq,
  t_ne, t_ge, t_gt, t_ne_legacy, t_and, t_or, t_slash, t_dslash, t_percent, t_at, t_amp,
  t_caret, t_lshift, t_rshift, t_plus_eq, t_minus_eq, t_star_eq, t_slash_eq, t_at_eq,
  t_dslash_eq, t_percent_eq, t_dstar_eq, t_rshift_eq, t_lshift_eq, t_amp_eq, t_caret_eq,
  t_pipe_eq,
};

struct SymbolTable {
  std::vector<S> by_symbol;
  TSFieldId f_left, f_right, f_type, f_body, f_name, f_value, f_alternative, f_condition,
      f_consequence, f_subject, f_guard, f_key, f_parameters, f_return_type, f_superclasses,
      f_definition, f_function, f_arguments, f_object, f_attribute, f_subscript, f_operator,
      f_argument, f_alias, f_module_name, f_cause, f_type_parameters, f_expression,
      f_type_conversion, f_format_specifier;
};

const SymbolTable& symbols();

// The operator kind of a binary or augmented-assignment operator token; Kind::Module if none.
Kind binary_op_kind(S s);

// Task flags: where CPython's grammar admits an unparenthesised walrus or starred
// expression, and whether the node lies inside an f-string replacement field.
constexpr std::uint8_t kNamed = 1;
constexpr std::uint8_t kStar = 2;
constexpr std::uint8_t kInFString = 4;
// Part of a call/attribute/subscript chain whose leftmost operand the grammar starred.
constexpr std::uint8_t kHoisted = 8;
// Below an "&" whose operator region was already found free of "^".
constexpr std::uint8_t kAndChecked = 16;
// A star here unpacks a whole expression (`x[*a or b]`, `f(*a if c else d)`), not only an
// operand of "|" as in displays and targets.
constexpr std::uint8_t kWideStar = 32;

enum class Mode : std::uint8_t { Stmt, Expr, Pattern };

struct Task {
  TSNode node{};
  std::uint32_t dest;
  Mode mode;
  Kind ctx;
  std::uint8_t flags;
};

struct Kid {
  TSNode node{};
  S sym;
  TSFieldId field;
  bool named;
};

struct Kids {
  std::uint32_t begin = 0, end = 0;
  std::uint32_t size() const { return end - begin; }
};

// One piece of a JoinedStr under construction: literal text, from the source bytes
// [begin, end), or a replacement field. `unicode`: the text begins with a u"" string.
struct FPiece {
  bool literal;
  std::string text;
  TSNode field{};
  std::uint32_t begin, end;
  bool unicode = false;
};

class Builder {
 public:
  Builder(TreeData& out, const ScanResult& scan)
      : t_(out), scan_(scan), syms_(symbols()), cursor_(ts_tree_cursor_new(TSNode{})) {}
  ~Builder() { ts_tree_cursor_delete(&cursor_); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  void build(TSNode root);

 private:
  // ---- basics (tree_builder.cpp) --------------------------------------------------------
  [[noreturn]] void fail(TSNode at, const std::string& message);

  S sym(TSNode n) const {
    if (ts_node_is_null(n)) return S::Other;
    TSSymbol s = ts_node_symbol(n);
    return s < syms_.by_symbol.size() ? syms_.by_symbol[s] : S::Error;
  }

  // A node that begins where a hidden star's operand begins also begins at that star, until the
  // star has become the Starred node: the tuple and statement around it, and the Starred itself.
  Location loc(TSNode n) const {
    if (ts_node_is_null(n)) return Location{};
    auto star = unclaimed_star(n);
    return byte_span(star ? scan_.hidden_stars[*star].star : ts_node_start_byte(n), ts_node_end_byte(n));
  }
  Location byte_span(std::uint32_t begin, std::uint32_t end) const {
    Position b = t_.position(begin);
    Position e = t_.position(end);
    return Location{b.line, b.column, e.line, e.column};
  }
  int start_line(TSNode n) const { return t_.position(ts_node_start_byte(n)).line; }
  int end_line(TSNode n) const { return t_.position(ts_node_end_byte(n)).line; }
  // Index of the hidden star whose operand begins at `n` and is not yet a Starred node.
  std::optional<std::size_t> unclaimed_star(TSNode n) const {
    const auto& stars = scan_.hidden_stars;
    if (stars.empty()) return std::nullopt;
    std::uint32_t at = ts_node_start_byte(n);
    auto it = std::lower_bound(stars.begin(), stars.end(), at,
                               [](const ScanResult::Star& star, std::uint32_t offset) { return star.operand < offset; });
    if (it == stars.end() || it->operand != at) return std::nullopt;
    auto index = static_cast<std::size_t>(it - stars.begin());
    if (star_claimed_[index]) return std::nullopt;
    return index;
  }
  // Whether `n` is a name the grammar was shown as a number (see ScanResult::subscripted_names).
  bool is_hidden_name(TSNode n) const {
    const auto& names = scan_.subscripted_names;
    std::uint32_t at = ts_node_start_byte(n);
    auto it = std::lower_bound(names.begin(), names.end(), std::make_pair(at, std::uint32_t{0}));
    return it != names.end() && it->first == at;
  }
  Location span(TSNode first, TSNode last) const {
    Location a = loc(first);
    Location b = loc(last);
    return Location{a.lineno, a.col_offset, b.end_lineno, b.end_col_offset};
  }

  std::string_view text(TSNode n) const {
    if (ts_node_is_null(n)) return {};
    return std::string_view(t_.source).substr(ts_node_start_byte(n),
                                              ts_node_end_byte(n) - ts_node_start_byte(n));
  }

  Kids collect(TSNode n) {
    Kids k;
    k.begin = static_cast<std::uint32_t>(pool_.size());
    if (ts_node_is_null(n)) {
      k.end = k.begin;
      return k;
    }
    ts_tree_cursor_reset(&cursor_, n);
    if (ts_tree_cursor_goto_first_child(&cursor_)) {
      do {
        TSNode child = ts_tree_cursor_current_node(&cursor_);
        S s = sym(child);
        if (s == S::comment || s == S::line_continuation) continue;
        pool_.push_back(Kid{child, s, ts_tree_cursor_current_field_id(&cursor_), ts_node_is_named(child)});
      } while (ts_tree_cursor_goto_next_sibling(&cursor_));
    }
    k.end = static_cast<std::uint32_t>(pool_.size());
    return k;
  }
  // Kids are read by index; a shape the grammar should never produce is a syntax error here,
  // never an out-of-range read.
  Kid at(Kids k, std::uint32_t i) {
    if (i >= k.size()) fail(current_, "invalid syntax");
    return pool_[k.begin + i];
  }
  Kid field(Kids k, TSFieldId f) {
    int index = find_field(k, f);
    if (index < 0) fail(current_, "invalid syntax");
    return pool_[k.begin + static_cast<std::uint32_t>(index)];
  }

  // Index of the first kid with the field (or the symbol), or -1.
  int find_field(Kids k, TSFieldId field) const {
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      if (pool_[k.begin + i].field == field) return static_cast<int>(i);
    }
    return -1;
  }
  int find_sym(Kids k, S s, std::uint32_t from = 0) const {
    for (std::uint32_t i = from; i < k.size(); ++i) {
      if (pool_[k.begin + i].sym == s) return static_cast<int>(i);
    }
    return -1;
  }
  std::uint32_t count_named(Kids k) const {
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < k.size(); ++i) n += pool_[k.begin + i].named ? 1 : 0;
    return n;
  }
  Kid nth_named(Kids k, std::uint32_t index) {
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      if (pool_[k.begin + i].named && index-- == 0) return pool_[k.begin + i];
    }
    fail(current_, "invalid syntax");
  }

  std::uint32_t add(Kind kind, const Location& l) { return t_.add_node(kind, l); }
  std::uint32_t singleton(Kind kind) const { return t_.singletons[static_cast<int>(kind)]; }
  void set(std::uint32_t node, Field f, std::uint32_t child) { t_.refs[t_.ref_of(node, f)] = child; }
  void set_ident(std::uint32_t node, Field f, std::string_view s) { t_.slot(node, f).a = t_.add_string(s); }
  void set_int(std::uint32_t node, Field f, std::int32_t v) {
    t_.slot(node, f).a = static_cast<std::uint32_t>(v);
  }
  void set_idents(std::uint32_t node, Field f, const std::vector<std::string_view>& names) {
    Slot& s = t_.slot(node, f);
    s.a = static_cast<std::uint32_t>(t_.string_lists.size());
    s.b = static_cast<std::uint32_t>(names.size());
    for (std::string_view name : names) t_.string_lists.push_back(t_.add_string(name));
  }
  std::uint32_t add_constant(const ConstantValue& v) {
    t_.constants.push_back(v);
    return static_cast<std::uint32_t>(t_.constants.size() - 1);
  }
  std::uint32_t constant_node(const ConstantValue& v, const Location& l) {
    std::uint32_t id = add(Kind::Constant, l);
    t_.slot(id, Field::value).a = add_constant(v);
    return id;
  }

  void push(Mode mode, TSNode n, std::uint32_t dest, Kind ctx, std::uint8_t flags) {
    tasks_.push_back(Task{n, dest, mode, ctx, static_cast<std::uint8_t>(flags | sticky_)});
  }
  void expr(TSNode n, std::uint32_t dest, std::uint8_t flags = 0, Kind ctx = Kind::Load) {
    push(Mode::Expr, n, dest, ctx, flags);
  }
  void expr_field(std::uint32_t node, Field f, TSNode n, std::uint8_t flags = 0, Kind ctx = Kind::Load) {
    expr(n, t_.ref_of(node, f), flags, ctx);
  }

  void run_tasks();
  std::string_view identifier(TSNode n);

  // ---- statements (statements.cpp) --------------------------------------------------------
  void statements(std::uint32_t node, Field f, TSNode block, long colon_row);
  void body_after_colon(std::uint32_t node, Field f, Kids k, std::uint32_t from);
  std::uint32_t statement(TSNode n);
  std::uint32_t expression_statement(TSNode n);
  std::uint32_t tuple_of(Kids k, const Location& l, Kind ctx);
  std::uint32_t assignment(TSNode n);
  std::uint32_t annotated_assignment(TSNode n, Kid target, TSNode annotation, TSNode value);
  std::uint32_t augmented_assignment(TSNode n);
  std::uint32_t delete_statement(TSNode n);
  std::uint32_t raise_statement(TSNode n);
  std::string_view dotted(TSNode n);
  std::uint32_t alias_node(Kid item, bool from_import);
  std::uint32_t import_statement(TSNode n);
  std::uint32_t import_from(TSNode n);
  std::uint32_t print_statement(TSNode n);
  std::uint32_t if_statement(TSNode n);
  void else_block(std::uint32_t node, Field f, Kids k);
  std::uint32_t for_statement(TSNode n);
  std::uint32_t while_statement(TSNode n);
  std::uint32_t try_statement(TSNode n);
  std::uint32_t except_handler(TSNode n, bool star);
  bool on_later_logical_line(long row, TSNode n) const;
  std::optional<std::uint32_t> trailing_except_comma(TSNode n, const std::vector<Kid>& types,
                                                     const Kids& k);
  TSNode trailing_as(TSNode value);
  void before_as(TSNode value, TSNode as_node, std::uint32_t dest);
  bool begins_with_walrus(TSNode n);
  std::uint32_t with_statement(TSNode n);
  std::uint32_t parenthesised_tuple_item(TSNode clause, const std::vector<Kid>& items);
  std::uint32_t definition(TSNode n, Kids outer);
  std::uint32_t match_statement(TSNode n);
  std::uint32_t match_case(TSNode n);

  // ---- type aliases and type parameters (type_params.cpp) --------------------------------
  std::uint32_t type_alias(TSNode n);
  void type_param_parts(TSNode n, std::vector<TSNode>& parts,
                        std::vector<std::uint32_t>& joints);
  void type_params(std::uint32_t owner, TSNode list);
  std::uint32_t type_param(TSNode item);

  // ---- parameters and arguments (arguments.cpp) -----------------------------------------
  std::uint32_t arguments(TSNode params, bool is_lambda);
  void arguments_of_call(TSNode list, std::uint32_t node, Field args_field, Field keywords_field);

  // Nodes whose leftmost operand the grammar may have starred: `*a.b()`, `*a + b`.
  static bool is_chain(S s) {
    return s == S::call || s == S::attribute || s == S::subscript || s == S::binary_operator;
  }
  // Operators whose leftmost operand the grammar may have starred where a star unpacks a whole
  // expression: `x[*a or b]`, `x[*a if c else d]`, `x[*a < b]`.
  static bool is_wide_chain(S s) {
    return s == S::conditional_expression || s == S::boolean_operator || s == S::comparison_operator;
  }
  bool is_starred(const Kid& kid);
  bool starts_hoisted_star(TSNode n, std::uint8_t flags);

  // ---- expressions (expressions.cpp) ----------------------------------------------------
  std::uint32_t hidden_starred(TSNode n, std::size_t star, Kind ctx, std::uint8_t flags);
  std::uint32_t name(TSNode n, Kind ctx);
  static const char* target_description(S s);
  bool single_without_comma(Kids k) const;
  std::uint32_t expression(TSNode n, Kind ctx, std::uint8_t flags);
  TSNode leftmost_splat(TSNode n);
  Location chain_loc(TSNode n, std::uint8_t flags);
  std::uint32_t subscript(TSNode n, Kind ctx, std::uint8_t flags);
  bool and_region_holds_xor(TSNode n);
  std::uint32_t bitwise_region(TSNode n, std::uint8_t flags);
  std::uint32_t union_type(TSNode n);
  std::uint32_t union_chain(TSNode left, TSNode first);
  void slice_into(const Kid& item, std::uint32_t dest);
  std::uint32_t sequence(TSNode n, Kind kind, Kind ctx);
  std::uint32_t dictionary(TSNode n);
  std::uint32_t comprehension(TSNode n, Kind kind);
  std::uint32_t lambda_head(TSNode n, const Location& l);
  TSNode conditional_test(TSNode n, Kids k);
  std::uint32_t conditional(TSNode n, std::uint8_t flags);
  void require_bitwise_or(TSNode star, TSNode operand);
  void refuse_low_rank(TSNode n);
  std::uint32_t boolean_operator(TSNode n, std::uint8_t flags);
  std::uint32_t comparison(TSNode n, std::uint8_t flags);
  std::uint32_t await_expression(TSNode n);

  // ---- strings (strings.cpp) ------------------------------------------------------------
  struct StringPart {
    TSNode node{};
    literals::StringPrefix prefix;
    std::uint32_t body_begin, body_end;  // byte offsets into the source
  };

  StringPart string_part(TSNode n);
  void decode(std::string_view body, bool raw, bool bytes, std::string& out, TSNode at_node);
  std::uint32_t string_expression(TSNode n);
  bool is_lower_u(const StringPart& part) const;
  static void append_literal(std::vector<FPiece>& pieces, std::string_view text,
                             std::uint32_t begin, std::uint32_t end, bool unicode = false);
  void fstring_literal(std::uint32_t begin, std::uint32_t end, const StringPart& p,
                       std::vector<FPiece>& pieces);
  void refuse_bare_lambda(TSNode field_node);
  void field_piece(TSNode replacement, std::vector<FPiece>& pieces);
  void fill_joined(std::uint32_t joined, const std::vector<FPiece>& pieces, bool template_string,
                   int depth);
  std::uint32_t formatted_value(TSNode replacement, bool template_string, int depth);
  StringPart enclosing_part(TSNode inner);
  std::uint32_t spec_from(TSNode format_node, TSNode replacement, int depth);
  std::string text_without_comments(std::uint32_t begin, std::uint32_t end) const;

  // ---- patterns (patterns.cpp) ----------------------------------------------------------
  std::uint32_t pattern(TSNode n);
  static bool is_composite_pattern(S s);
  std::uint32_t simple_pattern(Kids k, std::uint32_t b, std::uint32_t e, TSNode owner);
  std::uint32_t value_expression(Kids k, std::uint32_t b, std::uint32_t e, TSNode owner);
  std::uint32_t dotted_load(const Kids& parts);
  std::uint32_t number_constant(TSNode n);
  std::uint32_t complex_literal(TSNode n);
  std::uint32_t mapping_pattern(TSNode n);
  std::uint32_t class_pattern(TSNode n);

  // ---- whole-tree checks (checks.cpp) ---------------------------------------------------
  void fix_compound_ends();
  static bool is_compound(Kind kind);
  void extend_over_semicolon(NodeRecord& record) const;
  void check_indentation();
  void check_string_tokens();

  TreeData& t_;
  const ScanResult& scan_;
  const SymbolTable& syms_;
  TSTreeCursor cursor_;
  std::vector<Task> tasks_;
  std::vector<Kid> pool_;
  std::uint8_t sticky_ = 0;
  TSNode current_{};
  std::optional<SyntaxError> first_error_;
  std::vector<bool> star_claimed_;  // by index into scan_.hidden_stars
  std::vector<int> block_indents_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cst_strings_;
};

}  // namespace ravik::python::detail::tree_builder
