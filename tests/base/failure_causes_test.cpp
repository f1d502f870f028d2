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

// Training runs save into work folders of random names, and a server that timed out is not asked
// again later in the run: neither splits one cause into several lines. The text shown is the one
// noted first; a remark on a cause never seen before is a cause of its own.
TEST(FailureCauses, ACauseRepeatedUnderAnotherTemporaryNameOrWithARemarkCountsOnce) {
  const std::string timed_out = "No reply from http://127.0.0.1:9/v1/chat/completions within 3 s";
  const FailureCauses stage;
  for (const char* folder : {".incomplete-t25UOQ", ".incomplete-Ab9xY2"}) {
    note_failure(std::string("Could not lock the work folder /w/models/finetuned/") + folder + ": Permission denied");
  }
  for (const char* clone : {"garden-1f2e.cloning-4242", "garden-1f2e.cloning-77"}) {
    note_failure(std::string("Could not clone into /w/ravik_repos/") + clone);
  }
  note_failure(timed_out);
  note_failure(timed_out + " (earlier in this run; not asked again)");
  note_failure("Could not reach http://127.0.0.1:9 (refused)");
  note_failure("Could not lock the work folder /w/models/finetuned/.incomplete-t25UOQ: No space left on device");

  EXPECT_EQ(counted(stage),
            (Counted{{"Could not lock the work folder /w/models/finetuned/.incomplete-t25UOQ: Permission denied", 2},
                     {"Could not clone into /w/ravik_repos/garden-1f2e.cloning-4242", 2},
                     {timed_out, 2},
                     {"Could not reach http://127.0.0.1:9 (refused)", 1},
                     {"Could not lock the work folder /w/models/finetuned/.incomplete-t25UOQ: No space left on device", 1}}));
  EXPECT_EQ(stage.count(), 8u);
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
