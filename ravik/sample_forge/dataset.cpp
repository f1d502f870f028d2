// Dataset files of generated examples: one JSON document per save, named after the atom and the
// second it was written.

#include <cstdint>

#include "ravik/base/clock.h"
#include "ravik/base/errors.h"
#include "ravik/base/paths.h"
#include "ravik/base/text.h"
#include "ravik/log.h"
#include "ravik/sample_forge/sample_forge.h"

namespace ravik {
namespace {

const auto LOGGER = log::getLogger("ravik.sample_forge");

// Folders for datasets are shared like any output folder the user names.
constexpr unsigned kOutputFolderMode = 0777;

}  // namespace

std::string SampleForge::save_dataset_to_json(const std::vector<Json>& dataset, const std::string& atom_id,
                                              const std::string& output_dir) const {
  if (dataset.empty()) throw InvalidValueError("Cannot save empty dataset");
  // An empty folder name means the working directory, which needs no creating.
  if (!output_dir.empty()) paths::make_dirs(output_dir, kOutputFolderMode);
  const auto saved_at = static_cast<std::int64_t>(clock::now());
  const std::string path = paths::join(
      output_dir, "synthetic_data_" + text::slice(atom_id, 0, 8) + "_" + std::to_string(saved_at) + ".json");

  Json examples = Json::array();
  for (const Json& example : dataset) {
    if (!example.is_object()) throw WrongTypeError("every example must be a map");
    Json stamped = example;
    stamped["metadata"] = {{"source", "synthetic"}, {"atom_id", atom_id}, {"generated_at", saved_at}};
    examples.push_back(std::move(stamped));
  }
  Json document = Json::object();
  document["examples"] = std::move(examples);
  text::write_text_file(path, dumps_indent(document, 2, /*ensure_ascii=*/false));
  LOGGER->info("Saved %d examples to %s", dataset.size(), path);
  return path;
}

std::string SampleForge::generate_and_save(const std::string& atom_id, std::optional<std::int64_t> examples_count,
                                           const std::string& output_dir) const {
  const std::vector<Json> examples = generate_dataset_for_atom(atom_id, examples_count);
  if (examples.empty()) throw InvalidValueError("Failed to generate synthetic data for atom " + atom_id);
  return save_dataset_to_json(examples, atom_id, output_dir);
}

}  // namespace ravik
