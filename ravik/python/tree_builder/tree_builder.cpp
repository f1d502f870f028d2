#include "ravik/python/tree_builder/tree_builder.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ravik/python/literals.h"
#include "ravik/python/parser.h"

extern "C" const TSLanguage* tree_sitter_python();

namespace ravik::python::detail {
namespace {

// ---- CST symbols --------------------------------------------------------------------------

enum class S : std::uint8_t {
  Other, Error,
  // named nodes
  module, expression_statement, assignment, augmented_assignment, print_statement, chevron,
  exec_statement, type_alias_statement, return_statement, delete_statement, raise_statement,
  pass_statement, break_statement, continue_statement, global_statement, nonlocal_statement,
  import_statement, import_from_statement, future_import_statement, relative_import,
  import_prefix, dotted_name, aliased_import, wildcard_import, assert_statement, if_statement,
  elif_clause, else_clause, for_statement, while_statement, try_statement, except_clause,
  except_group_clause, finally_clause, with_statement, with_clause, with_item,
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

const SymbolTable& symbols() {
  static const SymbolTable table = [] {
    const TSLanguage* language = tree_sitter_python();
    const std::unordered_map<std::string_view, S> named = {
        {"module", S::module}, {"expression_statement", S::expression_statement},
        {"assignment", S::assignment}, {"augmented_assignment", S::augmented_assignment},
        {"print_statement", S::print_statement}, {"chevron", S::chevron},
        {"exec_statement", S::exec_statement}, {"type_alias_statement", S::type_alias_statement},
        {"return_statement", S::return_statement}, {"delete_statement", S::delete_statement},
        {"raise_statement", S::raise_statement}, {"pass_statement", S::pass_statement},
        {"break_statement", S::break_statement}, {"continue_statement", S::continue_statement},
        {"global_statement", S::global_statement}, {"nonlocal_statement", S::nonlocal_statement},
        {"import_statement", S::import_statement},
        {"import_from_statement", S::import_from_statement},
        {"future_import_statement", S::future_import_statement},
        {"relative_import", S::relative_import}, {"import_prefix", S::import_prefix},
        {"dotted_name", S::dotted_name}, {"aliased_import", S::aliased_import},
        {"wildcard_import", S::wildcard_import}, {"assert_statement", S::assert_statement},
        {"if_statement", S::if_statement}, {"elif_clause", S::elif_clause},
        {"else_clause", S::else_clause}, {"for_statement", S::for_statement},
        {"while_statement", S::while_statement}, {"try_statement", S::try_statement},
        {"except_clause", S::except_clause}, {"except_group_clause", S::except_group_clause},
        {"finally_clause", S::finally_clause}, {"with_statement", S::with_statement},
        {"with_clause", S::with_clause}, {"with_item", S::with_item},
        {"function_definition", S::function_definition}, {"parameters", S::parameters},
        {"lambda_parameters", S::lambda_parameters}, {"class_definition", S::class_definition},
        {"decorated_definition", S::decorated_definition}, {"decorator", S::decorator},
        {"block", S::block}, {"match_statement", S::match_statement},
        {"case_clause", S::case_clause}, {"case_pattern", S::case_pattern},
        {"as_pattern", S::as_pattern}, {"as_pattern_target", S::as_pattern_target},
        {"union_pattern", S::union_pattern}, {"list_pattern", S::list_pattern},
        {"tuple_pattern", S::tuple_pattern}, {"dict_pattern", S::dict_pattern},
        {"keyword_pattern", S::keyword_pattern}, {"splat_pattern", S::splat_pattern},
        {"class_pattern", S::class_pattern}, {"complex_pattern", S::complex_pattern},
        {"typed_parameter", S::typed_parameter}, {"default_parameter", S::default_parameter},
        {"typed_default_parameter", S::typed_default_parameter},
        {"list_splat_pattern", S::list_splat_pattern},
        {"dictionary_splat_pattern", S::dictionary_splat_pattern},
        {"keyword_separator", S::keyword_separator},
        {"positional_separator", S::positional_separator}, {"pattern_list", S::pattern_list},
        {"expression_list", S::expression_list}, {"identifier", S::identifier},
        {"integer", S::integer}, {"float", S::float_}, {"string", S::string},
        {"concatenated_string", S::concatenated_string}, {"interpolation", S::interpolation},
        {"format_specifier", S::format_specifier}, {"format_expression", S::format_expression},
        {"type_conversion", S::type_conversion}, {"true", S::true_}, {"false", S::false_},
        {"none", S::none}, {"ellipsis", S::ellipsis}, {"attribute", S::attribute},
        {"subscript", S::subscript}, {"slice", S::slice}, {"call", S::call},
        {"argument_list", S::argument_list}, {"keyword_argument", S::keyword_argument},
        {"list_splat", S::list_splat}, {"dictionary_splat", S::dictionary_splat},
        {"parenthesized_expression", S::parenthesized_expression}, {"tuple", S::tuple},
        {"list", S::list}, {"set", S::set}, {"dictionary", S::dictionary}, {"pair", S::pair},
        {"list_comprehension", S::list_comprehension},
        {"set_comprehension", S::set_comprehension},
        {"dictionary_comprehension", S::dictionary_comprehension},
        {"generator_expression", S::generator_expression}, {"for_in_clause", S::for_in_clause},
        {"if_clause", S::if_clause}, {"conditional_expression", S::conditional_expression},
        {"lambda", S::lambda}, {"named_expression", S::named_expression},
        {"not_operator", S::not_operator}, {"boolean_operator", S::boolean_operator},
        {"binary_operator", S::binary_operator}, {"unary_operator", S::unary_operator},
        {"comparison_operator", S::comparison_operator}, {"await", S::await},
        {"yield", S::yield}, {"type", S::type}, {"splat_type", S::splat_type},
        {"generic_type", S::generic_type}, {"union_type", S::union_type},
        {"constrained_type", S::constrained_type}, {"member_type", S::member_type},
        {"type_parameter", S::type_parameter}, {"comment", S::comment},
        {"line_continuation", S::line_continuation}, {"ERROR", S::Error},
    };
    const std::unordered_map<std::string_view, S> tokens = {
        {"async", S::t_async}, {"as", S::t_as}, {",", S::t_comma}, {"=", S::t_assign},
        {":", S::t_colon}, {"(", S::t_lparen}, {"*", S::t_star}, {"**", S::t_dstar},
        {"-", S::t_minus}, {"+", S::t_plus}, {"~", S::t_tilde}, {"_", S::t_underscore},
        {"from", S::t_from}, {"|", S::t_pipe}, {"in", S::t_in}, {"not in", S::t_not_in},
        {"is", S::t_is}, {"is not", S::t_is_not}, {"<", S::t_lt}, {"<=", S::t_le},
        {"==", S::t_eq}, {"!=", S::t_ne}, {">=", S::t_ge}, {">", S::t_gt},
        {"<>", S::t_ne_legacy}, {"and", S::t_and}, {"or", S::t_or}, {"/", S::t_slash},
        {"//", S::t_dslash}, {"%", S::t_percent}, {"@", S::t_at}, {"&", S::t_amp},
        {"^", S::t_caret}, {"<<", S::t_lshift}, {">>", S::t_rshift}, {"+=", S::t_plus_eq},
        {"-=", S::t_minus_eq}, {"*=", S::t_star_eq}, {"/=", S::t_slash_eq},
        {"@=", S::t_at_eq}, {"//=", S::t_dslash_eq}, {"%=", S::t_percent_eq},
        {"**=", S::t_dstar_eq}, {">>=", S::t_rshift_eq}, {"<<=", S::t_lshift_eq},
        {"&=", S::t_amp_eq}, {"^=", S::t_caret_eq}, {"|=", S::t_pipe_eq},
    };
    SymbolTable t;
    std::uint32_t count = ts_language_symbol_count(language);
    t.by_symbol.assign(count, S::Other);
    for (std::uint32_t i = 0; i < count; ++i) {
      auto symbol = static_cast<TSSymbol>(i);
      std::string_view name = ts_language_symbol_name(language, symbol);
      bool is_named = ts_language_symbol_type(language, symbol) == TSSymbolTypeRegular;
      const auto& map = is_named ? named : tokens;
      auto it = map.find(name);
      if (it != map.end()) t.by_symbol[i] = it->second;
    }
    auto field = [&](const char* name) {
      return ts_language_field_id_for_name(language, name, static_cast<std::uint32_t>(std::char_traits<char>::length(name)));
    };
    t.f_left = field("left"); t.f_right = field("right"); t.f_type = field("type");
    t.f_body = field("body"); t.f_name = field("name"); t.f_value = field("value");
    t.f_alternative = field("alternative"); t.f_condition = field("condition");
    t.f_consequence = field("consequence"); t.f_subject = field("subject");
    t.f_guard = field("guard"); t.f_key = field("key"); t.f_parameters = field("parameters");
    t.f_return_type = field("return_type"); t.f_superclasses = field("superclasses");
    t.f_definition = field("definition"); t.f_function = field("function");
    t.f_arguments = field("arguments"); t.f_object = field("object");
    t.f_attribute = field("attribute"); t.f_subscript = field("subscript");
    t.f_operator = field("operator"); t.f_argument = field("argument");
    t.f_alias = field("alias"); t.f_module_name = field("module_name");
    t.f_cause = field("cause"); t.f_type_parameters = field("type_parameters");
    t.f_expression = field("expression"); t.f_type_conversion = field("type_conversion");
    t.f_format_specifier = field("format_specifier");
    return t;
  }();
  return table;
}

Kind binary_op_kind(S s) {
  switch (s) {
    case S::t_plus: case S::t_plus_eq: return Kind::Add;
    case S::t_minus: case S::t_minus_eq: return Kind::Sub;
    case S::t_star: case S::t_star_eq: return Kind::Mult;
    case S::t_at: case S::t_at_eq: return Kind::MatMult;
    case S::t_slash: case S::t_slash_eq: return Kind::Div;
    case S::t_percent: case S::t_percent_eq: return Kind::Mod;
    case S::t_dstar: case S::t_dstar_eq: return Kind::Pow;
    case S::t_lshift: case S::t_lshift_eq: return Kind::LShift;
    case S::t_rshift: case S::t_rshift_eq: return Kind::RShift;
    case S::t_pipe: case S::t_pipe_eq: return Kind::BitOr;
    case S::t_caret: case S::t_caret_eq: return Kind::BitXor;
    case S::t_amp: case S::t_amp_eq: return Kind::BitAnd;
    case S::t_dslash: case S::t_dslash_eq: return Kind::FloorDiv;
    default: return Kind::Module;  // not an operator
  }
}

Kind compare_op_kind(S s) {
  switch (s) {
    case S::t_eq: return Kind::Eq;
    case S::t_ne: return Kind::NotEq;
    case S::t_lt: return Kind::Lt;
    case S::t_le: return Kind::LtE;
    case S::t_gt: return Kind::Gt;
    case S::t_ge: return Kind::GtE;
    case S::t_is: return Kind::Is;
    case S::t_is_not: return Kind::IsNot;
    case S::t_in: return Kind::In;
    case S::t_not_in: return Kind::NotIn;
    default: return Kind::Module;
  }
}

// Task flags: where CPython's grammar admits an unparenthesised walrus or starred
// expression, and whether the node lies inside an f-string replacement field.
constexpr std::uint8_t kNamed = 1;
constexpr std::uint8_t kStar = 2;
constexpr std::uint8_t kInFString = 4;
// Part of a call/attribute/subscript chain whose leftmost operand the grammar starred.
constexpr std::uint8_t kHoisted = 8;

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

// One piece of a JoinedStr under construction: literal text or a replacement field.
struct FPiece {
  bool literal;
  std::string text;
  TSNode field{};
};

bool is_error_node(TSNode n) { return !ts_node_is_null(n) && ts_node_symbol(n) == static_cast<TSSymbol>(-1); }

// The line CPython would blame for an ERROR node: mostly where it starts; but when tree-sitter
// gave up after a complete block (a try without except, say) CPython blames the token that
// follows the block.
int error_node_line(TSNode error, std::string_view text) {
  while (is_error_node(error) && ts_node_child_count(error) > 0 && is_error_node(ts_node_child(error, 0))) {
    error = ts_node_child(error, 0);
  }
  int line = static_cast<int>(ts_node_start_point(error).row) + 1;
  std::uint32_t named = is_error_node(error) ? ts_node_named_child_count(error) : 0;
  if (named == 0) return line;
  TSNode last = ts_node_named_child(error, named - 1);
  if (std::string_view(ts_node_type(last)) != "block" || ts_node_named_child_count(last) == 0) return line;
  TSNode last_statement = ts_node_named_child(last, ts_node_named_child_count(last) - 1);
  int blamed = static_cast<int>(ts_node_end_point(last_statement).row) + 1;
  for (std::size_t i = ts_node_end_byte(last_statement); i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      ++blamed;
    } else if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (c != ' ' && c != '\t' && c != '\f') {
      return blamed;
    }
  }
  return static_cast<int>(ts_node_end_point(last_statement).row) + 1;
}

class Builder {
 public:
  Builder(TreeData& out, const ScanResult& scan)
      : t_(out), scan_(scan), syms_(symbols()), cursor_(ts_tree_cursor_new(TSNode{})) {}
  ~Builder() { ts_tree_cursor_delete(&cursor_); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Converts what it can. Errors are collected and the earliest is thrown at the end, since
  // CPython reports the first error of a file; the checks that need the whole tree run only when
  // every part converted.
  void build(TSNode root) {
    // Typical Python source yields about one node per 10 bytes.
    std::size_t expected = t_.source.size() / 8 + 64;
    t_.nodes.reserve(expected);
    t_.slots.reserve(expected * 2);
    t_.refs.reserve(expected * 2);
    t_.strings.reserve(expected / 2);
    t_.root = t_.add_node(Kind::Module, Location{});
    t_.reserve_list(t_.root, Field::type_ignores, 0);
    pool_.clear();
    current_ = root;
    star_claimed_.assign(scan_.hidden_stars.size(), false);
    statements(t_.root, Field::body, root, -1);
    run_tasks();
    // A hidden star no tuple item took stands where Python admits no star.
    for (std::size_t i = 0; i < star_claimed_.size(); ++i) {
      if (star_claimed_[i]) continue;
      const auto& starts = t_.line_starts;
      int line = static_cast<int>(std::upper_bound(starts.begin(), starts.end(), scan_.hidden_stars[i].star) - starts.begin());
      if (!first_error_ || line < first_error_->lineno()) first_error_ = SyntaxError("invalid syntax", line);
      break;
    }
    if (first_error_) throw *first_error_;
    if (ts_node_has_error(root)) return;
    fix_compound_ends();
    check_indentation();
    check_string_tokens();
  }

 private:
  // ---- basics ---------------------------------------------------------------------------

  [[noreturn]] void fail(TSNode at, const std::string& message) {
    if (is_error_node(at)) throw SyntaxError("invalid syntax", error_node_line(at, t_.source));
    throw SyntaxError(message, static_cast<int>(ts_node_start_point(at).row) + 1);
  }

  S sym(TSNode n) const {
    if (ts_node_is_null(n)) return S::Other;
    TSSymbol s = ts_node_symbol(n);
    return s < syms_.by_symbol.size() ? syms_.by_symbol[s] : S::Error;
  }

  // A node that begins where a hidden star's operand begins also begins at that star, until the
  // star has become the Starred node: the tuple and statement around it, and the Starred itself.
  Location loc(TSNode n) const {
    if (ts_node_is_null(n)) return Location{};
    TSPoint s = ts_node_start_point(n);
    TSPoint e = ts_node_end_point(n);
    Location l{static_cast<std::int32_t>(s.row) + 1, static_cast<std::int32_t>(s.column),
               static_cast<std::int32_t>(e.row) + 1, static_cast<std::int32_t>(e.column)};
    if (auto star = unclaimed_star(n)) {
      std::uint32_t at = scan_.hidden_stars[*star].star;
      const auto& starts = t_.line_starts;
      auto line = std::upper_bound(starts.begin(), starts.end(), at) - starts.begin();
      l.lineno = static_cast<std::int32_t>(line);
      l.col_offset = static_cast<std::int32_t>(at - starts[static_cast<std::size_t>(line) - 1]);
    }
    return l;
  }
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

  void run_tasks() {
    while (!tasks_.empty()) {
      Task task = tasks_.back();
      tasks_.pop_back();
      pool_.clear();
      sticky_ = task.flags & kInFString;
      current_ = task.node;
      try {
        std::uint32_t id = 0;
        switch (task.mode) {
          case Mode::Stmt: id = statement(task.node); break;
          case Mode::Expr: id = expression(task.node, task.ctx, task.flags); break;
          case Mode::Pattern: id = pattern(task.node); break;
        }
        t_.refs[task.dest] = id;
      } catch (const SyntaxError& e) {
        if (!first_error_ || e.lineno() < first_error_->lineno()) first_error_ = e;
      }
    }
  }

  std::string_view identifier(TSNode n) {
    std::string_view raw = text(n);
    bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      if (raw == "async" || raw == "await") fail(n, "invalid syntax");
      return raw;
    }
    // Python folds identifiers to NFKC.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), static_cast<int32_t>(raw.size())));
    icu::UnicodeString folded = U_SUCCESS(status) ? nfkc->normalize(source, status) : source;
    std::string out;
    (U_SUCCESS(status) ? folded : source).toUTF8String(out);
    return out == raw ? raw : t_.own(std::move(out));
  }

