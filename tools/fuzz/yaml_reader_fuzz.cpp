// The YAML reader behind the key file and models.yaml, in both scalar modes: every input ends
// with a document or a YAML error, and a text tree it reads writes back to the same texts.

#include <cstdlib>

#include "ravik/base/errors.h"
#include "ravik/base/json_text.h"
#include "ravik/llm/yaml_document.h"
#include "tools/fuzz/fuzz_support.h"

namespace yaml = ravik::llm::yaml;

namespace {

bool is_text_tree(const ravik::Json& value) {
  if (!value.is_object()) return false;
  for (const auto& [name, item] : value.items()) {
    if (!item.is_string() && !is_text_tree(item)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ravik::fuzz::isolate_process();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = ravik::fuzz::as_text(data, size);
  try {
    yaml::load(text, yaml::Scalars::Typed);
  } catch (const ravik::Error&) {
  }
  ravik::Json tree;
  try {
    tree = yaml::load(text, yaml::Scalars::Text);
  } catch (const ravik::Error&) {
    return 0;
  }
  if (is_text_tree(tree) && !ravik::json_equal(yaml::load(yaml::dump_quoted_text_tree(tree), yaml::Scalars::Text), tree)) {
    std::abort();
  }
  return 0;
}
