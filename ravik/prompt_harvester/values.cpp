// From a matched model call to a template record: the prompt argument of each provider's call,
// and the template that the argument's syntax-tree value stands for.

#include "ravik/base/errors.h"
#include "ravik/base/text.h"
#include "ravik/prompt_harvester/prompt_harvester.h"

namespace ravik {
namespace {

using python::ConstantValue;
using python::Field;
using python::Kind;
using python::Node;

// Picks the prompt argument out of a matched call and converts its syntax-tree value into a
// template record. The three provider functions differ only in which keyword they read; each hands
// the value it picks to _extract_template_from_value, which branches on the node's kind. Literals
// and f-strings are read from the tree, whereas a variable is resolved by searching the source
// lines upward. Nullopt means no template, and search_near_line takes it as final.
bool is_text_constant(Node node, std::string_view text) {
  return node.is(Kind::Constant) && node.constant().type == ConstantValue::Type::Str && node.constant().text == text;
}

bool is_keyword(Node keyword, std::string_view name) {
  const auto arg = keyword.identifier(Field::arg);  // absent for a **mapping spread
  return arg && *arg == name;
}

// The value of the first entry of a map literal whose key is the text `key`; null when none.
Node entry_value(Node map_literal, std::string_view key) {
  const python::NodeList keys = map_literal.children(Field::keys);
  const python::NodeList values = map_literal.children(Field::values);
  for (std::size_t index = 0; index < keys.size(); ++index) {
    // A `**other` spread inside a map literal has a value but no key, so the key is tested for
    // null before it is read.
    if (keys[index] && is_text_constant(keys[index], key)) return values[index];
  }
  // The null node tests false, which is how the callers tell a missing key.
  return Node();
}

// What the text scan would say of a constant that is not text: Python's regular-expression
// functions refuse it with this type error.
std::string_view python_type_name(ConstantValue::Type type) {
  switch (type) {
    case ConstantValue::Type::None:
      return "NoneType";
    case ConstantValue::Type::Bool:
      return "bool";
    case ConstantValue::Type::Int:
    // Python has a single integer type, so both representations share its name.
    case ConstantValue::Type::BigInt:
      return "int";
    case ConstantValue::Type::Float:
      return "float";
    case ConstantValue::Type::Complex:
      return "complex";
    case ConstantValue::Type::Str:
      return "str";
    case ConstantValue::Type::Bytes:
      return "bytes";
    case ConstantValue::Type::Ellipsis:
      return "ellipsis";
  }
  return "object";
}

Json method(std::string_view extraction_method) { return Json{{"extraction_method", extraction_method}}; }

}  // namespace

std::optional<Json> PromptHarvester::_extract_from_requests_post(Node node, const Lines& lines) {
  for (const Node keyword : node.children(Field::keywords)) {
    if (!is_keyword(keyword, "json")) continue;
    const Node payload = keyword.child(Field::value);
    // Only a map written in the call itself is read; `json=payload` with a variable is passed
    // over.
    if (!payload.is(Kind::Dict)) continue;
    if (const Node prompt = entry_value(payload, "prompt")) return _extract_template_from_value(prompt, lines);
  }
  return std::nullopt;
}

std::optional<Json> PromptHarvester::_extract_from_openai_call(Node node, const Lines& lines) {
  for (const Node keyword : node.children(Field::keywords)) {
    if (!is_keyword(keyword, "messages")) continue;
    const Node messages = keyword.child(Field::value);
    if (!messages.is(Kind::List)) continue;
    for (const Node message : messages.children(Field::elts)) {
      if (!message.is(Kind::Dict)) continue;
      // With a system message "A" followed by a user message "B", the template is "A". A message
      // without "content" is skipped, but the first "content" found settles the result even when
      // its value yields nullopt.
      if (const Node content = entry_value(message, "content")) return _extract_template_from_value(content, lines);
    }
  }
  return std::nullopt;
}

std::optional<Json> PromptHarvester::_extract_from_anthropic_call(Node node, const Lines& lines) {
  for (const Node keyword : node.children(Field::keywords)) {
    // The value may be of any kind here; sorting out the kinds is left to the shared step.
    if (is_keyword(keyword, "prompt")) return _extract_template_from_value(keyword.child(Field::value), lines);
  }
  return std::nullopt;
}

std::optional<Json> PromptHarvester::_extract_template_from_value(Node value_node, const Lines& lines) {
  if (value_node.is(Kind::Constant)) {
    const ConstantValue& constant = value_node.constant();
    if (constant.type != ConstantValue::Type::Str) return std::nullopt;
    // The record's text is trimmed, while parameters are scanned in the full text: "  Hi {name} "
    // gives "Hi {name}" and the parameter name. An empty constant still yields a record, unlike an
    // empty variable below.
    return template_record(text::strip(constant.text), _find_parameters_in_template(constant.text),
                           method("direct_constant"));
  }
  if (value_node.is(Kind::JoinedStr)) {
    auto [template_text, parameters] = _extract_from_fstring(value_node);
    return template_record(std::move(template_text), std::move(parameters), method("f_string"));
  }
  if (value_node.is(Kind::Name)) {
    const std::string variable(*value_node.identifier(Field::id));
    const auto found = _find_variable_definition(variable, lines, value_node.lineno());
    if (!found || found->empty()) return std::nullopt;
    return template_record(text::strip(*found), _find_parameters_in_template(*found),
                           Json{{"extraction_method", "variable_reference"}, {"variable_name", variable}});
  }
  // For `"Hi %s" % user` the template is the left operand; the right one is not looked at.
  if (value_node.is(Kind::BinOp) && value_node.child(Field::op).is(Kind::Mod)) {
    const Node left = value_node.child(Field::left);
    if (!left.is(Kind::Constant)) return std::nullopt;
    const ConstantValue& constant = left.constant();
    if (constant.type != ConstantValue::Type::Str) {
      // `10 % n` ends here with "got 'int'". extract_template_from_atom catches the error and logs
      // it.
      throw WrongTypeError("expected string or bytes-like object, got '" +
                           std::string(python_type_name(constant.type)) + "'");
    }
    return template_record(text::strip(constant.text), _find_parameters_in_template(constant.text),
                           method("string_formatting"));
  }
  return std::nullopt;
}

std::pair<std::string, Json> PromptHarvester::_extract_from_fstring(Node node) {
  std::string template_text;
  Json parameters = Json::object();
  // f"Hi {name}, {a + b}" becomes "Hi {name}, {expression}" with the parameters name and
  // expression. Parameters come from the interpolations alone, so braces in the literal parts add
  // none.
  for (const Node part : node.children(Field::values)) {
    if (!part.is(Kind::FormattedValue)) {
      if (part.is(Kind::Constant) && part.constant().type == ConstantValue::Type::Str) {
        template_text += part.constant().text;
      }
      continue;
    }
    const Node expression = part.child(Field::value);
    if (expression.is(Kind::Name)) {
      const std::string name(*expression.identifier(Field::id));
      // Only the name is kept: `{price:.2f}` turns into {price}, without its format.
      template_text += "{" + name + "}";
      parameters[name] = Json{{"description", "Variable '" + name + "' interpolated in template"}};
    } else {
      template_text += "{expression}";
      // Several complex expressions share this one entry, though the text holds a field for each.
      parameters["expression"] = Json{{"description", "Complex expression in f-string"}};
    }
  }
  return {std::move(template_text), std::move(parameters)};
}

}  // namespace ravik
