/*
 * Wraps libfyaml's pull parser so that callers get self-contained events and YamlError instead of
 * C pointers and printed messages. The constructor sets up a message collector and then a parser
 * over the caller's text. Each call to next() pulls raw events until one matters to the caller,
 * copies its tag, anchor and text, and frees it. When the parser yields nothing more, its error
 * flag decides between a normal end and an exception built from the collected messages.
 */
#include "ravik/llm/yaml_events.h"

#include <libfyaml.h>

#include <functional>
#include <new>

#include "ravik/base/regex.h"
#include "ravik/llm/yaml_document.h"

namespace ravik::llm::yaml {
namespace {

void discard_diagnostic(fy_diag*, void*, const char*, size_t) {}

struct DiagnosticsDeleter {
  void operator()(fy_diag* diag) const { fy_diag_destroy(diag); }
};
struct ParserDeleter {
  void operator()(fy_parser* parser) const { fy_parser_destroy(parser); }
};
struct TokenIteratorDeleter {
  void operator()(fy_token_iter* iterator) const { fy_token_iter_destroy(iterator); }
};

// Collects the parser's messages instead of printing them.
fy_diag* new_diagnostics() {
  fy_diag_cfg config;
  fy_diag_cfg_default(&config);
  config.fp = nullptr;
  config.output_fn = discard_diagnostic;
  config.level = FYET_ERROR;
  fy_diag* diag = fy_diag_create(&config);
  if (diag == nullptr) throw std::bad_alloc();
  // Collected errors stay in this object, where raise_parse_error later looks them up.
  fy_diag_set_collect_errors(diag, true);
  return diag;
}

std::string token_text(fy_token* token) {
  // A missing token becomes an empty string, which is how an Event shows that a node has no tag or
  // anchor.
  if (token == nullptr) return {};
  std::size_t length = 0;
  const char* text = fy_token_get_text(token, &length);
  if (text == nullptr) throw std::bad_alloc();
  return std::string(text, length);
}

// A scalar's value, read chunk by chunk: the parser's whole-text call miscounts a block scalar
// that ends in lines of spaces and hands back a byte it never wrote.
std::string scalar_text(fy_token* token) {
  const std::unique_ptr<fy_token_iter, TokenIteratorDeleter> iterator(fy_token_iter_create(token));
  if (!iterator) throw std::bad_alloc();
  std::string text;
  int error = 0;
  for (const fy_iter_chunk* chunk = fy_token_iter_chunk_next(iterator.get(), nullptr, &error); chunk != nullptr;
       chunk = fy_token_iter_chunk_next(iterator.get(), chunk, &error)) {
    text.append(chunk->str, chunk->len);
  }
  // A null chunk ends the loop both at the end of the scalar and on failure; only the error code
  // tells them apart.
  if (error != 0) throw YamlError("a scalar could not be read");
  return text;
}

// The parser's messages quote what it found in a few cases ("undefined tag prefix '!x!'"); the
// text may be a key, so quoted parts are left out.
std::string without_quoted_text(const std::string& message) {
  // The pattern also takes the space before the quote and any parentheses around it, so `undefined
  // tag prefix '!x!'` becomes `undefined tag prefix`.
  static const Regex quoted(R"(\s*\(?'[^']*'\)?)");
  return quoted.sub("", message);
}

}  // namespace

std::string position_text(int line, int column) {
  return " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

struct EventReader::Impl {
  // Declared before the parser, so destroyed after it: members go in reverse order, and the
  // parser's configuration points at this object.
  std::unique_ptr<fy_diag, DiagnosticsDeleter> diagnostics;
  std::unique_ptr<fy_parser, ParserDeleter> parser;
  int line = 1;
  int column = 1;

  [[noreturn]] void raise_parse_error() const {
    void* iterator = nullptr;
    while (const fy_diag_error* error = fy_diag_errors_iterate(diagnostics.get(), &iterator)) {
      if (error->type >= FYET_ERROR && error->msg != nullptr) {
        throw YamlError(without_quoted_text(error->msg) + position_text(error->line, error->column));
      }
    }
    throw YamlError("the text is not valid YAML");
  }
};

EventReader::EventReader(std::string_view text) : impl_(std::make_unique<Impl>()) {
  impl_->diagnostics.reset(new_diagnostics());
  fy_parse_cfg config{};
  config.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_1 | FYPCF_JSON_NONE);
  config.diag = impl_->diagnostics.get();
  impl_->parser.reset(fy_parser_create(&config));
  if (!impl_->parser) throw std::bad_alloc();
  if (fy_parser_set_string(impl_->parser.get(), text.data(), text.size()) != 0) impl_->raise_parse_error();
}

// Defined here because Impl is an incomplete type in the header, and unique_ptr needs the full
// type to delete it.
EventReader::~EventReader() = default;

Event EventReader::next() {
  fy_parser* parser = impl_->parser.get();
  for (;;) {
    fy_event* raw = fy_parser_parse(parser);
    if (raw == nullptr) {
      if (fy_parser_get_stream_error(parser)) impl_->raise_parse_error();
      return Event{};
    }
    // Frees the raw event on every way out of this iteration, including the `continue` below and
    // an exception from scalar_text. Whatever the caller needs must therefore be copied into
    // `event` first.
    const std::unique_ptr<fy_event, std::function<void(fy_event*)>> owned(
        raw, [parser](fy_event* event) { fy_parser_event_free(parser, event); });
    Event event;
    switch (raw->type) {
      case FYET_DOCUMENT_START: event.kind = Event::Kind::DocumentStart; break;
      case FYET_SCALAR:
        event.kind = Event::Kind::Scalar;
        event.text = scalar_text(raw->scalar.value);
        event.plain = fy_token_scalar_style(raw->scalar.value) == FYSS_PLAIN;
        break;
      case FYET_SEQUENCE_START: event.kind = Event::Kind::SequenceStart; break;
      case FYET_MAPPING_START: event.kind = Event::Kind::MappingStart; break;
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END: event.kind = Event::Kind::CollectionEnd; break;
      case FYET_ALIAS:
        event.kind = Event::Kind::Alias;
        event.anchor = token_text(raw->alias.anchor);
        break;
      case FYET_STREAM_END: return Event{};
      default: continue;  // stream start, document end
    }
    // An alias already holds the name it refers to, which this block would overwrite.
    if (event.kind != Event::Kind::Alias) {
      event.tag = token_text(fy_event_get_tag_token(raw));
      event.anchor = token_text(fy_event_get_anchor_token(raw));
    }
    // A tag starts its node; an empty node has no mark of its own and takes the last one seen.
    fy_token* tag = fy_event_get_tag_token(raw);
    const fy_mark* start = tag != nullptr ? fy_token_start_mark(tag) : fy_event_start_mark(raw);
    if (start != nullptr && start->line >= 0) {
      impl_->line = start->line + 1;
      impl_->column = start->column + 1;
    }
    event.line = impl_->line;
    event.column = impl_->column;
    return event;
  }
}

}  // namespace ravik::llm::yaml