  // ---- statements -------------------------------------------------------------------------

  // Schedules the statements of a block (or the module) into a Nodes field. `colon_row` is the
  // 0-based row of the header's colon; -1 for the module.
  void statements(std::uint32_t node, Field f, TSNode block, long colon_row) {
    Kids k = collect(block);
    std::uint32_t count = count_named(k);
    if (count == 0 && colon_row >= 0) {
      throw SyntaxError("expected an indented block", static_cast<int>(colon_row) + 2);
    }
    std::uint32_t first = t_.reserve_list(node, f, count);
    std::uint32_t index = 0;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      Kid kid = at(k, i);
      if (!kid.named) continue;
      if (index == 0 && colon_row >= 0 && ts_node_start_point(kid.node).row > static_cast<std::uint32_t>(colon_row)) {
        block_indents_.push_back(static_cast<int>(ts_node_start_point(kid.node).row) + 1);
      }
      push(Mode::Stmt, kid.node, first + index++, Kind::Load, 0);
    }
  }

  // The body block that follows the colon at or after kid index `from`.
  void body_after_colon(std::uint32_t node, Field f, Kids k, std::uint32_t from) {
    int colon = find_sym(k, S::t_colon, from);
    for (std::uint32_t i = colon < 0 ? from : static_cast<std::uint32_t>(colon); i < k.size(); ++i) {
      if (at(k, i).sym == S::block) {
        long row = colon < 0 ? -1 : static_cast<long>(ts_node_start_point(at(k, static_cast<std::uint32_t>(colon)).node).row);
        statements(node, f, at(k, i).node, row);
        return;
      }
    }
    fail(at(k, 0).node, "expected an indented block");
  }

  std::uint32_t statement(TSNode n) {
    switch (sym(n)) {
      case S::expression_statement: return expression_statement(n);
      case S::return_statement: {
        std::uint32_t id = add(Kind::Return, loc(n));
        Kids k = collect(n);
        if (count_named(k) > 0) expr_field(id, Field::value, nth_named(k, 0).node, kStar);
        return id;
      }
      case S::delete_statement: return delete_statement(n);
      case S::raise_statement: return raise_statement(n);
      case S::pass_statement: return add(Kind::Pass, loc(n));
      case S::break_statement: return add(Kind::Break, loc(n));
      case S::continue_statement: return add(Kind::Continue, loc(n));
      case S::global_statement:
      case S::nonlocal_statement: {
        std::uint32_t id = add(sym(n) == S::global_statement ? Kind::Global : Kind::Nonlocal, loc(n));
        Kids k = collect(n);
        std::vector<std::string_view> names;
        for (std::uint32_t i = 0; i < k.size(); ++i) {
          if (at(k, i).sym == S::identifier) names.push_back(identifier(at(k, i).node));
        }
        set_idents(id, Field::names, names);
        return id;
      }
      case S::import_statement: return import_statement(n);
      case S::import_from_statement:
      case S::future_import_statement: return import_from(n);
      case S::assert_statement: {
        std::uint32_t id = add(Kind::Assert, loc(n));
        Kids k = collect(n);
        std::uint32_t count = count_named(k);
        if (count > 2) fail(n, "invalid syntax");
        expr_field(id, Field::test, nth_named(k, 0).node);
        if (count == 2) expr_field(id, Field::msg, nth_named(k, 1).node);
        return id;
      }
      case S::print_statement: return print_statement(n);
      case S::exec_statement: fail(n, "Missing parentheses in call to 'exec'. Did you mean exec(...)?");
      case S::if_statement: return if_statement(n);
      case S::for_statement: return for_statement(n);
      case S::while_statement: return while_statement(n);
      case S::try_statement: return try_statement(n);
      case S::with_statement: return with_statement(n);
      case S::function_definition:
      case S::class_definition: return definition(n, Kids{});
      case S::decorated_definition: {
        Kids k = collect(n);
        int def = find_field(k, syms_.f_definition);
        if (def < 0) fail(n, "invalid syntax");
        return definition(at(k, static_cast<std::uint32_t>(def)).node, k);
      }
      case S::match_statement: return match_statement(n);
      default: fail(n, "invalid syntax");
    }
  }

  std::uint32_t expression_statement(TSNode n) {
    Kids k = collect(n);
    std::uint32_t named = count_named(k);
    Kid first = nth_named(k, 0);
    if (named == 1 && first.sym == S::assignment) return assignment(first.node);
    if (named == 1 && first.sym == S::augmented_assignment) return augmented_assignment(first.node);
    std::uint32_t id = add(Kind::Expr, loc(n));
    if (named == 1 && find_sym(k, S::t_comma) < 0) {
      expr_field(id, Field::value, first.node, kStar);
    } else {
      set(id, Field::value, tuple_of(k, loc(n), Kind::Load));
    }
    return id;
  }

  // A Tuple of the named kids (statement-level "a, b" or subject lists).
  std::uint32_t tuple_of(Kids k, const Location& l, Kind ctx) {
    std::uint32_t id = add(Kind::Tuple, l);
    set(id, Field::ctx, singleton(ctx));
    std::uint32_t first = t_.reserve_list(id, Field::elts, count_named(k));
    std::uint32_t index = 0;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      if (at(k, i).named) expr(at(k, i).node, first + index++, kNamed | kStar, ctx);
    }
    return id;
  }

  std::uint32_t assignment(TSNode n) {
    std::vector<TSNode> targets;
    TSNode current = n;
    while (true) {
      Kids k = collect(current);
      int left = find_field(k, syms_.f_left);
      int type = find_field(k, syms_.f_type);
      int right = find_field(k, syms_.f_right);
      if (left < 0) fail(current, "invalid syntax");
      if (type >= 0) {
        if (!targets.empty()) fail(current, "invalid syntax");
        return annotated_assignment(n, at(k, static_cast<std::uint32_t>(left)),
                                    at(k, static_cast<std::uint32_t>(type)).node,
                                    right >= 0 ? at(k, static_cast<std::uint32_t>(right)).node : TSNode{});
      }
      targets.push_back(at(k, static_cast<std::uint32_t>(left)).node);
      if (right < 0) fail(current, "invalid syntax");
      Kid value = at(k, static_cast<std::uint32_t>(right));
      if (value.sym == S::assignment) {
        current = value.node;
        continue;
      }
      if (value.sym == S::augmented_assignment) fail(value.node, "invalid syntax");
      std::uint32_t id = add(Kind::Assign, loc(n));
      std::uint32_t first = t_.reserve_list(id, Field::targets, static_cast<std::uint32_t>(targets.size()));
      for (std::size_t i = 0; i < targets.size(); ++i) {
        expr(targets[i], first + static_cast<std::uint32_t>(i), kStar, Kind::Store);
      }
      expr_field(id, Field::value, value.node, kStar);
      return id;
    }
  }

