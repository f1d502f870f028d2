/*
 * Translates the names used by the tree-sitter Python grammar into numbers the tree builder can
 * compare. The first call of symbols() walks the grammar's symbol ids once, gives each a value of
 * S by its name, and resolves the field names to field ids. Later lookups go by id and compare no
 * strings, in one constant table that callers share. binary_op_kind works a step later: it takes
 * an S from such a lookup and gives the operator's Kind in the ast-shaped tree.
 */
#include <tree_sitter/api.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ravik/python/syntax_tree.h"
#include "ravik/python/tree_builder/builder.h"

// The generated grammar exports a C function; with C++ name mangling the linker would not find it.
extern "C" const TSLanguage* tree_sitter_python();

namespace ravik::python::detail::tree_builder {

// The table is a function-local static, so C++ runs the lambda once, on the first call, and makes
// threads that arrive meanwhile wait. The returned reference stays valid until the program's
// statics are destroyed.
const SymbolTable& symbols() {
  static const SymbolTable table = [] {
    const TSLanguage* language = tree_sitter_python();
    // Keys must match the grammar's node names to the letter: a misspelt key is simply never
    // found, and its node stays S::Other without an error. The map is needed only while the table
    // is being filled.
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
        {"except_clause", S::except_clause},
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
    // Tokens have their own map because a keyword can be spelled like a node: `lambda` names both
    // the whole expression and the word that begins it. Here the bare word has no entry and
    // becomes S::Other, as does ")". "<>" and "!=" get different values, so the two spellings can
    // still be told apart.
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
    // A symbol that neither map knows stays S::Other, so every id from 0 to count - 1 has a
    // defined entry. The id of ERROR nodes, 65535, lies outside that range.
    t.by_symbol.assign(count, S::Other);
    // Goes from id to name because a grammar may give several ids the same name, for instance
    // through aliases. Each of them gets its S this way, where a search by name would return a
    // single id.
    for (std::uint32_t i = 0; i < count; ++i) {
      auto symbol = static_cast<TSSymbol>(i);
      std::string_view name = ts_language_symbol_name(language, symbol);
      // The name alone cannot choose the map, but the symbol's type can: it is regular for visible
      // named nodes. Keywords, punctuation and hidden rules are not regular and are looked up
      // among the tokens.
      bool is_named = ts_language_symbol_type(language, symbol) == TSSymbolTypeRegular;
      const auto& map = is_named ? named : tokens;
      auto it = map.find(name);
      if (it != map.end()) t.by_symbol[i] = it->second;
    }
    // tree-sitter wants the length without the terminating zero and returns 0 for a name the
    // grammar lacks. Real field ids start at 1, so a field renamed in the grammar raises no error
    // here; its id just matches no child.
    auto field = [&](const char* name) {
      return ts_language_field_id_for_name(language, name, static_cast<std::uint32_t>(std::char_traits<char>::length(name)));
    };
    // A field id belongs to the name, not to one node type: f_left is the same number on an
    // assignment and on a type alias. Field ids and symbol ids are separate numberings, so
    // f_type_conversion must not be compared with the symbol behind S::type_conversion.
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

// Judges by the token alone, so the caller must know that it stands in a binary operation or an
// augmented assignment: the minus of `-x` would give Sub too. `a + b` and `a += b` both give Add.
// Comparisons, `and` and `or` are not covered and reach the default.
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
    // Module is the kind of the tree's root, so it cannot be mistaken for an operator. Nothing is
    // thrown, which leaves the test for it to the caller.
    default: return Kind::Module;  // not an operator
  }
}

}  // namespace ravik::python::detail::tree_builder
