/*
 * Builds the text a model is shown for one call site by putting a header line with the line number
 * before the entire source, which is fetched through the cache of source_locator.
 */
#include "ravik/snippet_tools.h"

#include <exception>

#include "ravik/base/paths.h"
#include "ravik/log.h"
#include "ravik/source_locator.h"

namespace ravik {
namespace {

const auto LOGGER = log::getLogger("ravik.snippet_tools");

}  // namespace

std::optional<std::string> extract_code_snippet(const std::string& file_path, long line_number) {
  if (!paths::exists(file_path) || !paths::is_regular_file(file_path)) {
    LOGGER->error("File not found or not accessible: %s", file_path);
    return std::nullopt;
  }
  try {
    // The line number is only printed, not checked against the file's length.
    auto snippet = "# LLM call detected at line " + std::to_string(line_number) + "\n" +
                   read_source_through_cache(file_path);
    LOGGER->info("Returning entire file content for %s", file_path);
    return snippet;
  } catch (const std::exception& error) {
    LOGGER->error("Error reading file %s: %s", file_path, error);
    return std::nullopt;
  }
}

}  // namespace ravik