  std::uint32_t annotated_assignment(TSNode n, Kid target, TSNode annotation, TSNode value) {
    switch (target.sym) {
      case S::pattern_list: fail(target.node, "only single target (not tuple) can be annotated");
      case S::list_pattern: fail(target.node, "only single target (not list) can be annotated");
      case S::list_splat_pattern: fail(target.node, "invalid syntax");
      case S::tuple_pattern:
        if (find_sym(collect(target.node), S::t_comma) >= 0 || count_named(collect(target.node)) != 1) {
          fail(target.node, "only single target (not tuple) can be annotated");
        }
        break;
      default: break;
    }
    std::uint32_t id = add(Kind::AnnAssign, loc(n));
    expr_field(id, Field::target, target.node, 0, Kind::Store);
    expr_field(id, Field::annotation, annotation);
    if (!ts_node_is_null(value)) expr_field(id, Field::value, value, kStar);
    set_int(id, Field::simple, target.sym == S::identifier ? 1 : 0);
    return id;
  }

  std::uint32_t augmented_assignment(TSNode n) {
    Kids k = collect(n);
    Kid left = field(k, syms_.f_left);
    Kid op = field(k, syms_.f_operator);
    Kid right = field(k, syms_.f_right);
    switch (left.sym) {
      case S::identifier: case S::attribute: case S::subscript: break;
      case S::pattern_list: case S::tuple_pattern:
        fail(left.node, "'tuple' is an illegal expression for augmented assignment");
      case S::list_pattern: fail(left.node, "'list' is an illegal expression for augmented assignment");
      default: fail(left.node, "'starred' is an illegal expression for augmented assignment");
    }
    if (right.sym == S::assignment || right.sym == S::augmented_assignment) fail(right.node, "invalid syntax");
    std::uint32_t id = add(Kind::AugAssign, loc(n));
    expr_field(id, Field::target, left.node, 0, Kind::Store);
    set(id, Field::op, singleton(binary_op_kind(op.sym)));
    expr_field(id, Field::value, right.node, kStar);
    return id;
  }

  std::uint32_t delete_statement(TSNode n) {
    Kids k = collect(n);
    Kid value = nth_named(k, 0);
    std::uint32_t id = add(Kind::Delete, loc(n));
    if (value.sym == S::expression_list) {
      Kids items = collect(value.node);
      std::uint32_t first = t_.reserve_list(id, Field::targets, count_named(items));
      std::uint32_t index = 0;
      for (std::uint32_t i = 0; i < items.size(); ++i) {
        if (at(items, i).named) expr(at(items, i).node, first + index++, 0, Kind::Del);
      }
    } else {
      std::uint32_t first = t_.reserve_list(id, Field::targets, 1);
      expr(value.node, first, 0, Kind::Del);
    }
    return id;
  }

