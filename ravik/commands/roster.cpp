/*
 * Lists stored atoms in one pass: projects are read from the store, their atoms are flattened into
 * one vector of JSON entries, and that vector is filtered, sorted, cut and printed. run_roster
 * holds this sequence. Collection has to come first, because it settles copied values and adds the
 * project_name, project_id and withheld members that both outputs read. An empty selection ends
 * the run early with a plain line, while an exception is logged by roster and raised again as a
 * CommandError.
 */
#include "ravik/commands/roster.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "ravik/base/errors.h"
#include "ravik/base/json_members.h"
#include "ravik/base/text.h"
#include "ravik/console/console.h"
#include "ravik/commands/project_stage.h"
#include "ravik/console/table_format.h"
#include "ravik/db/store_listing.h"
#include "ravik/log.h"

namespace ravik::commands {
namespace {

const auto LOGGER = log::getLogger("ravik.commands.roster");

// Gives an absent option the JSON null, so all four filters reach one log call as the same type.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Python's name for the kind of a value, as error texts name it.
std::string type_name(const Json& value) {
  if (value.is_null()) return "NoneType";
  if (value.is_string()) return "str";
  if (value.is_boolean()) return "bool";
  if (value.is_number_float()) return "float";
  // is_number is true for floats as well, so the float test has to stand before this one.
  if (value.is_number()) return "int";
  if (value.is_array()) return "list";
  return "dict";
}

// Whether the member holds a value: a key with no value counts as absent, as the store's
// optional names (provider, model) read back.
bool present(const Json& map, const char* key) { return map.contains(key) && !map[key].is_null(); }

// The member when it holds a value, else `fallback`: unlike member_or, a null takes the fallback.
Json present_member_or(const Json& map, const char* key, Json fallback) {
  return present(map, key) ? map[key] : std::move(fallback);
}

// A member read as text: `fallback` when absent (or no value), an error when present but not text.
std::string text_member(const Json& map, const char* key, const std::string& fallback, const char* use) {
  if (!present(map, key)) return fallback;
  // The present check above makes this lookup valid: operator[] on a const value must not be given
  // a missing key.
  const Json& value = map[key];
  if (!value.is_string()) throw WrongTypeError("'" + type_name(value) + "' object has no " + use);
  return value.get<std::string>();
}

// ---- collection ----

std::string project_name(const db::ListedProject& project) {
  // A path without a value gives an empty name, but a value of another kind stops the whole
  // listing.
  if (!project.repo_path.is_null() && !project.repo_path.is_string()) {
    throw WrongTypeError("'" + type_name(project.repo_path) + "' object has no attribute 'split'");
  }
  const std::string repo_path = project.repo_path.is_string() ? project.repo_path.get<std::string>() : "";
  // The name is what follows the last slash: "/work/shop/api" gives "api", "api" stays "api", and
  // a path that ends in a slash gives an empty name.
  const auto slash = repo_path.rfind('/');
  return slash == std::string::npos ? repo_path : repo_path.substr(slash + 1);
}

// A line number kept as text ("6") is that number; any other value stays as it is.
Json line_number_of(const Json& value) {
  if (!value.is_string()) return value;
  try {
    Json number = loads(value.get_ref<const std::string&>());
    // Text that decodes to something other than a number, such as "null" or "[1]", also stays
    // text.
    if (number.is_number()) return number;
  } catch (const DecodeError&) {
    // not a number: the text sorts after the numbers
  }
  return value;
}

// Rows stored before the detectors checked a model's reply hold whatever the reply held in the
// names and the line copied from it: a name that is not text is treated as absent.
void settle_copied_values(Json& entry) {
  for (const char* key : {"provider", "model", "framework"}) {
    // A null is not a string either, so after this loop each of the three keys holds text or is
    // missing.
    if (entry.contains(key) && !entry[key].is_string()) entry.erase(key);
  }
  if (entry.contains("line_number")) entry["line_number"] = line_number_of(entry["line_number"]);
}

// Each entry that the model stages leave out carries why, as "withheld".
std::vector<Json> collect_entries(std::vector<db::ListedProject>& projects) {
  std::vector<Json> entries;
  for (db::ListedProject& project : projects) {
    // Worked out from a copy of the project's rows before the loop below changes them and moves
    // them away.
    const auto withheld = withheld_atoms(Json(project.atoms));
    for (Json& entry : project.atoms) {
      settle_copied_values(entry);
      entry["project_name"] = project_name(project);
      entry["project_id"] = project.db_id;
      const auto why = withheld.find(member_or(entry, "id", nullptr));
      if (why != withheld.end()) entry["withheld"] = why->second;
      // The entry is moved out, so the atoms left in `projects` must not be read after this call.
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// ---- filters ----

bool equals(const std::string& value, const std::string& wanted) { return value == wanted; }

// Finds the wanted text anywhere in the value; as filter_by lower-cases both sides, "src/App"
// matches "lib/src/app.py".
bool contains(const std::string& value, const std::string& wanted) { return value.find(wanted) != std::string::npos; }

// Keeps the entries whose `key` (empty text when absent), lower-cased, matches the option
// lower-cased; an option that is absent or empty keeps everything.
void filter_by(std::vector<Json>& entries, const char* key, const std::optional<std::string>& option,
               bool (*match)(const std::string&, const std::string&), const char* log_message) {
  if (!option || option->empty()) return;
  const std::string wanted = text::lower(*option);
  // An entry without the member is compared as empty text, which neither match function accepts
  // for a non-empty option, so it is dropped. A detector or file_path of another kind raises
  // WrongTypeError here, though only when that filter is in use.
  std::erase_if(entries, [&](const Json& entry) {
    return !match(text::lower(text_member(entry, key, "", "attribute 'lower'")), wanted);
  });
  LOGGER->debug(log_message, entries.size());
}

// ---- sort ----

struct SortKey {
  const char* member;
  Json absent;
};

// Keyed by the words that --sort accepts in roster_command. A word allowed there but missing here
// would leave the entries unsorted without an error.
const std::map<std::string, SortKey>& sort_key_map() {
  static const std::map<std::string, SortKey> keys = {
      {"id", {"id", ""}}, {"provider", {"provider", ""}}, {"file", {"file_path", ""}}, {"line", {"line_number", 0}}};
  return keys;
}

// Keys of every kind are ordered: numbers by value, then texts by code point, then anything
// else, so no stored value can stop a sort.
int rank_of(const Json& key) {
  if (key.is_number() || key.is_boolean()) return 0;
  if (key.is_string()) return 1;
  return 2;
}

// Exact for every integer a JSON value holds and for every double.
long double number_of(const Json& key) {
  if (key.is_boolean()) return key.get<bool>() ? 1 : 0;
  // is_number_integer also holds for unsigned values, so this test comes first; otherwise a value
  // above the signed range would be read as a signed one.
  if (key.is_number_unsigned()) return static_cast<long double>(key.get<std::uint64_t>());
  if (key.is_number_integer()) return static_cast<long double>(key.get<std::int64_t>());
  return key.get<double>();
}

// Compares the rank first and the value only within one rank, so the keys "n/a", 12, [3] and 7
// come out as 7, 12, "n/a", [3]. Two keys of the last rank count as equal, which keeps the
// ordering consistent for the sort.
bool key_less(const Json& a, const Json& b) {
  const int rank_a = rank_of(a);
  const int rank_b = rank_of(b);
  if (rank_a != rank_b) return rank_a < rank_b;
  if (rank_a == 0) return number_of(a) < number_of(b);
  if (rank_a == 1) return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
  return false;
}

void sort_entries(std::vector<Json>& entries, const std::string& sort) {
  const auto found = sort_key_map().find(sort);
  if (found == sort_key_map().end()) return;
  const SortKey& key = found->second;
  std::vector<std::pair<Json, Json>> keyed;
  // Each key is copied out once, before the sort. std::move is only a cast here: the entry is
  // moved when emplace_back builds the pair, after the key has been taken from it.
  for (Json& entry : entries)
    keyed.emplace_back(present_member_or(entry, key.member, key.absent), std::move(entry));
  // A stable sort keeps entries with equal keys in collected order, so atoms of one file stay in
  // the order the store gave them within their project.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
  entries.clear();
  for (auto& pair : keyed) entries.push_back(std::move(pair.second));
  LOGGER->debug("Sorted atoms by %s", sort);
}

void apply_limit(std::vector<Json>& entries, std::optional<std::int64_t> limit) {
  if (!limit || *limit == 0) return;
  const auto count = static_cast<std::int64_t>(entries.size());
  // With 10 entries a limit of 3 keeps 3, 25 keeps all 10, -4 keeps the first 6 and -12 keeps
  // none. The result never exceeds the count, so the resize below can only shrink the vector.
  const std::int64_t kept = *limit > 0 ? std::min(*limit, count) : std::max<std::int64_t>(count + *limit, 0);
  entries.resize(static_cast<std::size_t>(kept));
  LOGGER->debug("Limited results to %d atoms", entries.size());
}

// ---- output ----

std::string listing(const std::vector<Json>& entries) {
  // A negative limit can drop every entry after the checks for emptiness, and starting from an
  // explicit array keeps that result a list instead of null.
  Json list = Json::array();
  for (const Json& entry : entries) {
    Json item;
    item["id"] = require_key(entry, "id");
    for (const char* key :
         {"provider", "file_path", "line_number", "detector", "model", "project_name", "project_id"}) {
      // A missing value is written as null, so every item carries the same keys; "withheld" alone
      // appears just where it applies.
      item[key] = present_member_or(entry, key, nullptr);
    }
    if (entry.contains("withheld")) item["withheld"] = entry["withheld"];
    list.push_back(std::move(item));
  }
  return dumps_indent(list, 2);
}

// A name of up to 20 stays whole; a longer one keeps its first 17 plus three dots, so
// "customer-support-backend" becomes "customer-support-...".
std::string shortened_name(const std::string& name) {
  return text::length(name) > 20 ? text::slice(name, 0, 17) + "..." : name;
}

// Cuts from the front, because the file name is at the end: a path of 60 loses its first 13 and
// gets three dots, which makes 50 again.
std::string shortened_path(const std::string& path) {
  return text::length(path) > 50 ? "..." + text::slice(path, -47, std::nullopt) : path;
}

// The line where the call was last found; for an atom the model stages leave out, with why, as
// the line may hold other code by now.
Json line_cell(const Json& entry) {
  const Json line = present_member_or(entry, "line_number", "?");
  if (!entry.contains("withheld")) return line;
  return python_str(line) + " (" + python_str(entry["withheld"]) + ")";
}

// The cells must stay in the order of the headers in display_atoms_table, with the project, when
// shown, in second place.
std::vector<Json> table_row(const Json& entry, bool show_project) {
  std::vector<Json> row = {require_key(entry, "id")};
  if (show_project) row.emplace_back(shortened_name(text_member(entry, "project_name", "Unknown", "len()")));
  row.push_back(present_member_or(entry, "provider", "unknown"));
  row.emplace_back(shortened_path(text_member(entry, "file_path", "", "len()")));
  row.push_back(line_cell(entry));
  row.push_back(present_member_or(entry, "detector", "unknown"));
  const Json model = present_member_or(entry, "model", nullptr);
  // An empty model text shows as "-" too, whereas an empty provider is printed as it is.
  row.push_back(truthy(model) ? model : Json("-"));
  return row;
}

// Holds JSON values rather than strings, so a value of another kind can be collected here and is
// refused later by sorted_joined.
std::set<Json> distinct(const std::vector<Json>& entries, const char* key, const char* absent) {
  std::set<Json> values;
  for (const Json& entry : entries) values.insert(present_member_or(entry, key, absent));
  return values;
}

// The values in code-point order, joined with ", "; every one must be text.
std::string sorted_joined(const std::set<Json>& values) {
  std::vector<std::string> texts;
  for (const Json& value : values) {
    if (!value.is_string()) throw WrongTypeError("expected str instance, " + type_name(value) + " found");
    texts.push_back(value.get<std::string>());
  }
  std::sort(texts.begin(), texts.end());
  return text::join(texts, ", ");
}

void run_roster(std::optional<std::int64_t> project_id, const std::optional<std::string>& provider,
                const std::optional<std::string>& detector, const std::optional<std::string>& file,
                const std::string& format, std::optional<std::int64_t> limit, const std::string& sort) {
  // An id of 0 means the same as no id, and this flag also decides whether the table needs a
  // project column.
  const bool one_project = project_id && *project_id != 0;
  std::vector<db::ListedProject> selection;
  if (one_project) {
    std::optional<db::ListedProject> project = db::list_project_atoms(*project_id);
    if (!project) {
      LOGGER->error("Project %d not found", *project_id);
      // A missing project is reported and the call returns normally, so roster raises no
      // CommandError for it.
      console::error("Project " + std::to_string(*project_id) + " not found");
      return;
    }
    selection.push_back(std::move(*project));
  } else {
    selection = db::list_all_project_atoms();
    if (selection.empty()) {
      LOGGER->warning("No projects found in database");
      console::echo("No projects found in database");
      return;
    }
  }

  std::vector<Json> entries = collect_entries(selection);
  // Checked before the filters as well as after them, so the user can tell a store without atoms
  // from filters that match nothing.
  if (entries.empty()) {
    console::echo("No atoms found");
    return;
  }
  LOGGER->info("Found %d total atoms before filtering", entries.size());

  // The filters narrow the same vector in turn, so an entry has to pass every filter that was
  // given.
  filter_by(entries, "provider", provider, equals, "After provider filter: %d atoms");
  filter_by(entries, "detector", detector, equals, "After detector filter: %d atoms");
  filter_by(entries, "file_path", file, contains, "After file filter: %d atoms");
  if (entries.empty()) {
    console::echo("No atoms match the specified filters");
    return;
  }

  // Sorting has to precede the cut: with sort "line" and a limit of 5 the five lowest lines
  // remain, not the first five collected.
  sort_entries(entries, sort);
  apply_limit(entries, limit);
  LOGGER->info("Displaying %d atoms after filtering and sorting", entries.size());

  if (format == "json") {
    console::echo(listing(entries));
  } else {
    display_atoms_table(entries, !one_project);
  }
}

}  // namespace

void roster(std::optional<std::int64_t> project_id, const std::optional<std::string>& provider,
            const std::optional<std::string>& detector, const std::optional<std::string>& file,
            const std::string& format, std::optional<std::int64_t> limit, const std::string& sort) {
  LOGGER->info("🔍 Listing atoms with filters - project: %s, provider: %s, detector: %s, file: %s", or_null(project_id),
               or_null(provider), or_null(detector), or_null(file));
  try {
    run_roster(project_id, provider, detector, file, format, limit, sort);
  } catch (const std::exception& e) {
    LOGGER->error("Error listing atoms: %s", e.what());
    throw CommandError(std::string("Failed to list atoms: ") + e.what());
  }
}

void display_atoms_table(const std::vector<Json>& atoms, bool show_project) {
  LOGGER->info("Displaying atoms table for %d atoms", atoms.size());
  std::vector<std::string> headers = {"Atom ID", "Provider", "File", "Line", "Detector", "Model"};
  // Inserted right after the atom id, the place where table_row puts the project cell.
  if (show_project) headers.insert(headers.begin() + 1, "Project");
  std::vector<std::vector<Json>> rows;
  for (const Json& entry : atoms) rows.push_back(table_row(entry, show_project));

  console::echo("\n🧬 Atoms", {console::Colour::Blue, true});
  console::echo(console::format_table(rows, headers, console::TableLayout::Grid));

  // Taken from the entries passed in, so the summary describes the rows shown after filters and
  // limit, not the whole store. Entries without a provider or detector count together as one
  // value, "unknown".
  const std::set<Json> providers = distinct(atoms, "provider", "unknown");
  const std::set<Json> detectors = distinct(atoms, "detector", "unknown");
  console::echo("\n📊 Summary", {console::Colour::Green, true});
  std::vector<std::vector<Json>> summary = {
      {"Total atoms", atoms.size()}, {"Providers", sorted_joined(providers)}, {"Detectors", sorted_joined(detectors)}};
  // Projects are told apart by name only here, so two repositories whose paths end in the same
  // folder name appear once.
  if (show_project) summary.push_back({"Projects", sorted_joined(distinct(atoms, "project_name", "Unknown"))});
  console::echo(console::format_table(summary, {"Metric", "Value"}, console::TableLayout::Simple));

  LOGGER->info("Atoms table displayed - Total: %d, Providers: %d, Detectors: %d", atoms.size(), providers.size(),
               detectors.size());
}

CommandDefinition roster_command() {
  return {"roster",
          "List atoms with optional filtering and sorting.\n\n"
          "PROJECT_ID is optional. If not provided, shows atoms from all projects.",
          [](CLI::App& command) {
            struct Arguments {
              std::optional<std::int64_t> project_id, limit;
              std::optional<std::string> provider, detector, file;
              std::string format = "table", sort = "file";
            };
            // The options write into this object while the command line is parsed, which happens
            // after this function has returned. The callback's copy of the shared pointer keeps it
            // alive until then.
            auto args = std::make_shared<Arguments>();
            command.add_option("PROJECT_ID", args->project_id);
            command.add_option("--provider", args->provider, "Filter by provider (e.g., openai, anthropic)");
            command.add_option("--detector", args->detector, "Filter by detector");
            command.add_option("--file", args->file, "Filter by file path (partial match)");
            // The check refuses other words during parsing, before the callback runs. The default
            // must already be in `args`, as capture_default_str records the current value for the
            // help text.
            command.add_option("-f,--format", args->format, "Output format")
                ->check(CLI::IsMember({"table", "json"}))
                ->capture_default_str();
            command.add_option("-l,--limit", args->limit, "Limit number of results");
            command.add_option("--sort", args->sort, "Sort by field")
                ->check(CLI::IsMember({"id", "provider", "file", "line"}))
                ->capture_default_str();
            command.callback([args] {
              roster(args->project_id, args->provider, args->detector, args->file, args->format, args->limit,
                     args->sort);
            });
          }};
}

}  // namespace ravik::commands
