#include "ravik/base/failure_causes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ravik {
namespace {

using Counted = std::vector<std::pair<std::string, std::size_t>>;

Counted counted(const FailureCauses& failures) {
  Counted result;
  for (const auto& cause : failures.causes()) result.emplace_back(cause.text, cause.count);
  return result;
}

// Three atoms of a stage: two without a template, one whose model call timed out and left a
// reply that the reader could not use. Each failed atom counts once, under its deepest cause, and
// the harmless cause met first does not hide the model's.
TEST(FailureCauses, EachItemCountsOnceUnderItsDeepestCauseAndCausesAreCountedAlike) {
  const FailureCauses stage;
  for (const char* atom : {"a1", "a2"}) {
    const ItemCause item;
    note_failure("no template to learn from");
    item.note(std::string("No training examples for atom ") + atom);
  }
  {
    const ItemCause item;
    {
      const ItemCause reply;
      note_failure("No reply from http://127.0.0.1:9/v1/chat/completions within 3 s");
      reply.note("the model's reply is not JSON");
    }
    item.note("No training examples for atom a3");
  }
  {
    const ItemCause item;
    item.note("the metadata could not be saved");
    EXPECT_TRUE(item.noted());
  }

  EXPECT_EQ(counted(stage),
            (Counted{{"no template to learn from", 2},
                     {"No reply from http://127.0.0.1:9/v1/chat/completions within 3 s", 1},
                     {"the metadata could not be saved", 1}}));
  EXPECT_EQ(stage.count(), 4u);
  EXPECT_EQ(stage.first(), "no template to learn from");
}

// A command run inside another command's stage reports to both; what was noted before a scope
// opened is not its own.
TEST(FailureCauses, NestedScopesHearTheCausesNotedWhileTheyAreOpen) {
  const FailureCauses outer;
  note_failure("before");
  std::optional<std::string> inner_first;
  {
    const FailureCauses inner;
    EXPECT_FALSE(inner.first());
    note_failure("within");
    inner_first = inner.first();
    EXPECT_EQ(inner.count(), 1u);
  }
  note_failure("within");
  EXPECT_EQ(inner_first, "within");
  EXPECT_EQ(counted(outer), (Counted{{"before", 1}, {"within", 2}}));
}

}  // namespace
}  // namespace ravik
