#pragma once
// The YAML parser's event stream, one event at a time. The parser keeps no recursion of its own
// and stops at the first syntax error, so every text ends in a bounded number of events.

#include <memory>
#include <string>
#include <string_view>

namespace ravik::llm::yaml {

struct Event {
  enum class Kind { DocumentStart, Scalar, SequenceStart, MappingStart, CollectionEnd, Alias, StreamEnd };
  Kind kind = Kind::StreamEnd;
  std::string tag;      // the resolved tag ("tag:yaml.org,2002:str", "!", "!local"); empty when none
  std::string anchor;   // the anchor a node defines, or the one an alias names
  std::string text;     // a scalar's value
  bool plain = false;   // a plain scalar: neither quoted nor a block scalar
  int line = 0;         // where the event starts, counted from 1
  int column = 0;
};

class EventReader {
 public:
  // `text` must outlive the reader.
  explicit EventReader(std::string_view text);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // The next event; StreamEnd once the text is read. Raises YamlError at a syntax error, with
  // the parser's description and position but without the text found there.
  Event next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// " at line L, column C".
std::string position_text(int line, int column);

}  // namespace ravik::llm::yaml
