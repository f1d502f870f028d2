#pragma once
// Task metadata of atoms (task type, input and output format, domain, style) from a language
// model: the atom's source file, prompt template and parameters are sent with the prompt-library
// task "extract_atom_metadata", and the JSON object of the reply is stored for the atom.

#include <optional>
#include <string>
#include <vector>

#include "ravik/atom.h"
#include "ravik/base/json_text.h"

namespace ravik {

class TraitMiner {
 public:
  // `repo_path` is the root that a relative atom file path is read below; without one (or when
  // empty) paths are taken as they stand.
  explicit TraitMiner(std::optional<std::string> repo_path = std::nullopt);

  // The reply's JSON object (every key as the model gave it) when it holds "task_type",
  // "input_format", "output_format", "domain" and "style"; nullopt otherwise. Never raises: every
  // failure is logged.
  std::optional<Json> mine_traits_for_atom(const Atom& atom) const;

  // Mines the atom and stores the five values with target_samples 100; once the store has them,
  // the atom's atom_metadata holds them too. True when the store reported success. Errors raised
  // by the store pass to the caller.
  bool extract_and_save_metadata(Atom& atom) const;

  const std::optional<std::string>& repo_path() const { return repo_path_; }

 private:
  std::optional<std::string> repo_path_;
};

// Runs extract_and_save_metadata on every atom in order with one miner; the result maps each
// atom id to its success flag (an id met twice keeps the later flag).
Json mine_traits_for_atoms(std::vector<Atom>& atoms, const std::optional<std::string>& repo_path = std::nullopt);

}  // namespace ravik
