#include "ravik/llm/yaml_document.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ravik/base/text.h"
#include "ravik/llm/yaml_events.h"
#include "ravik/llm/yaml_scalars.h"

namespace ravik::llm::yaml {
namespace {

// Deeper documents are refused, so that no later recursive copy or walk of the value can run
// out of stack.
constexpr std::size_t kMaxDepth = 1000;
// An anchor keeps a copy of its node for the aliases that repeat it, and each alias places one.
// A few lines can name a node that doubles at every level, so the values and text bytes that
// anchors and aliases copy in one document are limited.
constexpr std::size_t kCopyBudget = 1'000'000;

constexpr std::string_view kNonSpecificTag = "!";

// A finished node: its value, the text of a scalar (what it means as a map key), its height and
// its size in values and text bytes.
struct Node {
  Json value;
  std::optional<std::string> written;
  std::size_t height = 1;
  std::size_t size = 1;
};

struct Frame {
  Json value;                        // an object or an array being filled
  std::optional<std::string> key;    // a map's key awaiting its value
  std::string anchor;
  std::size_t height = 1;
  std::size_t size = 1;
  // A map's members by key: an ordered_json map finds a key by walking its members, which
  // would make a long map quadratic.
  std::unordered_map<std::string, std::size_t> places;

  // A later duplicate replaces the value and keeps the first place.
  void set_member(std::string key, Json member) {
    auto& members = static_cast<Json::object_t::Container&>(value.get_ref<Json::object_t&>());
    const auto [place, added] = places.try_emplace(key, members.size());
    if (added) {
      members.emplace_back(std::move(key), std::move(member));
    } else {
      members[place->second].second = std::move(member);
    }
  }
};

[[noreturn]] void refuse_tag() { throw YamlError("could not determine a constructor for a tag"); }

void require_collection_tag(const std::string& tag, std::string_view type) {
  if (tag.empty() || tag == kNonSpecificTag) return;
  if (standard_type(tag) != type) refuse_tag();
}

class DocumentBuilder {
 public:
  explicit DocumentBuilder(Scalars scalars) : scalars_(scalars) {}

  void add(const Event& event) {
    switch (event.kind) {
      case Event::Kind::DocumentStart:
        if (documents_++ > 0) throw YamlError("expected a single document in the stream");
        break;
      case Event::Kind::Scalar: add_scalar(event); break;
      case Event::Kind::SequenceStart:
        require_collection_tag(event.tag, "seq");
        open(Json::array(), event.anchor);
        break;
      case Event::Kind::MappingStart:
        require_collection_tag(event.tag, "map");
        open(Json::object(), event.anchor);
        break;
      case Event::Kind::CollectionEnd: close(); break;
      case Event::Kind::Alias: add_alias(event.anchor); break;
      case Event::Kind::StreamEnd: break;
    }
  }

  Json take() { return std::move(root_); }

 private:
  Json scalar_value(const Event& event) const {
    if (event.tag.empty()) {
      if (!event.plain) return Json(event.text);
      if (is_null_word(event.text)) return Json(nullptr);
      return scalars_ == Scalars::Typed ? resolve_plain(event.text) : Json(event.text);
    }
    if (event.tag == kNonSpecificTag) return Json(event.text);
    const auto type = standard_type(event.tag);
    if (!type) refuse_tag();
    Json value = resolve_tagged(event.text, *type);
    if (scalars_ == Scalars::Text && !value.is_null()) return Json(event.text);
    return value;
  }

  void add_scalar(const Event& event) {
    Json value = scalar_value(event);
    const std::size_t size = 1 + event.text.size();
    place(Node{std::move(value), event.text, 1, size}, event.anchor);
  }

  void open(Json collection, const std::string& anchor) {
    if (awaiting_key()) throw YamlError("a map key must be a scalar");
    if (stack_.size() >= kMaxDepth) throw depth_error();
    Frame& frame = stack_.emplace_back();
    frame.value = std::move(collection);
    frame.anchor = anchor;
  }

  void close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.key) throw YamlError("a map key has no value");
    place(Node{std::move(frame.value), std::nullopt, frame.height, frame.size}, frame.anchor);
  }

