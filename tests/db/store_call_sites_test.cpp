// What a re-run of init reads and writes about stored atoms: their call sites, the removal of
// atoms whose call is gone, the stale mark, and the repair of JSON that no longer decodes.

#include <gtest/gtest.h>

#include "ravik/base/errors.h"
#include "ravik/db/store_call_sites.h"
#include "ravik/db/store_gateway.h"
#include "tests/db/store_fixture.h"

namespace ravik::db {
namespace {

class StoreCallSitesTest : public store_testing::StoreTest {
 protected:
  // The lineage goes in as raw text, so a test can store JSON that does not parse. The call site
  // is left out and stays NULL until it is recorded.
  static void add_atom(const char* atom_id, Json lineage = nullptr, Json project_id = 1) {
    run("INSERT INTO atoms (atom_id, project_id, provider, file_path, line_number, model, "
        "detector, lineage) "
        "VALUES (?, ?, 'ollama', 'app.py', 12, 'llama3', 'LocalRuntimeFinder', ?)",
        {atom_id, project_id, lineage});
  }
  // template_params keeps the atom's id under template_id, so the key column depends on the table.
  // Table and column names cannot be bound as parameters, hence the joined text; only the id is
  // bound.
  static std::int64_t rows_of(const std::string& table, const char* atom_id) {
    const std::string key = table == "template_params" ? "template_id" : "atom_id";
    return rows("SELECT COUNT(*) AS n FROM " + table + " WHERE " + key + " = ?", {atom_id})
        .at(0)["n"]
        .get<std::int64_t>();
  }
};

TEST_F(StoreCallSitesTest, CallSitesTellVersionsAndTheirSourcesAndCarryTheRecordedMark) {
  add_atom("a");
  add_atom("a_v1", R"({"derived_from": "a"})");
  add_atom("b", "not json");
  add_atom("elsewhere", nullptr, 2);
  // Only a gets a call site, so b shows what an atom without a recorded one returns: null.
  record_call_sites({{"a", "ask: post(url)"}});

  const std::vector<StoredCallSite> sites = get_call_sites(1);

  // Four atoms are stored, but "elsewhere" belongs to project 2, which leaves a, a_v1 and b in
  // that order.
  ASSERT_EQ(sites.size(), 3u);
  EXPECT_EQ(sites[0].atom_id, "a");
  EXPECT_EQ(sites[0].call_site, "ask: post(url)");
  EXPECT_EQ(sites[0].line_number, 12);
  // The row of a says nothing about versions; the derived_from of a_v1 is what points back to it.
  EXPECT_TRUE(sites[0].has_versions);
  EXPECT_FALSE(sites[0].is_version);
  EXPECT_TRUE(sites[1].is_version);
  EXPECT_FALSE(sites[1].has_versions);
  EXPECT_EQ(sites[2].call_site, nullptr);
  // A lineage that does not parse costs the atom its version link and a warning, but not its place
  // in the list.
  EXPECT_FALSE(sites[2].is_version);
  EXPECT_TRUE(
      logged_line("WARNING Atom b has a lineage that is not a JSON map; it counts as none"));
}

TEST_F(StoreCallSitesTest, RemovingAnAtomTakesEveryRowStoredUnderItAndNoOther) {
  // Both atoms get exactly one row in each of the nine tables, so afterwards the counts must be 0
  // for the removed one and 1 for the other. A delete without its id condition would show up as 0
  // for "kept".
  for (const char* atom_id : {"gone", "kept"}) {
    add_atom(atom_id);
    run("INSERT INTO atom_metadata (atom_id, task_type) VALUES (?, 'qa')", {atom_id});
    run("INSERT INTO atom_templates (atom_id, template) VALUES (?, 'Hi {x}')", {atom_id});
    run("INSERT INTO template_params (template_id, parameters) VALUES (?, '{}')", {atom_id});
    run("INSERT INTO atom_data (atom_id, input_data, output_data) VALUES (?, '{}', '{}')",
        {atom_id});
    run("INSERT INTO workflow_atoms (workflow_id, atom_id, sequence_num) VALUES (1, ?, 0)",
        {atom_id});
    run("INSERT INTO template_semantics (atom_id, template_purpose) VALUES (?, 'greet')",
        {atom_id});
    run("INSERT INTO parameter_semantics (atom_id, parameter_name) VALUES (?, 'x')", {atom_id});
    run("INSERT INTO parameter_examples (atom_id, parameter_name, example_value) VALUES (?, 'x', "
        "'y')",
        {atom_id});
  }

  remove_atoms({"gone"});

  for (const std::string table :
       {"atoms", "atom_metadata", "atom_templates", "template_params", "atom_data",
        "workflow_atoms", "template_semantics", "parameter_semantics", "parameter_examples"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(rows_of(table, "gone"), 0);
    EXPECT_EQ(rows_of(table, "kept"), 1);
  }
}

TEST_F(StoreCallSitesTest, TheStaleMarkJoinsTheLineageAndShowsInTheAtom) {
  add_atom("plain");
  add_atom("version", R"({"derived_from": "x"})");
  add_atom("damaged", "{oops");

  // The first three ids cover no lineage, a valid one and a broken one. "missing" has no row at
  // all and must not stop the marks of the others.
  mark_atoms_stale({"plain", "version", "damaged", "missing"});

  EXPECT_EQ(get_atom("plain")->_other_fields, Json({{"stale", true}}));
  EXPECT_EQ(get_atom("version")->_other_fields, Json({{"derived_from", "x"}, {"stale", true}}));
  // Text that does not parse cannot be merged, so the mark replaces it; the map holds nothing
  // else.
  EXPECT_EQ(get_atom("damaged")->_other_fields, Json({{"stale", true}}));
}

TEST_F(StoreCallSitesTest, RepairRewritesJsonThatDoesNotDecodeAndKeepsItsText) {
  add_atom("a");
  run("INSERT INTO atom_templates (atom_id, template, version, created_at) "
      "VALUES ('a', 'Hi', 1, 1.0)");
  // Three sets by time: 1.0 is sound, 2.0 has broken parameters with good metadata, and 3.0 has
  // NULL parameters with bad metadata.
  run("INSERT INTO template_params (template_id, parameters, created_at, metadata) VALUES "
      "('a', '{\"x\": {}}', 1.0, NULL), ('a', '{broken', 2.0, '{\"source\": \"ast\"}'), "
      "('a', NULL, 3.0, 'nope')");
  run("INSERT INTO atom_data (atom_id, input_data, output_data, created_at) VALUES ('a', '[1', "
      "'{}', 1.0)");
  // One undecodable row is enough to make the whole atom unreadable.
  EXPECT_THROW(get_atom("a"), Error);

  // The result counts rows, not columns: two parameter sets and one data record make 3, although
  // the set at time 3.0 has two bad columns.
  EXPECT_EQ(repair_atom_json({"a"}), 3u);

  const std::optional<Atom> atom = get_atom("a");
  ASSERT_TRUE(atom);
  const auto& sets = atom->template_params;
  ASSERT_EQ(sets.size(), 3u);
  // Sets load newest first, so index 0 is the one stored at time 3.0.
  EXPECT_EQ(sets[0].parameters, Json::object());
  // The original text moves into the metadata under a key named after its column; a NULL is
  // recorded as null, so it still shows as unreadable.
  EXPECT_EQ(sets[0].metadata,
            Json({{"unreadable_parameters", nullptr}, {"unreadable_metadata", "nope"}}));
  EXPECT_EQ(sets[1].parameters, Json::object());
  // Metadata that decodes is kept, and the broken text is added beside it.
  EXPECT_EQ(sets[1].metadata, Json({{"source", "ast"}, {"unreadable_parameters", "{broken"}}));
  EXPECT_EQ(sets[2].parameters, Json({{"x", Json::object()}}));
  EXPECT_EQ(sets[2].metadata, Json::object());
  ASSERT_EQ(atom->data.size(), 1u);
  EXPECT_EQ(atom->data[0].input_data, Json::object());
  // Only input_data was broken; the sound output_data adds no key.
  EXPECT_EQ(atom->data[0].metadata, Json({{"unreadable_input_data", "[1"}}));
  EXPECT_EQ(repair_atom_json({"a"}), 0u) << "sound rows stay as they are";
}

}  // namespace
}  // namespace ravik::db
