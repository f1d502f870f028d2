// Times the store on a large project: save_project of 10,000 atoms with task metadata, then
// get_project with their templates and parameter sets, against a plain read of the same rows
// over one connection, then saves the document read back again. Given the peer script
// (tools/store_peer.py), it then times the read and the save again in paired rounds: each round
// runs the store, the peer with a connection per atom and the peer with one kept connection
// (which logs what the store logs) on the same database, in alternating order, since a shared
// machine's load drifts between runs. It prints every round and the medians of the times and
// of the per-round ratios. Everything lives in a temporary workspace folder that is removed at
// the end. Run by hand: store_bench [atom count [peer script [rounds]]]
//
// The workspace (and the log folder) must be chosen before the settings are first read, so the
// tool sets WORKSPACE_ROOT and LOG_DIR in its own environment first.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ravik/base/json_text.h"
#include "ravik/base/process.h"
#include "ravik/db/schema.h"
#include "ravik/db/store_gateway.h"

namespace {

using ravik::Json;
using Clock = std::chrono::steady_clock;

class TemporaryWorkspace {
 public:
  TemporaryWorkspace() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ravik-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~TemporaryWorkspace() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TemporaryWorkspace(const TemporaryWorkspace&) = delete;
  TemporaryWorkspace& operator=(const TemporaryWorkspace&) = delete;
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

std::string atom_id(int i) { return "atom-" + std::to_string(i); }

Json project_document(int atom_count) {
  Json atoms = Json::array();
  Json links = Json::array();
  for (int i = 0; i < atom_count; ++i) {
    atoms.push_back({{"id", atom_id(i)},
                     {"provider", "ollama"},
                     {"file_path", "src/module_" + std::to_string(i % 97) + ".py"},
                     {"line_number", 10 + i % 400},
                     {"detector", "LocalRuntimeFinder"},
                     {"model", "llama3"},
                     {"atom_metadata",
                      {{"task_type", "generation"},
                       {"input_format", "text"},
                       {"output_format", "markdown"},
                       {"domain", "botany"},
                       {"style", "concise"}}}});
    links.push_back({"main", atom_id(i)});
  }
  return {{"repo_path", "/bench/repository"},
          {"timestamp", 1700000000.0},
          {"atoms", std::move(atoms)},
          {"workflows", Json::array({{{"name", "main"}, {"type", "pipeline"}}})},
          {"graph", {{"edges", {{"workflow_to_atom", std::move(links)}}}}}};
}

// Templates and parameter sets are arranged in one transaction: the store's own writers commit
// once per row, which would time the disk rather than the store.
void add_templates_and_parameters(int atom_count) {
  auto connection = ravik::db::get_connection();
  auto cursor = connection.cursor();
  for (int i = 0; i < atom_count; ++i) {
    cursor.execute(
        "INSERT INTO atom_templates (atom_id, template, version, created_at) VALUES (?, ?, 1, ?)",
        {atom_id(i), "Give care instructions for {plant} in {style}.", 1.0 + i});
    cursor.execute(
        "INSERT INTO template_params (template_id, parameters, created_at, metadata) "
        "VALUES (?, ?, ?, ?)",
        {atom_id(i),
         ravik::dumps(
             {{"plant", {{"description", "the plant"}}}, {"style", {{"description", "the tone"}}}}),
         2.0 + i, ravik::dumps({{"extraction_method", "ast"}})});
  }
  connection.commit();
}

// The same rows get_project reads, with the same statements, over one connection.
std::size_t plain_read(std::int64_t project_id) {
  auto connection = ravik::db::get_connection();
  connection.set_row_factory(ravik::db::dict_factory);
  auto cursor = connection.cursor();
  std::size_t rows =
      cursor.execute("SELECT * FROM projects WHERE id = ?", {project_id}).fetchall().size();
  const auto atom_rows =
      cursor.execute("SELECT atom_id FROM atoms WHERE project_id = ?", {project_id}).fetchall();
  for (const Json& row : atom_rows) {
    const Json& id = row.at("atom_id");
    rows += cursor.execute("SELECT * FROM atoms WHERE atom_id = ?", {id}).fetchall().size();
    rows += cursor.execute("SELECT * FROM atom_metadata WHERE atom_id = ?", {id}).fetchall().size();
    rows +=
        cursor.execute("SELECT * FROM atom_templates WHERE atom_id = ?", {id}).fetchall().size();
    rows +=
        cursor
            .execute("SELECT * FROM template_params WHERE template_id = ? ORDER BY created_at DESC",
                     {id})
            .fetchall()
            .size();
    rows +=
        cursor.execute("SELECT * FROM atom_data WHERE atom_id = ? ORDER BY created_at DESC", {id})
            .fetchall()
            .size();
  }
  return rows;
}

struct Times {
  double get = 0.0;
  double save = 0.0;
};

// Runs the peer script on this database, one connection per atom or, given a log file, one kept
// connection.
Times run_peer(const std::string& script, std::int64_t project_id, const std::string& log_file) {
  std::vector<std::string> argv = {"python3", script, ravik::db::database_path(),
                                   std::to_string(project_id)};
  if (!log_file.empty()) argv.insert(argv.end(), {"--kept-connection", log_file});
  const auto result = ravik::process::run(argv);
  if (result.exit_code != 0) throw std::runtime_error("peer script failed: " + result.stderr_text);
  Times times;
  if (std::sscanf(result.stdout_text.c_str(), "get_project %lf\nsave_project %lf", &times.get,
                  &times.save) != 2) {
    throw std::runtime_error("peer script printed: " + result.stdout_text);
  }
  return times;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

template <class Fn>
double seconds(Fn&& fn) {
  const auto started = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// The store's own read and save of the project, as one round times them.
Times run_store(std::int64_t project_id) {
  Times times;
  Json document;
  times.get = seconds([&] { document = *ravik::db::get_project(project_id); });
  times.save = seconds([&] { ravik::db::save_project(document); });
  return times;
}

// Paired rounds of the store and both peers, the order turned round every round.
void compare_with_peer(const std::string& script, std::int64_t project_id, int rounds,
                       const std::string& log_file) {
  std::vector<double> ours_get, ours_save, call_get, call_save, kept_get, kept_save;
  std::vector<double> call_get_ratio, call_save_ratio, kept_get_ratio, kept_save_ratio;
  std::printf("\nround  store get/save   peer per atom get/save   peer one connection get/save\n");
  for (int round = 0; round < rounds; ++round) {
    Times ours, per_call, kept;
    if (round % 2 == 0) {
      ours = run_store(project_id);
      per_call = run_peer(script, project_id, "");
      kept = run_peer(script, project_id, log_file);
    } else {
      kept = run_peer(script, project_id, log_file);
      per_call = run_peer(script, project_id, "");
      ours = run_store(project_id);
    }
    std::printf("%5d  %6.3f %6.3f     %6.3f %6.3f            %6.3f %6.3f\n", round + 1, ours.get,
                ours.save, per_call.get, per_call.save, kept.get, kept.save);
    ours_get.push_back(ours.get);
    ours_save.push_back(ours.save);
    call_get.push_back(per_call.get);
    call_save.push_back(per_call.save);
    kept_get.push_back(kept.get);
    kept_save.push_back(kept.save);
    call_get_ratio.push_back(ours.get / per_call.get);
    call_save_ratio.push_back(ours.save / per_call.save);
    kept_get_ratio.push_back(ours.get / kept.get);
    kept_save_ratio.push_back(ours.save / kept.save);
  }
  std::printf("\nmedians of %d paired rounds (s; ratio = store / peer, per round)\n", rounds);
  std::printf("| call | store | peer per atom | ratio | peer one connection | ratio |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::printf("| get_project | %.3f | %.3f | %.2f | %.3f | %.2f |\n", median(ours_get),
              median(call_get), median(call_get_ratio), median(kept_get), median(kept_get_ratio));
  std::printf("| save_project | %.3f | %.3f | %.2f | %.3f | %.2f |\n", median(ours_save),
              median(call_save), median(call_save_ratio), median(kept_save),
              median(kept_save_ratio));
}

}  // namespace

int main(int argc, char** argv) {
  const int atom_count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 8;
  if (atom_count <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: store_bench [atom count [peer script [rounds]]]\n");
    return 2;
  }
  try {
    TemporaryWorkspace workspace;
    setenv("WORKSPACE_ROOT", (workspace.root() + "/workspace").c_str(), 1);
    setenv("LOG_DIR", (workspace.root() + "/logs").c_str(), 1);
    ravik::db::init_db();

    const Json document = project_document(atom_count);
    std::int64_t project_id = 0;
    const double save_time = seconds([&] { project_id = ravik::db::save_project(document); });
    add_templates_and_parameters(atom_count);

    Json read_back;
    const double get_time = seconds([&] { read_back = *ravik::db::get_project(project_id); });
    const std::size_t atoms_read = read_back.at("atoms").size();
    std::size_t rows_read = 0;
    const double plain_time = seconds([&] { rows_read = plain_read(project_id); });

    const double resave_time = seconds([&] { ravik::db::save_project(read_back); });

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("atoms: %zu (plain read: %zu rows)\n", atoms_read, rows_read);
    std::printf("save_project: %.3f s (%.1f x plain read)\n", save_time, save_time / plain_time);
    std::printf("get_project: %.3f s (%.1f x plain read)\n", get_time, get_time / plain_time);
    std::printf("plain read over one connection: %.3f s\n", plain_time);
    std::printf("save_project of the document read back: %.3f s\n", resave_time);
    std::printf("peak memory: %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    if (argc > 2) {
      compare_with_peer(argv[2], project_id, rounds, workspace.root() + "/logs/peer.log");
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "store_bench: %s\n", error.what());
    return 1;
  }
}