  std::uint32_t raise_statement(TSNode n) {
    Kids k = collect(n);
    std::uint32_t id = add(Kind::Raise, loc(n));
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      Kid kid = at(k, i);
      if (!kid.named) continue;
      if (kid.field == syms_.f_cause) {
        expr_field(id, Field::cause, kid.node);
      } else {
        if (kid.sym == S::expression_list) fail(kid.node, "invalid syntax");
        expr_field(id, Field::exc, kid.node);
      }
    }
    return id;
  }

  // "a.b.c" from a dotted_name, without the blanks the source may hold between the parts.
  std::string_view dotted(TSNode n) {
    Kids k = collect(n);
    if (k.size() == 1) return identifier(at(k, 0).node);
    std::string joined;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      if (at(k, i).sym != S::identifier) continue;
      if (!joined.empty()) joined += '.';
      joined += identifier(at(k, i).node);
    }
    std::string_view raw = text(n);
    return raw == joined ? raw : t_.own(std::move(joined));
  }

  std::uint32_t alias_node(Kid item, bool from_import) {
    std::uint32_t id = add(Kind::alias, loc(item.node));
    TSNode name = item.node;
    if (item.sym == S::aliased_import) {
      Kids k = collect(item.node);
      name = field(k, syms_.f_name).node;
      set_ident(id, Field::asname, identifier(field(k, syms_.f_alias).node));
    }
    if (from_import && count_named(collect(name)) != 1) fail(name, "invalid syntax");
    set_ident(id, Field::name, dotted(name));
    return id;
  }

  std::uint32_t import_statement(TSNode n) {
    std::uint32_t id = add(Kind::Import, loc(n));
    Kids k = collect(n);
    if (at(k, k.size() - 1).sym == S::t_comma) fail(n, "trailing comma not allowed without surrounding parentheses");
    std::vector<Kid> names;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      if (at(k, i).field == syms_.f_name) names.push_back(at(k, i));
    }
    std::uint32_t first = t_.reserve_list(id, Field::names, static_cast<std::uint32_t>(names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) t_.refs[first + i] = alias_node(names[i], false);
    return id;
  }

  std::uint32_t import_from(TSNode n) {
    std::uint32_t id = add(Kind::ImportFrom, loc(n));
    Kids k = collect(n);
    bool parenthesized = find_sym(k, S::t_lparen) >= 0;
    if (!parenthesized && at(k, k.size() - 1).sym == S::t_comma) {
      fail(n, "trailing comma not allowed without surrounding parentheses");
    }
    int level = 0;
    if (sym(n) == S::future_import_statement) {
      set_ident(id, Field::module, "__future__");
    } else {
      Kid module = field(k, syms_.f_module_name);
      TSNode module_name = module.node;
      if (module.sym == S::relative_import) {
        Kids parts = collect(module.node);
        module_name = TSNode{};
        for (std::uint32_t i = 0; i < parts.size(); ++i) {
          if (at(parts, i).sym == S::import_prefix) {
            std::string_view dots = text(at(parts, i).node);
            level = static_cast<int>(std::count(dots.begin(), dots.end(), '.'));
          } else if (at(parts, i).sym == S::dotted_name) {
            module_name = at(parts, i).node;
          }
        }
      }
      if (!ts_node_is_null(module_name)) set_ident(id, Field::module, dotted(module_name));
    }
    set_int(id, Field::level, level);
    std::vector<Kid> names;
    int import_keyword = -1;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      Kid kid = at(k, i);
      if (!kid.named && text(kid.node) == "import") import_keyword = static_cast<int>(i);
      if (import_keyword >= 0 && (kid.sym == S::dotted_name || kid.sym == S::aliased_import ||
                                  kid.sym == S::wildcard_import)) {
        names.push_back(kid);
      }
    }
    std::uint32_t first = t_.reserve_list(id, Field::names, static_cast<std::uint32_t>(names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i].sym == S::wildcard_import) {
        std::uint32_t star = add(Kind::alias, loc(names[i].node));
        set_ident(star, Field::name, "*");
        t_.refs[first + i] = star;
      } else {
        t_.refs[first + i] = alias_node(names[i], true);
      }
    }
    return id;
  }

  // `print >>f, x` is valid Python 3 (a tuple holding a shift); any other print statement is not.
  std::uint32_t print_statement(TSNode n) {
    Kids k = collect(n);
    int chevron_index = find_sym(k, S::chevron);
    if (chevron_index < 0) fail(n, "Missing parentheses in call to 'print'. Did you mean print(...)?");
    Kid print_keyword = at(k, 0);
    Kid chevron = at(k, static_cast<std::uint32_t>(chevron_index));
    std::uint32_t shift = add(Kind::BinOp, span(print_keyword.node, chevron.node));
    std::uint32_t name = add(Kind::Name, loc(print_keyword.node));
    set_ident(name, Field::id, "print");
    set(name, Field::ctx, singleton(Kind::Load));
    set(shift, Field::left, name);
    set(shift, Field::op, singleton(Kind::RShift));
    expr_field(shift, Field::right, nth_named(collect(chevron.node), 0).node);
    std::uint32_t id = add(Kind::Expr, loc(n));
    std::vector<TSNode> rest;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      if (at(k, i).field == syms_.f_argument) rest.push_back(at(k, i).node);
    }
    if (rest.empty() && find_sym(k, S::t_comma) < 0) {
      set(id, Field::value, shift);
      return id;
    }
    std::uint32_t tuple = add(Kind::Tuple, loc(n));
    set(tuple, Field::ctx, singleton(Kind::Load));
    std::uint32_t first = t_.reserve_list(tuple, Field::elts, static_cast<std::uint32_t>(rest.size() + 1));
    t_.refs[first] = shift;
    for (std::size_t i = 0; i < rest.size(); ++i) expr(rest[i], first + 1 + static_cast<std::uint32_t>(i), kNamed | kStar);
    set(id, Field::value, tuple);
    return id;
  }

  std::uint32_t if_statement(TSNode n) {
    Kids k = collect(n);
    std::uint32_t id = add(Kind::If, loc(n));
    expr_field(id, Field::test, field(k, syms_.f_condition).node, kNamed);
    body_after_colon(id, Field::body, k, 0);
    // elif clauses nest as an If in the orelse of the one before.
    std::vector<Kid> alternatives;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      if (at(k, i).sym == S::elif_clause || at(k, i).sym == S::else_clause) alternatives.push_back(at(k, i));
    }
    std::uint32_t owner = id;
    for (const Kid& alternative : alternatives) {
      Kids ak = collect(alternative.node);
      if (alternative.sym == S::else_clause) {
        body_after_colon(owner, Field::orelse, ak, 0);
        return id;
      }
      std::uint32_t nested = add(Kind::If, loc(alternative.node));
      std::uint32_t slot = t_.reserve_list(owner, Field::orelse, 1);
      t_.refs[slot] = nested;
      expr_field(nested, Field::test, field(ak, syms_.f_condition).node, kNamed);
      body_after_colon(nested, Field::body, ak, 0);
      owner = nested;
    }
    return id;
  }

  // The else block of for/while/try.
  void else_block(std::uint32_t node, Field f, Kids k) {
    int else_index = find_sym(k, S::else_clause);
    if (else_index >= 0) body_after_colon(node, f, collect(at(k, static_cast<std::uint32_t>(else_index)).node), 0);
  }

  std::uint32_t for_statement(TSNode n) {
    Kids k = collect(n);
    bool is_async = find_sym(k, S::t_async) >= 0;
    std::uint32_t id = add(is_async ? Kind::AsyncFor : Kind::For, loc(n));
    expr_field(id, Field::target, field(k, syms_.f_left).node, kStar, Kind::Store);
    expr_field(id, Field::iter, field(k, syms_.f_right).node, kStar);
    body_after_colon(id, Field::body, k, static_cast<std::uint32_t>(find_field(k, syms_.f_right)));
    else_block(id, Field::orelse, k);
    return id;
  }

  std::uint32_t while_statement(TSNode n) {
    Kids k = collect(n);
    std::uint32_t id = add(Kind::While, loc(n));
    expr_field(id, Field::test, field(k, syms_.f_condition).node, kNamed);
    body_after_colon(id, Field::body, k, 0);
    else_block(id, Field::orelse, k);
    return id;
  }

  std::uint32_t try_statement(TSNode n) {
    Kids k = collect(n);
    bool star = find_sym(k, S::except_group_clause) >= 0;
    std::uint32_t id = add(star ? Kind::TryStar : Kind::Try, loc(n));
    body_after_colon(id, Field::body, k, 0);
    std::vector<Kid> handlers;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      if (at(k, i).sym == S::except_clause || at(k, i).sym == S::except_group_clause) handlers.push_back(at(k, i));
    }
    std::uint32_t first = t_.reserve_list(id, Field::handlers, static_cast<std::uint32_t>(handlers.size()));
    for (std::size_t i = 0; i < handlers.size(); ++i) t_.refs[first + i] = except_handler(handlers[i].node);
    else_block(id, Field::orelse, k);
    int finally_index = find_sym(k, S::finally_clause);
    if (finally_index >= 0) {
      body_after_colon(id, Field::finalbody, collect(at(k, static_cast<std::uint32_t>(finally_index)).node), 0);
    }
    return id;
  }

  std::uint32_t except_handler(TSNode n) {
    std::uint32_t id = add(Kind::ExceptHandler, loc(n));
    Kids k = collect(n);
    if (find_sym(k, S::t_comma) >= 0) fail(n, "multiple exception types must be parenthesized");
    std::vector<Kid> exprs;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      if (at(k, i).named && at(k, i).sym != S::block) exprs.push_back(at(k, i));
    }
    if (!exprs.empty()) {
      TSNode type = exprs[0].node;
      TSNode name{};
      if (exprs.size() == 2) {
        name = exprs[1].node;
      } else if (exprs[0].sym == S::as_pattern) {
        Kids ak = collect(exprs[0].node);
        type = nth_named(ak, 0).node;
        name = nth_named(ak, 1).node;
        if (sym(name) == S::as_pattern_target) name = nth_named(collect(name), 0).node;
      }
      expr_field(id, Field::type, type);
      if (!ts_node_is_null(name)) {
        if (sym(name) != S::identifier) fail(name, "invalid syntax");
        set_ident(id, Field::name, identifier(name));
      }
    }
    body_after_colon(id, Field::body, collect(n), 0);
    return id;
  }

  std::uint32_t with_statement(TSNode n) {
    Kids k = collect(n);
    bool is_async = find_sym(k, S::t_async) >= 0;
    std::uint32_t id = add(is_async ? Kind::AsyncWith : Kind::With, loc(n));
    Kids clause = collect(at(k, static_cast<std::uint32_t>(find_sym(k, S::with_clause))).node);
    std::vector<TSNode> items;
    for (std::uint32_t i = 0; i < clause.size(); ++i) {
      if (at(clause, i).sym == S::with_item) items.push_back(at(clause, i).node);
    }
    std::uint32_t first = t_.reserve_list(id, Field::items, static_cast<std::uint32_t>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::uint32_t item = add(Kind::withitem, Location{});
      t_.refs[first + i] = item;
      Kid value = nth_named(collect(items[i]), 0);
      if (value.sym == S::as_pattern) {
        Kids ak = collect(value.node);
        expr_field(item, Field::context_expr, nth_named(ak, 0).node);
        expr_field(item, Field::optional_vars, nth_named(ak, 1).node, 0, Kind::Store);
      } else {
        expr_field(item, Field::context_expr, value.node);
      }
    }
    body_after_colon(id, Field::body, collect(n), 0);
    return id;
  }

  // FunctionDef, AsyncFunctionDef or ClassDef; `outer` holds the decorators when decorated.
  std::uint32_t definition(TSNode n, Kids outer) {
    std::vector<TSNode> decorators;
    for (std::uint32_t i = 0; i < outer.size(); ++i) {
      if (at(outer, i).sym == S::decorator) decorators.push_back(nth_named(collect(at(outer, i).node), 0).node);
    }
    Kids k = collect(n);
    if (find_field(k, syms_.f_type_parameters) >= 0) fail(n, "invalid syntax");
    std::uint32_t id;
    if (sym(n) == S::class_definition) {
      id = add(Kind::ClassDef, loc(n));
      set_ident(id, Field::name, identifier(field(k, syms_.f_name).node));
      int bases = find_field(k, syms_.f_superclasses);
      if (bases >= 0) {
        arguments_of_call(at(k, static_cast<std::uint32_t>(bases)).node, id, Field::bases, Field::keywords);
      } else {
        t_.reserve_list(id, Field::bases, 0);
        t_.reserve_list(id, Field::keywords, 0);
      }
    } else {
      bool is_async = find_sym(k, S::t_async) >= 0;
      id = add(is_async ? Kind::AsyncFunctionDef : Kind::FunctionDef, loc(n));
      set_ident(id, Field::name, identifier(field(k, syms_.f_name).node));
      set(id, Field::args, arguments(field(k, syms_.f_parameters).node, false));
      int returns = find_field(k, syms_.f_return_type);
      if (returns >= 0) expr_field(id, Field::returns, at(k, static_cast<std::uint32_t>(returns)).node);
    }
    std::uint32_t first = t_.reserve_list(id, Field::decorator_list, static_cast<std::uint32_t>(decorators.size()));
    for (std::size_t i = 0; i < decorators.size(); ++i) expr(decorators[i], first + static_cast<std::uint32_t>(i), kNamed);
    body_after_colon(id, Field::body, k, static_cast<std::uint32_t>(std::max(0, find_field(k, syms_.f_body) - 1)));
    return id;
  }

  std::uint32_t match_statement(TSNode n) {
    Kids k = collect(n);
    std::uint32_t id = add(Kind::Match, loc(n));
    std::vector<Kid> subjects;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      if (at(k, i).field == syms_.f_subject) subjects.push_back(at(k, i));
    }
    int colon = find_sym(k, S::t_colon);
    bool trailing_comma = colon > 0 && at(k, static_cast<std::uint32_t>(colon - 1)).sym == S::t_comma;
    if (subjects.size() == 1 && !trailing_comma) {
      expr_field(id, Field::subject, subjects[0].node, kNamed);
    } else {
      TSNode last = at(k, static_cast<std::uint32_t>(colon - 1)).node;
      std::uint32_t tuple = add(Kind::Tuple, span(subjects.front().node, last));
      set(tuple, Field::ctx, singleton(Kind::Load));
      std::uint32_t first = t_.reserve_list(tuple, Field::elts, static_cast<std::uint32_t>(subjects.size()));
      for (std::size_t i = 0; i < subjects.size(); ++i) expr(subjects[i].node, first + static_cast<std::uint32_t>(i), kNamed | kStar);
      set(id, Field::subject, tuple);
    }
    Kid body = field(k, syms_.f_body);
    long colon_row = static_cast<long>(ts_node_start_point(at(k, static_cast<std::uint32_t>(colon)).node).row);
    Kids cases = collect(body.node);
    std::vector<TSNode> clauses;
    for (std::uint32_t i = 0; i < cases.size(); ++i) {
      if (at(cases, i).sym == S::case_clause) clauses.push_back(at(cases, i).node);
    }
    if (clauses.empty()) throw SyntaxError("expected an indented block", static_cast<int>(colon_row) + 2);
    if (ts_node_start_point(clauses[0]).row > static_cast<std::uint32_t>(colon_row)) {
      block_indents_.push_back(static_cast<int>(ts_node_start_point(clauses[0]).row) + 1);
    }
    std::uint32_t first = t_.reserve_list(id, Field::cases, static_cast<std::uint32_t>(clauses.size()));
    for (std::size_t i = 0; i < clauses.size(); ++i) t_.refs[first + i] = match_case(clauses[i]);
    return id;
  }

  std::uint32_t match_case(TSNode n) {
    std::uint32_t id = add(Kind::match_case, Location{});
    Kids k = collect(n);
    std::vector<TSNode> patterns;
    TSNode last_before_guard{};
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      Kid kid = at(k, i);
      if (kid.sym == S::case_pattern) patterns.push_back(kid.node);
      if (kid.sym == S::case_pattern || kid.sym == S::t_comma) last_before_guard = kid.node;
      if (kid.sym == S::if_clause) expr_field(id, Field::guard, nth_named(collect(kid.node), 0).node, kNamed);
    }
    bool comma = find_sym(k, S::t_comma) >= 0;
    if (patterns.size() == 1 && !comma) {
      push(Mode::Pattern, patterns[0], t_.ref_of(id, Field::pattern), Kind::Load, 0);
    } else {
      std::uint32_t sequence = add(Kind::MatchSequence, span(patterns.front(), last_before_guard));
      std::uint32_t first = t_.reserve_list(sequence, Field::patterns, static_cast<std::uint32_t>(patterns.size()));
      for (std::size_t i = 0; i < patterns.size(); ++i) push(Mode::Pattern, patterns[i], first + static_cast<std::uint32_t>(i), Kind::Load, 0);
      set(id, Field::pattern, sequence);
    }
    body_after_colon(id, Field::body, collect(n), 0);
    return id;
  }

  // ---- parameters and arguments ---------------------------------------------------------

  std::uint32_t arguments(TSNode params, bool is_lambda) {
    std::uint32_t id = add(Kind::arguments, Location{});
    struct Param {
      TSNode name;        // identifier
      TSNode annotation;  // type or null
      TSNode value;       // default or null
      Location where;
    };
    std::vector<Param> positional, posonly, kwonly;
    std::vector<TSNode> defaults;
    std::optional<Param> vararg, kwarg;
    bool seen_slash = false, seen_star = false, bare_star = false, seen_default = false;
    Kids k = ts_node_is_null(params) ? Kids{} : collect(params);
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      Kid kid = at(k, i);
      if (!kid.named) continue;
      if (kwarg) fail(kid.node, "arguments cannot follow var-keyword argument");
      Param p{TSNode{}, TSNode{}, TSNode{}, loc(kid.node)};
      S kind = kid.sym;
      TSNode inner = kid.node;
      if (kind == S::typed_parameter || kind == S::typed_default_parameter || kind == S::default_parameter) {
        if (is_lambda && kind != S::default_parameter) fail(kid.node, "invalid syntax");
        Kids pk = collect(kid.node);
        int type = find_field(pk, syms_.f_type);
        int value = find_field(pk, syms_.f_value);
        int name = find_field(pk, syms_.f_name);
        if (type >= 0) p.annotation = at(pk, static_cast<std::uint32_t>(type)).node;
        if (value >= 0) p.value = at(pk, static_cast<std::uint32_t>(value)).node;
        inner = name >= 0 ? at(pk, static_cast<std::uint32_t>(name)).node : nth_named(pk, 0).node;
        kind = sym(inner);
        if (kind == S::tuple_pattern) fail(inner, "invalid syntax");
        p.where = loc(kid.node);
        if (!ts_node_is_null(p.value)) {
          // arg spans the name and its annotation, not the default.
          TSNode end = ts_node_is_null(p.annotation) ? inner : p.annotation;
          p.where = span(inner, end);
        }
      }
      switch (kind) {
        case S::identifier:
          p.name = inner;
          if (kid.sym == S::identifier) p.where = loc(inner);
          if (!seen_star) {
            positional.push_back(p);
            if (!ts_node_is_null(p.value)) {
              defaults.push_back(p.value);
              seen_default = true;
            } else if (seen_default) {
              fail(kid.node, "non-default argument follows default argument");
            }
          } else {
            kwonly.push_back(p);
          }
          break;
        case S::list_splat_pattern:
        case S::dictionary_splat_pattern: {
          TSNode name = nth_named(collect(inner), 0).node;
          if (sym(name) != S::identifier || !ts_node_is_null(p.value)) fail(inner, "invalid syntax");
          p.name = name;
          p.where = ts_node_is_null(p.annotation) ? loc(name) : span(name, p.annotation);
          if (kind == S::dictionary_splat_pattern) {
            kwarg = p;
          } else {
            if (seen_star) fail(inner, "* argument may appear only once");
            seen_star = true;
            vararg = p;
          }
          break;
        }
        case S::keyword_separator:
          if (seen_star) fail(inner, "* argument may appear only once");
          seen_star = bare_star = true;
          break;
        case S::positional_separator:
          if (seen_slash) fail(inner, "/ may appear only once");
          if (seen_star) fail(inner, "/ must be ahead of *");
          if (positional.empty()) fail(inner, "at least one argument must precede /");
          seen_slash = true;
          posonly = std::move(positional);
          positional.clear();
          break;
        default:
          fail(inner, "invalid syntax");
      }
    }
    if (bare_star && kwonly.empty()) fail(params, "named arguments must follow bare *");

    // Only *args may carry a starred annotation (*args: *Ts).
    auto arg_node = [&](const Param& p, std::uint8_t annotation_flags) {
      std::uint32_t a = add(Kind::arg, p.where);
      set_ident(a, Field::arg, identifier(p.name));
      if (!ts_node_is_null(p.annotation)) expr_field(a, Field::annotation, p.annotation, annotation_flags);
      return a;
    };
    auto fill = [&](Field f, const std::vector<Param>& list) {
      std::uint32_t first = t_.reserve_list(id, f, static_cast<std::uint32_t>(list.size()));
      for (std::size_t i = 0; i < list.size(); ++i) t_.refs[first + i] = arg_node(list[i], 0);
    };
    fill(Field::posonlyargs, posonly);
    fill(Field::args, positional);
    if (vararg) set(id, Field::vararg, arg_node(*vararg, kStar));
    fill(Field::kwonlyargs, kwonly);
    std::uint32_t kw_first = t_.reserve_list(id, Field::kw_defaults, static_cast<std::uint32_t>(kwonly.size()));
    for (std::size_t i = 0; i < kwonly.size(); ++i) {
      if (!ts_node_is_null(kwonly[i].value)) expr(kwonly[i].value, kw_first + static_cast<std::uint32_t>(i));
    }
    if (kwarg) set(id, Field::kwarg, arg_node(*kwarg, 0));
    std::uint32_t d_first = t_.reserve_list(id, Field::defaults, static_cast<std::uint32_t>(defaults.size()));
    for (std::size_t i = 0; i < defaults.size(); ++i) expr(defaults[i], d_first + static_cast<std::uint32_t>(i));
    return id;
  }

  // Positional arguments (starred ones included) into `args_field`, keywords and **mappings
  // into `keywords_field`, with CPython's ordering rules.
  void arguments_of_call(TSNode list, std::uint32_t node, Field args_field, Field keywords_field) {
    Kids k = collect(list);
    std::uint32_t positional = 0, keywords = 0;
    bool seen_keyword = false, seen_mapping = false;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      Kid kid = at(k, i);
      if (!kid.named) continue;
      if (kid.sym == S::keyword_argument) {
        seen_keyword = true;
        ++keywords;
      } else if (kid.sym == S::dictionary_splat) {
        seen_mapping = true;
        ++keywords;
      } else if (is_starred(kid)) {
        if (seen_mapping) fail(kid.node, "iterable argument unpacking follows keyword argument unpacking");
        ++positional;
      } else {
        if (seen_mapping) fail(kid.node, "positional argument follows keyword argument unpacking");
        if (seen_keyword) fail(kid.node, "positional argument follows keyword argument");
        ++positional;
      }
    }
    std::uint32_t args_first = t_.reserve_list(node, args_field, positional);
    std::uint32_t keywords_first = t_.reserve_list(node, keywords_field, keywords);
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      Kid kid = at(k, i);
      if (!kid.named) continue;
      if (kid.sym == S::keyword_argument || kid.sym == S::dictionary_splat) {
        std::uint32_t kw = add(Kind::keyword, loc(kid.node));
        t_.refs[keywords_first++] = kw;
        Kids kk = collect(kid.node);
        if (kid.sym == S::keyword_argument) {
          set_ident(kw, Field::arg, identifier(field(kk, syms_.f_name).node));
          expr_field(kw, Field::value, field(kk, syms_.f_value).node);
        } else {
          expr_field(kw, Field::value, nth_named(kk, 0).node);
        }
      } else {
        expr(kid.node, args_first++, is_starred(kid) ? kStar : kNamed);
      }
    }
  }

  // Nodes whose leftmost operand the grammar may have starred: `*a.b()`, `*a + b`.
  static bool is_chain(S s) {
    return s == S::call || s == S::attribute || s == S::subscript || s == S::binary_operator;
  }

  bool is_starred(const Kid& kid) {
    if (kid.sym == S::list_splat || kid.sym == S::list_splat_pattern) return true;
    return is_chain(kid.sym) &&
           t_.source[ts_node_start_byte(kid.node)] == '*' && !ts_node_is_null(leftmost_splat(kid.node));
  }

  // ---- expressions ----------------------------------------------------------------------

  // The Starred node of a star the grammar was not shown (`x = a, *[]`): `n` is the whole
  // unpacked operand, which Python reads at the level of `|`.
  std::uint32_t hidden_starred(TSNode n, std::size_t star, Kind ctx, std::uint8_t flags) {
    if (!(flags & kStar)) fail(n, "cannot use starred expression here");
    if (ctx == Kind::Del) fail(n, "cannot delete starred");
    switch (sym(n)) {
      case S::conditional_expression: case S::lambda: case S::not_operator: case S::boolean_operator:
      case S::comparison_operator: case S::named_expression: case S::yield:
        fail(n, "invalid syntax");
      default:
        break;
    }
    std::uint32_t id = add(Kind::Starred, loc(n));
    star_claimed_[star] = true;
    expr_field(id, Field::value, n, flags & kInFString, ctx);
    set(id, Field::ctx, singleton(ctx));
    return id;
  }

  static const char* target_description(S s) {
    switch (s) {
      case S::call: return "function call";
      case S::integer: case S::float_: case S::string: case S::concatenated_string:
      case S::true_: case S::false_: case S::none: case S::ellipsis: return "literal";
      case S::lambda: return "lambda";
      case S::comparison_operator: return "comparison";
      case S::conditional_expression: return "conditional expression";
      case S::named_expression: return "named expression";
      case S::await: return "await expression";
      case S::yield: return "yield expression";
      case S::dictionary: return "dict literal";
      case S::set: return "set display";
      case S::generator_expression: return "generator expression";
      case S::list_comprehension: return "list comprehension";
      case S::set_comprehension: return "set comprehension";
      case S::dictionary_comprehension: return "dict comprehension";
      default: return "expression";
    }
  }

  bool single_without_comma(Kids k) const {
    return count_named(k) == 1 && find_sym(k, S::t_comma) < 0;
  }

  std::uint32_t expression(TSNode n, Kind ctx, std::uint8_t flags) {
    if (sym(n) != S::expression_list && sym(n) != S::pattern_list) {
      if (auto star = unclaimed_star(n)) return hidden_starred(n, *star, ctx, flags);
    }
    // Transparent wrappers: parentheses and the grammar's type/target wrappers.
    while (true) {
      S s = sym(n);
      if (s == S::parenthesized_expression || ((s == S::tuple || s == S::tuple_pattern) && single_without_comma(collect(n)))) {
        Kid inner = nth_named(collect(n), 0);
        if (inner.sym == S::list_splat || inner.sym == S::list_splat_pattern) {
          fail(inner.node, "cannot use starred expression here");
        }
        n = inner.node;
        flags = static_cast<std::uint8_t>((flags & kInFString) | kNamed);
        continue;
      }
      if (s == S::type || s == S::as_pattern_target) {
        n = nth_named(collect(n), 0).node;
        continue;
      }
      if ((s == S::list_splat || s == S::list_splat_pattern) && (flags & kHoisted)) {
        n = nth_named(collect(n), 0).node;
        flags = static_cast<std::uint8_t>(flags & ~kHoisted);
        continue;
      }
      break;
    }
    S s = sym(n);
    if (is_chain(s) && !(flags & kHoisted) &&
        t_.source[ts_node_start_byte(n)] == '*' && !ts_node_is_null(leftmost_splat(n))) {
      // `*a.b()` comes out of the grammar as a call on a starred name (and `*a + b` as a sum
      // with a starred operand); Python reads it as the starred call (sum), so the Starred goes
      // on top and the chain below loses the star.
      if (!(flags & kStar)) fail(n, "cannot use starred expression here");
      if (ctx == Kind::Del) fail(n, "cannot delete starred");
      std::uint32_t id = add(Kind::Starred, loc(n));
      expr_field(id, Field::value, n, kHoisted, ctx);
      set(id, Field::ctx, singleton(ctx));
      return id;
    }
    if (ctx != Kind::Load) {
      switch (s) {
        case S::identifier: case S::attribute: case S::subscript: case S::tuple: case S::tuple_pattern:
        case S::pattern_list: case S::expression_list: case S::list: case S::list_pattern:
          break;
        case S::list_splat: case S::list_splat_pattern:
          if (ctx == Kind::Del) fail(n, "cannot delete starred");
          break;
        default:
          fail(n, std::string(ctx == Kind::Store ? "cannot assign to " : "cannot delete ") + target_description(s));
      }
    }
    switch (s) {
      case S::identifier: {
        std::uint32_t id = add(Kind::Name, loc(n));
        set_ident(id, Field::id, identifier(n));
        set(id, Field::ctx, singleton(ctx));
        return id;
      }
      case S::integer:
      case S::float_: {
        std::string digits;
        ConstantValue value;
        try {
          value = literals::parse_number(text(n), digits);
        } catch (const literals::LiteralError& e) {
          fail(n, e.what());
        }
        if (value.type == ConstantValue::Type::BigInt) value.text = t_.own(std::move(digits));
        return constant_node(value, loc(n));
      }
      case S::true_:
      case S::false_: {
        ConstantValue value;
        value.type = ConstantValue::Type::Bool;
        value.boolean = s == S::true_;
        return constant_node(value, loc(n));
      }
      case S::none: return constant_node(ConstantValue{}, loc(n));
      case S::ellipsis: {
        ConstantValue value;
        value.type = ConstantValue::Type::Ellipsis;
        return constant_node(value, loc(n));
      }
      case S::string:
      case S::concatenated_string: return string_expression(n);
      case S::attribute: {
        Kids k = collect(n);
        std::uint32_t id = add(Kind::Attribute, chain_loc(n, flags));
        expr_field(id, Field::value, field(k, syms_.f_object).node,
                   flags & kHoisted);
        set_ident(id, Field::attr, identifier(field(k, syms_.f_attribute).node));
        set(id, Field::ctx, singleton(ctx));
        return id;
      }
      case S::subscript: return subscript(n, ctx, flags);
      case S::call: {
        Kids k = collect(n);
        std::uint32_t id = add(Kind::Call, chain_loc(n, flags));
        expr_field(id, Field::func, field(k, syms_.f_function).node,
                   flags & kHoisted);
        Kid args = field(k, syms_.f_arguments);
        if (args.sym == S::generator_expression) {
          std::uint32_t first = t_.reserve_list(id, Field::args, 1);
          t_.reserve_list(id, Field::keywords, 0);
          expr(args.node, first);
        } else {
          arguments_of_call(args.node, id, Field::args, Field::keywords);
        }
        return id;
      }
      case S::list:
      case S::list_pattern: return sequence(n, Kind::List, ctx);
      case S::tuple:
      case S::tuple_pattern:
      case S::pattern_list:
      case S::expression_list: return sequence(n, Kind::Tuple, ctx);
      case S::set: return sequence(n, Kind::Set, ctx);
      case S::dictionary: return dictionary(n);
      case S::list_comprehension: return comprehension(n, Kind::ListComp);
      case S::set_comprehension: return comprehension(n, Kind::SetComp);
      case S::generator_expression: return comprehension(n, Kind::GeneratorExp);
      case S::dictionary_comprehension: return comprehension(n, Kind::DictComp);
      case S::list_splat:
      case S::list_splat_pattern: {
        if (!(flags & kStar)) fail(n, "cannot use starred expression here");
        std::uint32_t id = add(Kind::Starred, loc(n));
        expr_field(id, Field::value, nth_named(collect(n), 0).node, 0, ctx);
        set(id, Field::ctx, singleton(ctx));
        return id;
      }
      case S::binary_operator: {
        Kids k = collect(n);
        std::uint32_t id = add(Kind::BinOp, chain_loc(n, flags));
        expr_field(id, Field::left, field(k, syms_.f_left).node, flags & kHoisted);
        set(id, Field::op, singleton(binary_op_kind(field(k, syms_.f_operator).sym)));
        expr_field(id, Field::right, field(k, syms_.f_right).node);
        return id;
      }
      case S::unary_operator: {
        Kids k = collect(n);
        S op = field(k, syms_.f_operator).sym;
        std::uint32_t id = add(Kind::UnaryOp, loc(n));
        set(id, Field::op, singleton(op == S::t_minus ? Kind::USub : op == S::t_plus ? Kind::UAdd : Kind::Invert));
        expr_field(id, Field::operand, field(k, syms_.f_argument).node);
        return id;
      }
      case S::not_operator: {
        std::uint32_t id = add(Kind::UnaryOp, loc(n));
        set(id, Field::op, singleton(Kind::Not));
        expr_field(id, Field::operand, nth_named(collect(n), 0).node);
        return id;
      }
      case S::boolean_operator: return boolean_operator(n);
      case S::comparison_operator: return comparison(n);
      case S::conditional_expression: {
        Kids k = collect(n);
        std::uint32_t id = add(Kind::IfExp, loc(n));
        expr_field(id, Field::body, nth_named(k, 0).node);
        expr_field(id, Field::test, nth_named(k, 1).node);
        expr_field(id, Field::orelse, nth_named(k, 2).node);
        return id;
      }
      case S::named_expression: {
        if (!(flags & kNamed)) fail(n, "invalid syntax");
        Kids k = collect(n);
        std::uint32_t id = add(Kind::NamedExpr, loc(n));
        expr_field(id, Field::target, field(k, syms_.f_name).node, 0, Kind::Store);
        expr_field(id, Field::value, field(k, syms_.f_value).node);
        return id;
      }
      case S::lambda: {
        Kids k = collect(n);
        std::uint32_t id = add(Kind::Lambda, loc(n));
        int params = find_field(k, syms_.f_parameters);
        TSNode body = field(k, syms_.f_body).node;
        set(id, Field::args, arguments(params >= 0 ? at(k, static_cast<std::uint32_t>(params)).node : TSNode{}, true));
        expr_field(id, Field::body, body);
        return id;
      }
      case S::await: return await_expression(n);
      case S::yield: {
        Kids k = collect(n);
        bool from = find_sym(k, S::t_from) >= 0;
        std::uint32_t id = add(from ? Kind::YieldFrom : Kind::Yield, loc(n));
        if (count_named(k) > 0) expr_field(id, Field::value, nth_named(k, 0).node, from ? 0 : kStar);
        return id;
      }
      case S::generic_type: {
        Kids k = collect(n);
        std::uint32_t id = add(Kind::Subscript, loc(n));
        expr_field(id, Field::value, nth_named(k, 0).node);
        Kid params = nth_named(k, 1);
        Kids pk = collect(params.node);
        if (single_without_comma(pk)) {
          expr_field(id, Field::slice, nth_named(pk, 0).node, kStar);
        } else {
          std::uint32_t tuple = add(Kind::Tuple, span(at(pk, 1).node, at(pk, pk.size() - 2).node));
          set(tuple, Field::ctx, singleton(Kind::Load));
          std::uint32_t first = t_.reserve_list(tuple, Field::elts, count_named(pk));
          std::uint32_t index = 0;
          for (std::uint32_t i = 0; i < pk.size(); ++i) {
            if (at(pk, i).named) expr(at(pk, i).node, first + index++, kStar);
          }
          set(id, Field::slice, tuple);
        }
        set(id, Field::ctx, singleton(Kind::Load));
        return id;
      }
      case S::union_type: {
        Kids k = collect(n);
        std::uint32_t id = add(Kind::BinOp, loc(n));
        expr_field(id, Field::left, nth_named(k, 0).node);
        set(id, Field::op, singleton(Kind::BitOr));
        expr_field(id, Field::right, nth_named(k, 1).node);
        return id;
      }
      case S::member_type: {
        Kids k = collect(n);
        std::uint32_t id = add(Kind::Attribute, loc(n));
        expr_field(id, Field::value, nth_named(k, 0).node);
        set_ident(id, Field::attr, identifier(nth_named(k, 1).node));
        set(id, Field::ctx, singleton(Kind::Load));
        return id;
      }
      case S::splat_type: {
        if (!(flags & kStar)) fail(n, "invalid syntax");
        Kids k = collect(n);
        if (find_sym(k, S::t_dstar) >= 0) fail(n, "invalid syntax");
        std::uint32_t id = add(Kind::Starred, loc(n));
        Kid name = nth_named(k, 0);
        std::uint32_t inner = add(Kind::Name, loc(name.node));
        set_ident(inner, Field::id, identifier(name.node));
        set(inner, Field::ctx, singleton(Kind::Load));
        set(id, Field::value, inner);
        set(id, Field::ctx, singleton(Kind::Load));
        return id;
      }
      default:
        fail(n, "invalid syntax");
    }
  }

  // The star at the bottom of a call/attribute/subscript/operator chain, or a null node.
  TSNode leftmost_splat(TSNode n) {
    while (true) {
      S s = sym(n);
      TSFieldId field = s == S::call ? syms_.f_function : s == S::attribute ? syms_.f_object
                        : s == S::subscript ? syms_.f_value : s == S::binary_operator ? syms_.f_left : 0;
      if (field == 0) return (s == S::list_splat || s == S::list_splat_pattern) ? n : TSNode{};
      Kids k = collect(n);
      int index = find_field(k, field);
      if (index < 0) return TSNode{};
      n = at(k, static_cast<std::uint32_t>(index)).node;
    }
  }

  // A chain node's location; under a hoisted star it starts after the star.
  Location chain_loc(TSNode n, std::uint8_t flags) {
    Location l = loc(n);
    if (flags & kHoisted) {
      TSPoint start = ts_node_start_point(nth_named(collect(leftmost_splat(n)), 0).node);
      l.lineno = static_cast<std::int32_t>(start.row) + 1;
      l.col_offset = static_cast<std::int32_t>(start.column);
    }
    return l;
  }

  std::uint32_t subscript(TSNode n, Kind ctx, std::uint8_t flags) {
    Kids k = collect(n);
    std::uint32_t id = add(Kind::Subscript, chain_loc(n, flags));
    expr_field(id, Field::value, field(k, syms_.f_value).node,
               flags & kHoisted);
    std::vector<Kid> items;
    int first_item = -1, last = -1;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      Kid kid = at(k, i);
      if (kid.field == syms_.f_subscript) {
        items.push_back(kid);
        if (first_item < 0) first_item = static_cast<int>(i);
      }
      if (first_item >= 0 && (kid.field == syms_.f_subscript || kid.sym == S::t_comma)) last = static_cast<int>(i);
    }
    bool comma = find_sym(k, S::t_comma) >= 0;
    bool starred = items.size() == 1 && (items[0].sym == S::list_splat || items[0].sym == S::list_splat_pattern ||
                                         unclaimed_star(items[0].node));
    if (items.size() == 1 && !comma && !starred) {
      slice_into(items[0], t_.ref_of(id, Field::slice));
    } else {
      std::uint32_t tuple = add(Kind::Tuple, span(at(k, static_cast<std::uint32_t>(first_item)).node,
                                                  at(k, static_cast<std::uint32_t>(last)).node));
      set(tuple, Field::ctx, singleton(Kind::Load));
      std::uint32_t first = t_.reserve_list(tuple, Field::elts, static_cast<std::uint32_t>(items.size()));
      for (std::size_t i = 0; i < items.size(); ++i) slice_into(items[i], first + static_cast<std::uint32_t>(i));
      set(id, Field::slice, tuple);
    }
    set(id, Field::ctx, singleton(ctx));
    return id;
  }

  void slice_into(const Kid& item, std::uint32_t dest) {
    if (item.sym != S::slice) {
      expr(item.node, dest, kNamed | kStar);
      return;
    }
    std::uint32_t id = add(Kind::Slice, loc(item.node));
    t_.refs[dest] = id;
    Kids k = collect(item.node);
    int part = 0;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      Kid kid = at(k, i);
      if (kid.sym == S::t_colon) {
        ++part;
      } else if (kid.named) {
        expr_field(id, part == 0 ? Field::lower : part == 1 ? Field::upper : Field::step, kid.node);
      }
    }
  }

  // List, Tuple or Set from a display (or target list) whose named kids are the elements.
  std::uint32_t sequence(TSNode n, Kind kind, Kind ctx) {
    Kids k = collect(n);
    std::uint32_t id = add(kind, loc(n));
    std::uint32_t first = t_.reserve_list(id, Field::elts, count_named(k));
    std::uint32_t index = 0;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      Kid kid = at(k, i);
      if (!kid.named) continue;
      if (kid.sym == S::yield) fail(kid.node, "invalid syntax");
      expr(kid.node, first + index++, kNamed | kStar, ctx);
    }
    if (kind != Kind::Set) set(id, Field::ctx, singleton(ctx));
    return id;
  }

  std::uint32_t dictionary(TSNode n) {
    Kids k = collect(n);
    std::uint32_t id = add(Kind::Dict, loc(n));
    std::uint32_t count = count_named(k);
    std::uint32_t keys = t_.reserve_list(id, Field::keys, count);
    std::uint32_t values = t_.reserve_list(id, Field::values, count);
    std::uint32_t index = 0;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      Kid kid = at(k, i);
      if (!kid.named) continue;
      Kids pk = collect(kid.node);
      if (kid.sym == S::pair) {
        expr(field(pk, syms_.f_key).node, keys + index);
        expr(field(pk, syms_.f_value).node, values + index);
      } else if (kid.sym == S::dictionary_splat) {
        expr(nth_named(pk, 0).node, values + index);
      } else {
        fail(kid.node, "invalid syntax");
      }
      ++index;
    }
    return id;
  }

  std::uint32_t comprehension(TSNode n, Kind kind) {
    Kids k = collect(n);
    std::uint32_t id = add(kind, loc(n));
    Kid body = field(k, syms_.f_body);
    if (kind == Kind::DictComp) {
      Kids pk = collect(body.node);
      expr_field(id, Field::key, field(pk, syms_.f_key).node);
      expr_field(id, Field::value, field(pk, syms_.f_value).node);
    } else {
      expr_field(id, Field::elt, body.node, kNamed);
    }
    std::vector<std::pair<TSNode, std::uint32_t>> clauses;  // for_in_clause, number of ifs
    std::vector<TSNode> conditions;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      Kid kid = at(k, i);
      if (kid.sym == S::for_in_clause) clauses.emplace_back(kid.node, 0);
      if (kid.sym == S::if_clause && !clauses.empty()) {
        ++clauses.back().second;
        conditions.push_back(kid.node);
      }
    }
    std::uint32_t first = t_.reserve_list(id, Field::generators, static_cast<std::uint32_t>(clauses.size()));
    std::size_t condition = 0;
    for (std::size_t c = 0; c < clauses.size(); ++c) {
      std::uint32_t comp = add(Kind::comprehension, Location{});
      t_.refs[first + c] = comp;
      Kids ck = collect(clauses[c].first);
      std::vector<TSNode> iters;
      for (std::uint32_t i = 0; i < ck.size(); ++i) {
        if (at(ck, i).field == syms_.f_right) iters.push_back(at(ck, i).node);
      }
      if (iters.size() != 1 || at(ck, ck.size() - 1).sym == S::t_comma) fail(clauses[c].first, "invalid syntax");
      expr_field(comp, Field::target, field(ck, syms_.f_left).node, kStar, Kind::Store);
      expr_field(comp, Field::iter, iters[0]);
      set_int(comp, Field::is_async, find_sym(ck, S::t_async) >= 0 ? 1 : 0);
      std::uint32_t ifs = t_.reserve_list(comp, Field::ifs, clauses[c].second);
      for (std::uint32_t i = 0; i < clauses[c].second; ++i, ++condition) {
        expr(nth_named(collect(conditions[condition]), 0).node, ifs + i);
      }
    }
    return id;
  }

  std::uint32_t boolean_operator(TSNode n) {
    // Left-nested chains of the same operator become one BoolOp, as in CPython.
    Kids k = collect(n);
    S op = field(k, syms_.f_operator).sym;
    std::vector<TSNode> values;
    TSNode current = n;
    while (true) {
      Kids ck = collect(current);
      Kid left = field(ck, syms_.f_left);
      values.push_back(field(ck, syms_.f_right).node);
      bool same = left.sym == S::boolean_operator &&
                  [&] {
                    Kids lk = collect(left.node);
                    return field(lk, syms_.f_operator).sym == op;
                  }();
      if (!same) {
        values.push_back(left.node);
        break;
      }
      current = left.node;
    }
    std::reverse(values.begin(), values.end());
    std::uint32_t id = add(Kind::BoolOp, loc(n));
    set(id, Field::op, singleton(op == S::t_and ? Kind::And : Kind::Or));
    std::uint32_t first = t_.reserve_list(id, Field::values, static_cast<std::uint32_t>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) expr(values[i], first + static_cast<std::uint32_t>(i));
    return id;
  }

  std::uint32_t comparison(TSNode n) {
    Kids k = collect(n);
    std::vector<TSNode> operands;
    std::vector<Kind> ops;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      Kid kid = at(k, i);
      if (kid.named) {
        operands.push_back(kid.node);
      } else if (kid.sym == S::t_ne_legacy) {
        fail(kid.node, "invalid syntax");
      } else {
        Kind op = compare_op_kind(kid.sym);
        if (op == Kind::Module) fail(kid.node, "invalid syntax");
        ops.push_back(op);
      }
    }
    std::uint32_t id = add(Kind::Compare, loc(n));
    expr_field(id, Field::left, operands[0]);
    std::uint32_t op_first = t_.reserve_list(id, Field::ops, static_cast<std::uint32_t>(ops.size()));
    for (std::size_t i = 0; i < ops.size(); ++i) t_.refs[op_first + i] = singleton(ops[i]);
    std::uint32_t first = t_.reserve_list(id, Field::comparators, static_cast<std::uint32_t>(operands.size() - 1));
    for (std::size_t i = 1; i < operands.size(); ++i) expr(operands[i], first + static_cast<std::uint32_t>(i - 1));
    return id;
  }

  // `await x ** y` is (await x) ** y in Python; the grammar binds it the other way.
  std::uint32_t await_expression(TSNode n) {
    Kid operand = nth_named(collect(n), 0);
    if (operand.sym == S::unary_operator) fail(operand.node, "invalid syntax");
    if (operand.sym == S::binary_operator) {
      Kids k = collect(operand.node);
      Kid op = field(k, syms_.f_operator);
      if (op.sym == S::t_dstar) {
        TSNode left = field(k, syms_.f_left).node;
        TSNode right = field(k, syms_.f_right).node;
        std::uint32_t power = add(Kind::BinOp, loc(n));
        std::uint32_t awaited = add(Kind::Await, span(n, left));
        set(power, Field::left, awaited);
        set(power, Field::op, singleton(Kind::Pow));
        expr_field(power, Field::right, right);
        expr_field(awaited, Field::value, left);
        return power;
      }
    }
    std::uint32_t id = add(Kind::Await, loc(n));
    expr_field(id, Field::value, operand.node);
    return id;
  }

  // ---- strings --------------------------------------------------------------------------

  struct StringPart {
    TSNode node{};
    literals::StringPrefix prefix;
    std::uint32_t body_begin, body_end;  // byte offsets into the source
  };

  StringPart string_part(TSNode n) {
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
  void decode(std::string_view body, bool raw, bool bytes, std::string& out, TSNode at_node) {
    try {
      literals::decode_string_body(body, raw, bytes, out);
    } catch (const literals::LiteralError& e) {
      throw SyntaxError(e.what(), static_cast<int>(ts_node_end_point(at_node).row) + 1);
    }
  }

  std::uint32_t string_expression(TSNode n) {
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

  static void append_literal(std::vector<FPiece>& pieces, std::string_view text) {
    if (text.empty()) return;
    if (!pieces.empty() && pieces.back().literal) {
      pieces.back().text += text;
    } else {
      pieces.push_back(FPiece{true, std::string(text), TSNode{}});
    }
  }

  // A literal stretch of an f-string: doubled braces stand for one, escapes as usual.
  void fstring_literal(std::string_view stretch, const StringPart& p, std::vector<FPiece>& pieces) {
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
  void field_piece(TSNode replacement, std::vector<FPiece>& pieces) {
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
  void fill_joined(std::uint32_t joined, const std::vector<FPiece>& pieces, const Location& whole,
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

  std::uint32_t formatted_value(TSNode replacement, const Location& whole, const Location& parts_loc, int depth) {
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
  StringPart enclosing_part(TSNode inner) {
    TSNode token = inner;
    while (!ts_node_is_null(token) && sym(token) != S::string) token = ts_node_parent(token);
    StringPart part{token, literals::StringPrefix{}, 0, 0};
    std::string_view raw = text(token);
    part.prefix = literals::parse_prefix(raw.substr(0, raw.find_first_of("'\""))).value_or(literals::StringPrefix{});
    return part;
  }

  std::uint32_t format_spec(TSNode format_node, const Location& whole, int depth) {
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

  // ---- patterns -------------------------------------------------------------------------

  std::uint32_t pattern(TSNode n) {
    while (true) {
      S s = sym(n);
      if (s == S::case_pattern) {
        Kids k = collect(n);
        if (count_named(k) == 1 && k.size() == 1 && is_composite_pattern(at(k, 0).sym)) {
          n = at(k, 0).node;
          continue;
        }
        return simple_pattern(k, 0, k.size(), n);
      }
      if (s == S::tuple_pattern && single_without_comma(collect(n))) {
        n = nth_named(collect(n), 0).node;
        continue;
      }
      break;
    }
    Kids k = collect(n);
    switch (sym(n)) {
      case S::as_pattern: {
        std::uint32_t id = add(Kind::MatchAs, loc(n));
        Kid inner = nth_named(k, 0);
        Kid name = nth_named(k, 1);
        if (text(name.node) == "_") fail(name.node, "cannot use '_' as a target");
        push(Mode::Pattern, inner.node, t_.ref_of(id, Field::pattern), Kind::Load, 0);
        set_ident(id, Field::name, identifier(name.node));
        return id;
      }
      case S::union_pattern: {
        std::uint32_t id = add(Kind::MatchOr, loc(n));
        std::vector<std::pair<std::uint32_t, std::uint32_t>> groups;
        std::uint32_t begin = 0;
        for (std::uint32_t i = 0; i <= k.size(); ++i) {
          if (i == k.size() || at(k, i).sym == S::t_pipe) {
            groups.emplace_back(begin, i);
            begin = i + 1;
          }
        }
        std::uint32_t first = t_.reserve_list(id, Field::patterns, static_cast<std::uint32_t>(groups.size()));
        for (std::size_t g = 0; g < groups.size(); ++g) {
          std::uint32_t b = groups[g].first, e = groups[g].second;
          if (e - b == 1 && is_composite_pattern(at(k, b).sym)) {
            push(Mode::Pattern, at(k, b).node, first + static_cast<std::uint32_t>(g), Kind::Load, 0);
          } else {
            t_.refs[first + g] = simple_pattern(k, b, e, n);
          }
        }
        return id;
      }
      case S::list_pattern:
      case S::tuple_pattern: {
        std::uint32_t id = add(Kind::MatchSequence, loc(n));
        std::uint32_t first = t_.reserve_list(id, Field::patterns, count_named(k));
        std::uint32_t index = 0;
        for (std::uint32_t i = 0; i < k.size(); ++i) {
          if (at(k, i).named) push(Mode::Pattern, at(k, i).node, first + index++, Kind::Load, 0);
        }
        return id;
      }
      case S::splat_pattern: {
        if (find_sym(k, S::t_dstar) >= 0) fail(n, "invalid syntax");
        std::uint32_t id = add(Kind::MatchStar, loc(n));
        if (count_named(k) == 1) set_ident(id, Field::name, identifier(nth_named(k, 0).node));
        return id;
      }
      case S::dict_pattern: return mapping_pattern(n);
      case S::class_pattern: return class_pattern(n);
      default:
        fail(n, "invalid syntax");
    }
  }

  static bool is_composite_pattern(S s) {
    switch (s) {
      case S::as_pattern: case S::union_pattern: case S::list_pattern: case S::tuple_pattern:
      case S::dict_pattern: case S::class_pattern: case S::splat_pattern: case S::case_pattern:
      case S::keyword_pattern:
        return true;
      default:
        return false;
    }
  }

  // A literal, value, capture or wildcard pattern from kids [b, e).
  std::uint32_t simple_pattern(Kids k, std::uint32_t b, std::uint32_t e, TSNode owner) {
    if (e == b) fail(owner, "invalid syntax");
    Kid head = at(k, b);
    Location where = span(head.node, at(k, e - 1).node);
    if (e - b == 1 && head.sym == S::t_underscore) {
      return add(Kind::MatchAs, where);
    }
    if (is_composite_pattern(head.sym)) fail(head.node, "invalid syntax");
    if (e - b == 1 && head.sym == S::dotted_name) {
      Kids parts = collect(head.node);
      if (parts.size() == 1) {
        std::uint32_t id = add(Kind::MatchAs, where);
        set_ident(id, Field::name, identifier(at(parts, 0).node));
        return id;
      }
    }
    if (e - b == 1 && (head.sym == S::true_ || head.sym == S::false_ || head.sym == S::none)) {
      std::uint32_t id = add(Kind::MatchSingleton, where);
      ConstantValue value;
      if (head.sym != S::none) {
        value.type = ConstantValue::Type::Bool;
        value.boolean = head.sym == S::true_;
      }
      t_.slot(id, Field::value).a = add_constant(value);
      return id;
    }
    std::uint32_t id = add(Kind::MatchValue, where);
    set(id, Field::value, value_expression(k, b, e, owner));
    return id;
  }

  // The expression of a literal or value pattern (also a mapping key): numbers with an
  // optional minus, complex literals, strings, None/True/False and dotted names.
  std::uint32_t value_expression(Kids k, std::uint32_t b, std::uint32_t e, TSNode owner) {
    Kid head = at(k, b);
    Location where = span(head.node, at(k, e - 1).node);
    if (e - b == 2 && head.sym == S::t_minus && (at(k, b + 1).sym == S::integer || at(k, b + 1).sym == S::float_)) {
      std::uint32_t id = add(Kind::UnaryOp, where);
      set(id, Field::op, singleton(Kind::USub));
      set(id, Field::operand, number_constant(at(k, b + 1).node));
      return id;
    }
    if (e - b != 1) fail(owner, "invalid syntax");
    switch (head.sym) {
      case S::integer: case S::float_: return number_constant(head.node);
      case S::true_: case S::false_: case S::none: {
        ConstantValue value;
        if (head.sym != S::none) {
          value.type = ConstantValue::Type::Bool;
          value.boolean = head.sym == S::true_;
        }
        return constant_node(value, where);
      }
      case S::string: case S::concatenated_string: return string_expression(head.node);
      case S::complex_pattern: return complex_literal(head.node);
      case S::dotted_name: {
        Kids parts = collect(head.node);
        if (parts.size() == 1) fail(head.node, "mapping pattern keys may only match literals and attribute lookups");
        return dotted_load(parts);
      }
      default:
        fail(head.node, "invalid syntax");
    }
  }

  // A dotted name in a pattern (`a.b.c`) read as the Name and Attribute chain that loads it.
  std::uint32_t dotted_load(const Kids& parts) {
    std::uint32_t current = 0;
    bool named = false;
    TSNode first = at(parts, 0).node;
    for (std::uint32_t i = 0; i < parts.size(); ++i) {
      Kid part = at(parts, i);
      if (part.sym != S::identifier) continue;
      if (!named) {
        named = true;
        current = add(Kind::Name, loc(part.node));
        set_ident(current, Field::id, identifier(part.node));
      } else {
        std::uint32_t attr = add(Kind::Attribute, span(first, part.node));
        set(attr, Field::value, current);
        set_ident(attr, Field::attr, identifier(part.node));
        current = attr;
      }
      set(current, Field::ctx, singleton(Kind::Load));
    }
    return current;
  }

  std::uint32_t number_constant(TSNode n) { return expression(n, Kind::Load, 0); }

  std::uint32_t complex_literal(TSNode n) {
    Kids k = collect(n);
    std::vector<Kid> numbers;
    bool negative = at(k, 0).sym == S::t_minus;
    S op = S::t_plus;
    for (std::uint32_t i = 0; i < k.size(); ++i) {
      Kid kid = at(k, i);
      if (kid.named) numbers.push_back(kid);
      if (!kid.named && i > 0 && (kid.sym == S::t_plus || kid.sym == S::t_minus)) op = kid.sym;
    }
    std::uint32_t left = number_constant(numbers[0].node);
    if (t_.constants[t_.slots[t_.nodes[left].first_slot].a].type == ConstantValue::Type::Complex) {
      fail(numbers[0].node, "real number required in complex literal");
    }
    if (negative) {
      std::uint32_t neg = add(Kind::UnaryOp, span(at(k, 0).node, numbers[0].node));
      set(neg, Field::op, singleton(Kind::USub));
      set(neg, Field::operand, left);
      left = neg;
    }
    std::uint32_t right = number_constant(numbers[1].node);
    if (t_.constants[t_.slots[t_.nodes[right].first_slot].a].type != ConstantValue::Type::Complex) {
      fail(numbers[1].node, "imaginary number required in complex literal");
    }
    std::uint32_t id = add(Kind::BinOp, loc(n));
    set(id, Field::left, left);
    set(id, Field::op, singleton(op == S::t_minus ? Kind::Sub : Kind::Add));
    set(id, Field::right, right);
    return id;
  }

  std::uint32_t mapping_pattern(TSNode n) {
    Kids k = collect(n);
    struct Entry {
      std::uint32_t key_begin, key_end;
      TSNode value{};
    };
    std::vector<Entry> entries;
    TSNode rest{};
    std::uint32_t key_begin = 1;  // after '{'
    for (std::uint32_t i = 1; i < k.size(); ++i) {
      Kid kid = at(k, i);
      if (kid.sym == S::t_colon) {
        Entry entry{key_begin, i, TSNode{}};
        if (i + 1 < k.size()) entry.value = at(k, i + 1).node;
        entries.push_back(entry);
        ++i;
        key_begin = i + 2;  // skip the value and the comma after it
      } else if (kid.sym == S::splat_pattern) {
        Kids sk = collect(kid.node);
        Kid name = nth_named(sk, 0);
        if (find_sym(sk, S::t_dstar) < 0 || name.sym != S::identifier) fail(kid.node, "invalid syntax");
        rest = name.node;
        key_begin = i + 2;
      }
    }
    std::uint32_t id = add(Kind::MatchMapping, loc(n));
    std::uint32_t keys = t_.reserve_list(id, Field::keys, static_cast<std::uint32_t>(entries.size()));
    std::uint32_t patterns = t_.reserve_list(id, Field::patterns, static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (ts_node_is_null(entries[i].value)) fail(n, "invalid syntax");
      t_.refs[keys + i] = value_expression(k, entries[i].key_begin, entries[i].key_end, n);
      push(Mode::Pattern, entries[i].value, patterns + static_cast<std::uint32_t>(i), Kind::Load, 0);
    }
    if (!ts_node_is_null(rest)) set_ident(id, Field::rest, identifier(rest));
    return id;
  }

  std::uint32_t class_pattern(TSNode n) {
    Kids k = collect(n);
    std::uint32_t id = add(Kind::MatchClass, loc(n));
    Kid cls = nth_named(k, 0);
    set(id, Field::cls, dotted_load(collect(cls.node)));
    std::vector<TSNode> positional;
    std::vector<TSNode> keyword_patterns;
    for (std::uint32_t i = 1; i < k.size(); ++i) {
      Kid kid = at(k, i);
      if (kid.sym != S::case_pattern) continue;
      Kids ck = collect(kid.node);
      Kid inner = nth_named(ck, 0);
      if (ck.size() == 1 && inner.sym == S::keyword_pattern) {
        keyword_patterns.push_back(inner.node);
      } else {
        if (!keyword_patterns.empty()) fail(kid.node, "positional patterns follow keyword patterns");
        positional.push_back(kid.node);
      }
    }
    std::uint32_t first = t_.reserve_list(id, Field::patterns, static_cast<std::uint32_t>(positional.size()));
    for (std::size_t i = 0; i < positional.size(); ++i) push(Mode::Pattern, positional[i], first + static_cast<std::uint32_t>(i), Kind::Load, 0);
    std::vector<std::string_view> names;
    std::uint32_t kw_first = t_.reserve_list(id, Field::kwd_patterns, static_cast<std::uint32_t>(keyword_patterns.size()));
    for (std::size_t i = 0; i < keyword_patterns.size(); ++i) {
      Kids kk = collect(keyword_patterns[i]);
      names.push_back(identifier(at(kk, 0).node));
      std::uint32_t b = 2;  // after name and '='
      if (kk.size() - b == 1 && is_composite_pattern(at(kk, b).sym)) {
        push(Mode::Pattern, at(kk, b).node, kw_first + static_cast<std::uint32_t>(i), Kind::Load, 0);
      } else {
        t_.refs[kw_first + i] = simple_pattern(kk, b, kk.size(), keyword_patterns[i]);
      }
    }
    set_idents(id, Field::kwd_attrs, names);
    return id;
  }

  // ---- whole-tree checks ----------------------------------------------------------------

  // Compound statements end where their last statement ends (trailing comments excluded).
  // Children are created after their parents, so one backwards pass sees every child first.
  void fix_compound_ends() {
    for (std::size_t i = t_.nodes.size(); i-- > 0;) {
      NodeRecord& record = t_.nodes[i];
      static constexpr Field kBody[] = {Field::body};
      static constexpr Field kElse[] = {Field::orelse, Field::body};
      static constexpr Field kTry[] = {Field::finalbody, Field::orelse, Field::handlers, Field::body};
      static constexpr Field kCases[] = {Field::cases};
      std::span<const Field> order;
      switch (record.kind) {
        case Kind::FunctionDef: case Kind::AsyncFunctionDef: case Kind::ClassDef:
        case Kind::With: case Kind::AsyncWith: case Kind::ExceptHandler:
          order = kBody;
          break;
        case Kind::For: case Kind::AsyncFor: case Kind::While: case Kind::If:
          order = kElse;
          break;
        case Kind::Try: case Kind::TryStar:
          order = kTry;
          break;
        case Kind::Match:
          order = kCases;
          break;
        default:
          continue;
      }
      for (Field f : order) {
        const Slot& s = t_.slot(static_cast<std::uint32_t>(i), f);
        if (s.b == 0) continue;
        std::uint32_t last = t_.refs[s.a + s.b - 1];
        if (record.kind == Kind::Match) {
          const Slot& body = t_.slot(last, Field::body);
          last = t_.refs[body.a + body.b - 1];
        }
        record.end_lineno = t_.nodes[last].end_lineno;
        record.end_col_offset = t_.nodes[last].end_col_offset;
        if (!is_compound(t_.nodes[last].kind)) extend_over_semicolon(record);
        break;
      }
    }
  }

  static bool is_compound(Kind kind) {
    switch (kind) {
      case Kind::FunctionDef: case Kind::AsyncFunctionDef: case Kind::ClassDef: case Kind::With:
      case Kind::AsyncWith: case Kind::ExceptHandler: case Kind::For: case Kind::AsyncFor:
      case Kind::While: case Kind::If: case Kind::Try: case Kind::TryStar: case Kind::Match:
        return true;
      default:
        return false;
    }
  }

  // Python's block ends with its last token, so a ";" after the last simple statement belongs to
  // every compound statement that ends there (`if x: a;`).
  void extend_over_semicolon(NodeRecord& record) const {
    const std::string& text = t_.source;
    std::size_t i = t_.line_starts[static_cast<std::size_t>(record.end_lineno) - 1] +
                    static_cast<std::size_t>(record.end_col_offset);
    int lineno = record.end_lineno;
    while (i < text.size()) {
      if (text[i] == ' ' || text[i] == '\t' || text[i] == '\f') {
        ++i;
      } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
        i += 2;
        ++lineno;
      } else {
        break;
      }
    }
    if (i >= text.size() || text[i] != ';') return;
    record.end_lineno = lineno;
    record.end_col_offset = static_cast<std::int32_t>(i + 1 - t_.line_starts[static_cast<std::size_t>(lineno) - 1]);
  }

  void check_indentation() {
    std::sort(block_indents_.begin(), block_indents_.end());
    const std::vector<int>& expected = scan_.indent_lines;
    std::size_t i = 0;
    while (i < expected.size() && i < block_indents_.size() && expected[i] == block_indents_[i]) ++i;
    if (i == expected.size() && i == block_indents_.size()) return;
    int unexpected = i < expected.size() ? expected[i] : INT32_MAX;
    int missing = i < block_indents_.size() ? block_indents_[i] : INT32_MAX;
    if (unexpected < missing) throw SyntaxError("unexpected indent", unexpected);
    throw SyntaxError("expected an indented block", missing);
  }

  // Every string token tree-sitter saw must be one the 3.11 tokenizer sees, and vice versa:
  // this rejects invalid prefixes (ur""), backquotes and quotes reused inside f-strings.
  void check_string_tokens() {
    std::sort(cst_strings_.begin(), cst_strings_.end());
    const auto& expected = scan_.strings;
    std::size_t i = 0;
    while (i < expected.size() && i < cst_strings_.size() && expected[i] == cst_strings_[i]) ++i;
    if (i == expected.size() && i == cst_strings_.size()) return;
    std::uint32_t offset = std::min(i < expected.size() ? expected[i].first : UINT32_MAX,
                                    i < cst_strings_.size() ? cst_strings_[i].first : UINT32_MAX);
    auto line = std::upper_bound(t_.line_starts.begin(), t_.line_starts.end(), offset) - t_.line_starts.begin();
    throw SyntaxError("invalid syntax", static_cast<int>(line));
  }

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

}  // namespace

int first_error_line(TSNode root, std::string_view source) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  TSNode found = root;
  while (true) {
    TSNode node = ts_tree_cursor_current_node(&cursor);
    if (ts_node_is_missing(node) || is_error_node(node)) {
      found = node;
      break;
    }
    if (ts_node_has_error(node) && ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool moved = false;
    while (!(moved = ts_tree_cursor_goto_next_sibling(&cursor))) {
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
  return error_node_line(found, source);
}

void build_tree(TreeData& out, TSNode root, const ScanResult& scan) {
  Builder builder(out, scan);
  builder.build(root);
}

}  // namespace ravik::python::detail
