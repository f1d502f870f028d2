/*
 * Asks a language model to describe an atom's call site and stores five fields of its answer.
 * mine_traits_for_atom resolves the path, gathers the source, template and parameters, sends them,
 * then parses and checks the reply; its failures end as nullopt. extract_and_save_metadata turns
 * the values into what the store takes, and writes to the database before touching the atom.
 * mine_traits_for_atoms runs this over a list with one shared miner, so an atom whose extraction
 * failed shows as false and the next is still tried.
 */
#include "ravik/trait_miner.h"

#include <array>
#include <exception>

#include "ravik/base/errors.h"
#include "ravik/base/failure_causes.h"
#include "ravik/base/paths.h"
#include "ravik/base/regex.h"
#include "ravik/base/text.h"
#include "ravik/db/store_gateway.h"
#include "ravik/llm/chat_bridge.h"
#include "ravik/log.h"
#include "ravik/snippet_tools.h"

namespace ravik {
namespace {

const auto LOGGER = log::getLogger("ravik.trait_miner");
constexpr const char* kMetadataTask = "extract_atom_metadata";

// Each key must be in the reply, and extract_and_save_metadata reads the same five with at(), so
// the two lists have to change together.
constexpr std::array<const char*, 5> kMetadataKeys = {"task_type", "input_format", "output_format", "domain", "style"};
constexpr int kTargetSamples = 100;

std::string text_form(const Json& value) { return value.is_string() ? value.get<std::string>() : python_str(value); }

// Every entry of every stored parameter set, newest set first, as "name: description".
std::string parameter_list_text(const std::vector<TemplateParameters>& parameter_sets) {
  std::vector<std::string> items;
  for (const TemplateParameters& parameter_set : parameter_sets) {
    if (!parameter_set.parameters.is_object()) {
      throw WrongTypeError("template parameters must be a map, not " + python_repr(parameter_set.parameters));
    }
    for (const auto& [name, value] : parameter_set.parameters.items()) {
      // A set {"q": {"description": "a question"}, "n": 5} yields "q: a question, n: 5"; a map
      // without a description still keeps its name.
      const std::string description =
          !value.is_object() ? text_form(value)
                             : (value.contains("description") ? text_form(value["description"]) : "No description");
      items.push_back(name + ": " + description);
    }
  }
  return text::join(items, ", ");
}

// The JSON text of a reply: a ```json fenced object, else the outermost braces, else all of it.
std::string json_text_of(const std::string& reply) {
  // The lazy match must still end at a brace before the closing fence, so nested objects come out
  // whole. The second pattern is greedy instead: 'Result: {"a": {"b": 1}} done' gives {"a": {"b":
  // 1}}, from the first brace to the last.
  static const Regex fenced(R"(```json\s*(\{.*?\})\s*```)", Regex::DOTALL);
  static const Regex braced(R"(\{.*\})", Regex::DOTALL);
  const std::string stripped = text::strip(reply);
  if (const auto match = fenced.search(stripped)) return *match->group(1);
  if (const auto match = braced.search(stripped)) return match->str();
  return stripped;
}

// The store keeps each value as optional text; anything else the model sent is kept as its
// JSON text rather than lost.
Json stored_value(const Json& value) { return value.is_null() || value.is_string() ? value : Json(dumps(value)); }

// Accepts integers only; a throw here is caught in mine_traits_for_atom and ends that atom alone.
long line_number_of(const Atom& atom) {
  if (!atom.line_number.is_number_integer()) {
    throw WrongTypeError("line_number must be an integer, not " + python_repr(atom.line_number));
  }
  return atom.line_number.get<long>();
}

// A path that does not resolve counts as outside, which is why the caller tests existence first
// and leaves a missing file to the error of extract_code_snippet.
bool inside_repository(const std::string& repo_path, const std::string& path) {
  const std::string root = paths::realpath_or_empty(repo_path);
  const std::string real = paths::realpath_or_empty(path);
  return !root.empty() && !real.empty() && paths::is_within(root, real);
}

}  // namespace

TraitMiner::TraitMiner(std::optional<std::string> repo_path) : repo_path_(std::move(repo_path)) {
  LOGGER->info("TraitMiner initialized with repo_path: %s", repo_path_ ? Json(*repo_path_) : Json());
}

std::optional<Json> TraitMiner::mine_traits_for_atom(const Atom& atom) const {
  LOGGER->info("Extracting metadata for atom %s", atom.id);
  // A reply that is the gateway's error text fails to parse; the gateway noted its cause.
  const ItemCause cause;
  // The cause is declared before this block so that the handler at the end can note into it too.
  try {
    if (!atom.file_path.is_string()) throw WrongTypeError("file_path must be text, not " + python_repr(atom.file_path));
    const std::string& file_path = atom.file_path.get_ref<const std::string&>();
    std::string path = file_path;
    // An empty repository path counts as none: the file path is then used as written, just as an
    // absolute one is.
    const bool below_repository = repo_path_ && !repo_path_->empty() && !text::starts_with(file_path, "/");
    if (below_repository) {
      path = paths::join(*repo_path_, file_path);
      LOGGER->info("Converted relative path '%s' to absolute path '%s'", file_path, path);
    }

    // A call that cannot be made fails before the whole file is read into its parameters.
    if (llm::refusal(kMetadataTask)) return std::nullopt;
    std::optional<std::string> snippet;
    // The whole file goes to the model: a relative path must not lead out of the repository.
    if (below_repository && paths::exists(path) && !inside_repository(*repo_path_, path)) {
      // Leaves snippet unset, so the shared branch below notes the cause and returns.
      LOGGER->error("File is outside the repository: %s", path);
    } else {
      snippet = extract_code_snippet(path, line_number_of(atom));
    }
    if (!snippet || snippet->empty()) {
      LOGGER->warning("Could not extract code snippet for atom %s from path %s", atom.id, path);
      cause.note("no code snippet could be read from " + path);
      return std::nullopt;
    }

    // Made with room for every entry and filled in one by one, so the whole file is not copied again.
    Json parameters = map_with_room(7);
    parameters["file_path"] = atom.file_path;
    parameters["line_number"] = atom.line_number;
    parameters["provider"] = atom.provider;
    parameters["model"] = truthy(atom.model) ? atom.model : Json("unknown");
    // The text is moved out, so snippet must not be read after this line.
    parameters["code_snippet"] = std::move(*snippet);
    parameters["template"] = atom.template_ ? atom.template_->template_ : Json("");
    parameters["parameters"] =
        atom.template_params.empty() ? std::string() : parameter_list_text(atom.template_params);
    LOGGER->info("Calling LLM for metadata extraction for atom %s", atom.id);
    const std::string reply =
        llm::interact_with_llm({.task_name = kMetadataTask, .parameters = parameters});
    LOGGER->info("Received response from LLM for atom %s", atom.id);

    const std::string json_text = json_text_of(reply);
    Json metadata;
    // Parse errors are caught apart from the outer handler so that the cause names the reply and
    // the raw text reaches the debug log.
    try {
      metadata = loads(json_text);
    } catch (const DecodeError& error) {
      LOGGER->error("Failed to parse JSON response for atom %s: %s", atom.id, error);
      cause.note("the model's reply is not JSON");
      LOGGER->debug("Raw response: %s", reply);
      LOGGER->debug("Attempted to parse: %s", json_text);
      return std::nullopt;
    }
    // Only presence is checked: a null value passes and is stored as null, and extra keys stay in
    // the returned map.
    for (const char* key : kMetadataKeys) {
      // A reply that is no object at all lacks the first key as much as any.
      if (!metadata.is_object() || !metadata.contains(key)) {
        LOGGER->warning("Missing required field '%s' in metadata for atom %s", key, atom.id);
        cause.note(std::string("the model's reply lacks the field '") + key + "'");
        return std::nullopt;
      }
    }
    LOGGER->info("Successfully extracted metadata for atom %s: %s", atom.id, metadata["task_type"]);
    return metadata;
  } catch (const std::exception& error) {
    LOGGER->error("Error extracting metadata for atom %s: %s", atom.id, error);
    cause.note(error.what());
    return std::nullopt;
  }
}

bool TraitMiner::extract_and_save_metadata(Atom& atom) const {
  LOGGER->info("Extracting and saving metadata for atom %s", atom.id);
  const std::optional<Json> metadata = mine_traits_for_atom(atom);
  if (!metadata) {
    LOGGER->warning("Failed to extract metadata for atom %s", atom.id);
    return false;
  }
  // at() cannot miss here, since the keys were checked before metadata was returned. A list such
  // as ["a", "b"] becomes its JSON text.
  const Json task_type = stored_value(metadata->at("task_type"));
  const Json input_format = stored_value(metadata->at("input_format"));
  const Json output_format = stored_value(metadata->at("output_format"));
  const Json domain = stored_value(metadata->at("domain"));
  const Json style = stored_value(metadata->at("style"));
  const bool saved = db::save_atom_metadata(atom.id, task_type, input_format, output_format, domain, style, kTargetSamples);
  // The atom changes only after the store has accepted the values, so a failed save leaves it as
  // it was.
  if (saved) {
    LOGGER->info("Successfully saved metadata for atom %s", atom.id);
    atom.set_atom_metadata(task_type, input_format, output_format, domain, style, kTargetSamples);
  } else {
    LOGGER->error("Failed to save metadata for atom %s", atom.id);
    note_failure("the metadata could not be saved");
  }
  return saved;
}

Json mine_traits_for_atoms(std::vector<Atom>& atoms, const std::optional<std::string>& repo_path) {
  LOGGER->info("Extracting metadata for %d atoms with repo_path: %s", atoms.size(),
               repo_path ? Json(*repo_path) : Json());
  const TraitMiner miner(repo_path);
  Json results = Json::object();
  // Keyed by the id as text, so the integer 7 becomes "7", and atoms sharing an id share one entry
  // that holds the last result.
  for (Atom& atom : atoms) results[text_form(atom.id)] = miner.extract_and_save_metadata(atom);
  std::size_t successful = 0;
  for (const Json& flag : results) successful += flag.get<bool>() ? 1 : 0;
  LOGGER->info("Metadata extraction complete: %d/%d successful", successful, atoms.size());
  return results;
}

}  // namespace ravik
