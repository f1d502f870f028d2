#pragma once
// The JSON files of a model folder (config.json, tokenizer.json, tokenizer_config.json, an
// adapter's config) come from whoever handed over the folder, and a checkout's settings can name
// it. The library's parser keeps no recursion, but much of what is done with such a value
// afterwards does, once per level: writing it back, copying it, naming it in a message, walking
// a tokenizer's nested "Sequence" steps. So nesting is bounded where the text is read, far
// above the few levels real model files have. (The weight index and a safetensors header are
// only looked up by key, never walked.)

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>

namespace ravik::finetuning::stack {

inline constexpr int kMaxModelJsonDepth = 100;

// `input` (text, or a stream) parsed as J::parse does, malformed text raising the library's
// parse_error. Nesting deeper than kMaxModelJsonDepth raises std::runtime_error
// "<file>: nests deeper than 100 levels ...", before the deeper levels are read.
template <class J, class Input>
J parse_model_json(Input&& input, const std::string& file) {
  using Event = typename J::parse_event_t;
  return J::parse(std::forward<Input>(input), [&file](int depth, Event event, J&) {
    // `depth` counts the arrays and objects open around the one that starts.
    if ((event == Event::object_start || event == Event::array_start) &&
        depth >= kMaxModelJsonDepth) {
      throw std::runtime_error(file + ": nests deeper than " + std::to_string(kMaxModelJsonDepth) +
                               " levels, which no model file does");
    }
    return true;
  });
}

}  // namespace ravik::finetuning::stack
