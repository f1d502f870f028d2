/*
 * Checks how an Atom and its smaller records turn into JSON maps and back, and how the mutators
 * change an atom in place. Two builders supply a bare atom and a fully filled one; small helpers
 * assemble input maps, and tables of cases run them through to_dict or from_dict. Key order is
 * compared as well as content, because it is part of the written form. The from_dict tests also
 * make sure that the caller's map survives, whether the call succeeds or throws.
 */
#include "ravik/atom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ravik/base/errors.h"

namespace ravik {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Collects keys in iteration order, so a matcher such as ElementsAreArray checks the order of the
// keys and not just their presence.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// Sets only what the constructor demands. The model stays null, yet to_dict still writes its key.
Atom minimal_atom() { return Atom("a1", "ollama", "app.py", 12, "LocalRuntimeFinder"); }

// Fills every optional part, with two parameter sets so that tests can look at a second element.
// The nested braces in the first set build {"name": {"type": "str"}}. No times are passed, so
// created_at stays at its default of 0.0 and expected values can be written out exactly.
Atom rich_atom() {
  Atom atom = minimal_atom();
  atom._other_fields["framework"] = "requests";
  atom.set_atom_metadata("classification");
  atom.set_template("Hello {name}");
  atom.add_template_params({{"name", {{"type", "str"}}}});
  atom.add_template_params({{"tone", "formal"}}, {{"source", "harvest"}});
  atom.add_data({{"name", "Ann"}}, {{"text", "Hello Ann"}});
  return atom;
}

// ---- dict forms ---------------------------------------------------------------------------

TEST(AtomToDict, KeyOrders) {
  // Atoms are built by a function so that a case can apply several steps to its own fresh atom.
  struct Case {
    const char* name;
    std::function<Atom()> build;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"required fields only", minimal_atom,
       {"id", "provider", "file_path", "line_number", "detector", "model"}},
      {"extra fields replace a field key in place",
       [] {
         Atom atom = minimal_atom();
         atom._other_fields["framework"] = "requests";
         // The key "model" was already written from the atom's field, so this value replaces the
         // null in sixth place, while "framework" is new and goes to the end.
         atom._other_fields["model"] = "llama3";
         return atom;
       },
       {"id", "provider", "file_path", "line_number", "detector", "model", "framework"}},
      {"everything set", rich_atom,
       {"id", "provider", "file_path", "line_number", "detector", "model", "framework", "atom_metadata",
        "template", "template_params", "data"}},
      {"template with no parameter sets",
       [] {
         Atom atom = minimal_atom();
         // With no parameter sets and no examples, the keys "template_params" and "data" are left
         // out altogether rather than written as empty lists.
         atom.set_template("t");
         return atom;
       },
       {"id", "provider", "file_path", "line_number", "detector", "model", "template"}},
      {"extra field named like a later key keeps its earlier place",
       [] {
         Atom atom = minimal_atom();
         // Extra fields are written before the template, so this entry claims the place ahead of
         // "framework". Writing the real template afterwards reuses that key and doesn't move it
         // to the end.
         atom._other_fields["template"] = "placeholder";
         atom._other_fields["framework"] = "requests";
         atom.set_template("t");
         return atom;
       },
       {"id", "provider", "file_path", "line_number", "detector", "model", "template", "framework"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(keys_of(c.build().to_dict()), ElementsAreArray(c.keys)) << c.name;
  }
}

TEST(AtomToDict, WritesValuesOfFieldsAndRecords) {
  Atom overridden = minimal_atom();
  // An extra field of the same name takes precedence over the atom's own model, which is null
  // here.
  overridden._other_fields["model"] = "llama3";
  EXPECT_EQ(overridden.to_dict()["model"], "llama3");
  EXPECT_TRUE(minimal_atom().to_dict()["model"].is_null());

  const Json dict = rich_atom().to_dict();
  EXPECT_EQ(dict["template"], Json({{"template", "Hello {name}"}, {"version", 1}, {"created_at", 0.0}}));
  // Stops the test on a wrong size, since element 1 is read further down.
  ASSERT_EQ(dict["template_params"].size(), 2u);
  for (const auto& parameter_set : dict["template_params"]) {
    EXPECT_THAT(keys_of(parameter_set), ElementsAre("id", "parameters", "created_at", "metadata"));
    // No id was given to add_template_params, so the key is present and holds null.
    EXPECT_TRUE(parameter_set["id"].is_null());
  }
  EXPECT_EQ(dict["template_params"][1]["metadata"], Json({{"source", "harvest"}}));
  // rich_atom never passes an atom id; set_atom_metadata took it from the atom itself.
  EXPECT_EQ(dict["atom_metadata"]["atom_id"], "a1");
  EXPECT_EQ(dict["data"][0]["output_data"], Json({{"text", "Hello Ann"}}));
}

// The written order is not the constructors' order: TemplateParameters takes its id last, as the 7
// here, but writes it first. Keys are written even when their value is null or an empty map.
TEST(RecordToDict, KeyOrders) {
  const std::vector<std::pair<Json, std::vector<std::string>>> cases = {
      {AtomTemplate("t").to_dict(), {"template", "version", "created_at"}},
      {AtomMetadata().to_dict(),
       {"atom_id", "task_type", "input_format", "output_format", "domain", "style", "target_samples",
        "created_at"}},
      {TemplateParameters(Json::object(), 1.5, Json::object(), 7).to_dict(),
       {"id", "parameters", "created_at", "metadata"}},
      {AtomData(Json::object(), Json::object()).to_dict(),
       {"id", "input_data", "output_data", "created_at", "metadata"}},
  };
  for (const auto& [dict, keys] : cases) EXPECT_THAT(keys_of(dict), ElementsAreArray(keys)) << dict;
}

// ---- Atom.from_dict -----------------------------------------------------------------------

Json required_keys() {
  // The smallest map from_dict accepts. Provider and model are not needed; both become null.
  return {{"id", "a1"}, {"file_path", "app.py"}, {"line_number", 12}, {"detector", "LocalRuntimeFinder"}};
}

// Works on its own copy of the base, so one base serves many cases. A key already there gets the
// new value in its old place, and a new key is appended.
Json with(Json base, const Json& additions) {
  for (const auto& [key, value] : additions.items()) base[key] = value;
  return base;
}

// The presence of "provider" decides, not its value: with type "openai" and provider null the
// result is null, and only without a provider key does "openai" count. Either way "type" is used
// up and doesn't turn into an extra field.
TEST(AtomFromDict, ProviderFromProviderOrLegacyTypeKey) {
  struct Case {
    Json extra;
    Json provider;
  };
  const std::vector<Case> cases = {
      {{{"type", "openai"}}, "openai"},
      {{{"type", "openai"}, {"provider", "ollama"}}, "ollama"},
      {{{"type", "openai"}, {"provider", nullptr}}, nullptr},
      {Json::object(), nullptr},
  };
  for (const auto& c : cases) {
    const Json data = with(required_keys(), c.extra);
    // An independent copy from before the call. Comparing the two as text afterwards would also
    // reveal a changed key order.
    const Json before = data;
    const Atom atom = Atom::from_dict(data);
    EXPECT_EQ(atom.provider, c.provider) << data;
    EXPECT_FALSE(atom._other_fields.contains("type")) << data;
    EXPECT_TRUE(atom.to_dict().contains("provider"));
    EXPECT_EQ(atom.to_dict()["provider"], c.provider);
    EXPECT_EQ(dumps(data), dumps(before)) << "the caller's map must stay as it was";
  }
}

TEST(AtomFromDict, RequiredKeysOnlyGiveAnAtomWithNothingElse) {
  const Atom atom = Atom::from_dict(required_keys());
  EXPECT_EQ(atom, Atom("a1", nullptr, "app.py", 12, "LocalRuntimeFinder"));
  EXPECT_TRUE(atom.model.is_null());
  EXPECT_FALSE(atom.atom_metadata);
  EXPECT_FALSE(atom.template_);
  EXPECT_TRUE(atom.template_params.empty());
  EXPECT_TRUE(atom.data.empty());
  EXPECT_TRUE(atom._other_fields.empty());
}

// A line number given as text stays the text "12" and a numeric model stays 3, so code that reads
// these fields cannot rely on their type. The texts match exactly because the input keys already
// stand in the order to_dict uses, with the extra "confidence" last.
TEST(AtomFromDict, ValuesAreTakenOverUnchecked) {
  const Json data = {{"id", "a1"},         {"provider", "ollama"}, {"file_path", "app.py"},
                     {"line_number", "12"}, {"detector", "d"},      {"model", 3},
                     {"confidence", 0.9}};
  const Atom atom = Atom::from_dict(data);
  EXPECT_EQ(atom.line_number, "12");
  EXPECT_EQ(atom.model, 3);
  EXPECT_EQ(dumps(atom.to_dict()), dumps(data));
}

// Two kinds of error are told apart: a value of the wrong shape throws WrongTypeError, and an
// absent required key throws MissingKeyError naming that key. Where several keys are absent, the
// first one looked for is reported: the empty map names "id", and a map with just an id names
// "file_path". An explicit null for the template or the parameter list counts as the wrong type,
// not as absent.
TEST(AtomFromDict, Failures) {
  struct Case {
    const char* name;
    Json data;
    std::string missing_key;  // empty: a wrong-type error is expected
  };
  const Json base = required_keys();
  // Copies the base before erasing, so that the cases built after it still start from all the
  // required keys.
  auto without = [&base](const char* key) {
    Json data = base;
    data.erase(key);
    return data;
  };
  const std::vector<Case> cases = {
      {"empty map", Json::object(), "id"},
      {"only id", {{"id", "a1"}}, "file_path"},
      {"no line_number", without("line_number"), "line_number"},
      {"no detector", without("detector"), "detector"},
      {"not a map", Json::array({1}), ""},
      {"template is text", with(base, {{"template", "Hello"}}), ""},
      {"template is null", with(base, {{"template", nullptr}}), ""},
      {"template is an empty map", with(base, {{"template", Json::object()}}), "template"},
      {"template_params is null", with(base, {{"template_params", nullptr}}), ""},
      {"template_params holds text", with(base, {{"template_params", {"x"}}}), ""},
      {"parameter set without parameters", with(base, {{"template_params", {{{"id", 1}}}}}), "parameters"},
      {"data is a map", with(base, {{"data", {{"input_data", 1}}}}), ""},
      {"example without input or output", with(base, {{"data", {Json::object()}}}), "input_data"},
      {"example without output", with(base, {{"data", {{{"input_data", Json::object()}}}}}), "output_data"},
  };
  for (const auto& c : cases) {
    const Json before = c.data;
    if (c.missing_key.empty()) {
      EXPECT_THROW(Atom::from_dict(c.data), WrongTypeError) << c.name;
    } else {
      try {
        Atom::from_dict(c.data);
        // Marks the failure without leaving the loop, so the remaining cases still run and a call
        // that didn't throw is reported by name.
        ADD_FAILURE() << c.name << ": no error";
      } catch (const MissingKeyError& error) {
        EXPECT_EQ(error.key(), c.missing_key) << c.name;
      }
    }
    // The input must be intact after a failed call too, even where the error came from a nested
    // record.
    EXPECT_EQ(dumps(c.data), dumps(before)) << c.name;
  }
}

// A nested map wins over flat keys such as "domain" or "task_type"; a nested value that is no map
// is ignored in their favour. Flat keys that feed the metadata are taken out of the extra fields,
// and the new metadata gets the atom's id. One flat key is enough even if it holds null, as the
// "style" case shows.
TEST(AtomFromDict, TaskMetadataFromNestedMapOrFlatKeys) {
  struct Case {
    const char* name;
    Json extra;
    AtomMetadata metadata;
    Json other_fields;
  };
  // In the last case the nested map has no atom_id, so it stays empty instead of becoming "a1",
  // target_samples takes its default of 100, and the unused flat "domain" is kept as an extra
  // field.
  const std::vector<Case> cases = {
      {"flat domain", {{"domain", "legal"}}, AtomMetadata("a1", nullptr, nullptr, nullptr, "legal"),
       Json::object()},
      {"flat style holding null", {{"style", nullptr}}, AtomMetadata("a1"), Json::object()},
      {"flat target_samples", {{"target_samples", 5}, {"task_type", "qa"}},
       AtomMetadata("a1", "qa", nullptr, nullptr, nullptr, nullptr, 5), Json::object()},
      {"nested null falls back to flat keys", {{"atom_metadata", nullptr}, {"task_type", "qa"}},
       AtomMetadata("a1", "qa"), Json::object()},
      {"nested text falls back to flat keys", {{"atom_metadata", "junk"}, {"task_type", "qa"}},
       AtomMetadata("a1", "qa"), Json::object()},
      {"nested map wins and keeps its own atom_id",
       {{"atom_metadata", {{"domain", "medical"}, {"created_at", 3.5}}}, {"domain", "legal"}},
       AtomMetadata("", nullptr, nullptr, nullptr, "medical", nullptr, 100, 3.5), {{"domain", "legal"}}},
  };
  for (const auto& c : cases) {
    const Atom atom = Atom::from_dict(with(required_keys(), c.extra));
    // The metadata is optional, so the test must stop here before it is dereferenced.
    ASSERT_TRUE(atom.atom_metadata) << c.name;
    EXPECT_EQ(*atom.atom_metadata, c.metadata) << c.name;
    EXPECT_EQ(atom._other_fields, c.other_fields) << c.name;
  }

  // Relies on the nested-map case being the last in the table; a case added after it would change
  // what is tested here. The flat "domain" must be written back at the top level, beside the
  // nested one.
  const Atom nested = Atom::from_dict(with(required_keys(), cases.back().extra));
  EXPECT_EQ(nested.to_dict()["domain"], "legal");
  // A null nested value with no flat keys to fall back on leaves the atom without metadata.
  EXPECT_FALSE(Atom::from_dict(with(required_keys(), {{"atom_metadata", nullptr}})).atom_metadata);
}

// Fields missing from nested records get their defaults: created_at becomes 0.0 and the example's
// metadata an empty map, while the given version 2 and id 4 are kept. An empty list of parameter
// sets is accepted and adds none.
TEST(AtomFromDict, NestedRecordsAndEmptyLists) {
  const Json data = with(required_keys(),
                         {{"template", {{"template", "Hi {x}"}, {"version", 2}}},
                          {"template_params", Json::array()},
                          {"data", {{{"id", 4}, {"input_data", {{"x", 1}}}, {"output_data", {{"y", 2}}}}}}});
  const Atom atom = Atom::from_dict(data);
  ASSERT_TRUE(atom.template_);
  EXPECT_EQ(*atom.template_, AtomTemplate("Hi {x}", 2, 0.0));
  EXPECT_TRUE(atom.template_params.empty());
  ASSERT_EQ(atom.data.size(), 1u);
  EXPECT_EQ(atom.data[0], AtomData({{"x", 1}}, {{"y", 2}}, 0.0, Json::object(), 4));
}

// A fully filled atom comes back equal, but extra fields with reserved names don't. An extra
// "type" is dropped on reading, and an extra "domain" moves into newly made task metadata, leaving
// no extra fields behind.
TEST(AtomFromDict, RoundTrips) {
  const Atom rich = rich_atom();
  EXPECT_EQ(Atom::from_dict(rich.to_dict()), rich);

  Atom with_type = minimal_atom();
  with_type._other_fields["type"] = "legacy";
  EXPECT_FALSE(Atom::from_dict(with_type.to_dict())._other_fields.contains("type"));

  Atom with_domain = minimal_atom();
  with_domain._other_fields["domain"] = "legal";
  const Atom back = Atom::from_dict(with_domain.to_dict());
  ASSERT_TRUE(back.atom_metadata);
  EXPECT_EQ(back.atom_metadata->domain, "legal");
  EXPECT_TRUE(back._other_fields.empty());
}

// The same two extra fields in opposite order still compare equal, although to_dict would write
// them in different orders.
TEST(AtomEquality, ComparesEveryFieldAndMapsRegardlessOfKeyOrder) {
  Atom first = minimal_atom();
  Atom second = minimal_atom();
  first._other_fields = {{"a", 1}, {"b", 2}};
  second._other_fields = {{"b", 2}, {"a", 1}};
  EXPECT_EQ(first, second);
  second._other_fields["c"] = 3;
  EXPECT_NE(first, second);
  // A copy that differs only by one appended empty example must already be unequal.
  Atom third = first;
  third.add_data(Json::object(), Json::object());
  EXPECT_NE(first, third);
}

// ---- the smaller records ------------------------------------------------------------------

TEST(RecordFromDict, DefaultsOnlyForMissingKeys) {
  // Missing keys get defaults, such as 100 for target_samples, but a key that is present with null
  // keeps the null, as for the metadata and version below. Unknown keys are ignored here, whereas
  // an atom keeps them as extra fields.
  EXPECT_EQ(AtomMetadata::from_dict(Json::object()), AtomMetadata());
  EXPECT_EQ(AtomMetadata::from_dict(Json::object()).target_samples, 100);

  const auto parameters = TemplateParameters::from_dict({{"parameters", Json::object()}, {"metadata", nullptr}});
  EXPECT_TRUE(parameters.metadata.is_null());
  EXPECT_EQ(TemplateParameters::from_dict({{"parameters", {{"p", 1}}}, {"ignored", true}}),
            TemplateParameters(Json{{"p", 1}}));

  const auto template_record = AtomTemplate::from_dict({{"template", "t"}, {"version", nullptr}});
  EXPECT_TRUE(template_record.version.is_null());
  EXPECT_EQ(AtomTemplate::from_dict({{"template", "t"}}), AtomTemplate("t", 1, 0.0));
  EXPECT_THROW(AtomMetadata::from_dict("text"), WrongTypeError);
}

// ---- mutators -----------------------------------------------------------------------------

TEST(AtomMutators, SetAtomMetadataReplacesAndFixesTheAtomId) {
  // The second call starts from a fresh record: task type and input format from the first are
  // gone, not merged.
  Atom atom = minimal_atom();
  atom.set_atom_metadata("classification", "text");
  const AtomMetadata& stored = atom.set_atom_metadata(nullptr, nullptr, nullptr, "legal", "formal", 20);
  // The returned reference is the atom's own stored record and not a copy, so it is tied to the
  // atom's lifetime.
  EXPECT_EQ(&stored, &*atom.atom_metadata);
  // The id is copied into the metadata when it is set; renaming the atom later leaves "a1" there.
  atom.id = "renamed";
  EXPECT_EQ(*atom.atom_metadata, AtomMetadata("a1", nullptr, nullptr, nullptr, "legal", "formal", 20, 0.0));
}

// The version isn't carried over or counted up: after version 3, a call without one goes back to
// 1.
TEST(AtomMutators, SetTemplateReplaces) {
  Atom atom = minimal_atom();
  atom.set_template("first", 3);
  EXPECT_EQ(atom.set_template("second"), AtomTemplate("second", 1, 0.0));
  EXPECT_EQ(*atom.template_, AtomTemplate("second", 1, 0.0));
}

// Writing into the first record's metadata must not show up in a record appended later, whether
// null or an empty map was passed. A shared default map would leak "touched" into the second
// parameter set.
TEST(AtomMutators, AppendedRecordsGetTheirOwnMetadataMap) {
  for (const Json& metadata : {Json(nullptr), Json::object()}) {
    Atom atom = minimal_atom();
    atom.add_template_params({{"p", 1}}, metadata);
    atom.add_template_params({{"p", 2}});
    atom.add_data({{"in", 1}}, {{"out", 1}}, metadata);
    atom.template_params[0].metadata["touched"] = true;
    atom.data[0].metadata["touched"] = true;
    EXPECT_EQ(atom.template_params[1].metadata, Json::object());
    EXPECT_EQ(atom.template_params[1], TemplateParameters({{"p", 2}}, 0.0, Json::object(), nullptr));
    EXPECT_EQ(atom.data[0].metadata, Json({{"touched", true}}));
  }
  Atom atom = minimal_atom();
  // Nothing is appended after this call, so the reference into the atom's list of examples stays
  // valid for the checks below.
  const auto& example = atom.add_data({{"in", 1}}, {{"out", 1}}, {{"source", "manual"}});
  EXPECT_EQ(example.metadata, Json({{"source", "manual"}}));
  EXPECT_TRUE(example.id.is_null());
}

}  // namespace
}  // namespace ravik