  void add_alias(const std::string& name) {
    const auto found = anchors_.find(name);
    if (found == anchors_.end()) throw YamlError("found undefined alias");
    const Node& node = found->second;
    if (stack_.size() + node.height > kMaxDepth) throw depth_error();
    spend_copy(node.size);
    place(Node(node), "");
  }

  void spend_copy(std::size_t size) {
    copied_ += size;
    if (copied_ > kCopyBudget) throw YamlError("anchors and aliases copy more than a document may hold");
  }

  // Puts a finished node into the collection being filled, or makes it the document.
  void place(Node node, const std::string& anchor) {
    if (!anchor.empty()) {
      spend_copy(node.size);
      anchors_[anchor] = node;
    }
    if (stack_.empty()) {
      root_ = std::move(node.value);
      return;
    }
    Frame& parent = stack_.back();
    parent.height = std::max(parent.height, node.height + 1);
    parent.size += node.size;
    if (parent.value.is_array()) {
      parent.value.push_back(std::move(node.value));
    } else if (!parent.key) {
      if (!node.written || node.value.is_null()) throw YamlError("a map key must be a scalar");
      parent.key = std::move(*node.written);
    } else {
      parent.set_member(std::move(*parent.key), std::move(node.value));
      parent.key.reset();
    }
  }

  bool awaiting_key() const { return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().key; }

  static YamlError depth_error() {
    return YamlError("the document nests deeper than " + std::to_string(kMaxDepth) + " levels");
  }

  Scalars scalars_;
  int documents_ = 0;
  std::vector<Frame> stack_;
  std::map<std::string, Node, std::less<>> anchors_;
  std::size_t copied_ = 0;
  Json root_;
};

// The characters a YAML text may hold.
bool is_printable(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
         (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
}

// The parser is handed only what YAML admits: some other characters (a NUL in the header of a
// block scalar) make it return bytes from beyond the text.
void require_printable(std::string_view text) {
  int line = 1;
  int column = 1;
  std::size_t position = 0;
  while (position < text.size()) {
    const auto c = text::decode_next(text, position);
    if (!c) throw YamlError("the text is not valid UTF-8" + position_text(line, column));
    if (!is_printable(*c)) throw YamlError("special characters are not allowed" + position_text(line, column));
    if (*c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
}

// Double quotes hold any text when the characters YAML would fold or refuse are escaped.
bool needs_escape(char32_t c) {
  return !is_printable(c) || c < 0x20 || c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0xFEFF;
}

void write_double_quoted(std::string& out, const std::string& value) {
  text::require_utf8(value);
  out += '"';
  for (const char32_t c : text::to_u32(value)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (needs_escape(c)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += text::from_code_point(c);
    }
  }
  out += '"';
}

void write_map(std::string& out, const Json& map, std::size_t indent) {
  for (const auto& [name, inner] : map.items()) {
    out.append(indent, ' ');
    write_double_quoted(out, name);
    out += ':';
    if (inner.is_string()) {
      out += ' ';
      write_double_quoted(out, inner.get_ref<const std::string&>());
      out += '\n';
    } else if (!inner.is_object()) {
      throw WrongTypeError("only maps and texts can be written");
    } else if (inner.empty()) {
      out += " {}\n";
    } else {
      out += '\n';
      write_map(out, inner, indent + 2);
    }
  }
}

}  // namespace

Json load(std::string_view text, Scalars scalars) {
  require_printable(text);
  // The parser uses bytes it never wrote for a block scalar whose last line holds only spaces
  // and no line break. It reads the end of the text as a line break anyway, so one is added.
  std::string terminated;
  if (!text.empty() && text.back() != '\n' && text.back() != '\r') {
    terminated.reserve(text.size() + 1);
    terminated.append(text).push_back('\n');
    text = terminated;
  }
  EventReader reader(text);
  DocumentBuilder builder(scalars);
  for (;;) {
    const Event event = reader.next();
    if (event.kind == Event::Kind::StreamEnd) break;
    try {
      builder.add(event);
    } catch (const YamlError& e) {
      throw YamlError(e.what() + position_text(event.line, event.column));
    }
  }
  return builder.take();
}

std::string dump_quoted_text_tree(const Json& map) {
  if (!map.is_object()) throw WrongTypeError("only a map can be written as a document");
  if (map.empty()) return "{}\n";
  std::string out;
  write_map(out, map, 0);
  return out;
}

}  // namespace ravik::llm::yaml
