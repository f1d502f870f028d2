/*
 * Generates 200 ids and checks the form of each one character by character, then that no two are
 * equal.
 */
#include "ravik/base/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace ravik::ids {
namespace {

TEST(Ids, Uuid4IsCanonicalLowerCaseVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t pos = 0; pos < id.size(); ++pos) {
      // The hyphens split the digits into groups of 8, 4, 4, 4 and 12.
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        ASSERT_EQ(id[pos], '-') << id;
      } else {
        ASSERT_TRUE((id[pos] >= '0' && id[pos] <= '9') || (id[pos] >= 'a' && id[pos] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // The variant's top two bits are 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace ravik::ids
