#include "base/debug_print.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(MyRand, FreshIdentifierOnEveryCallWithinOneSecond) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    char id[20];
    myrand(id, 19);
    ASSERT_EQ(std::string(id).size(), 19u);
    for (int k = 0; k < 19; ++k)
      ASSERT_TRUE(id[k] >= '0' && id[k] <= '9');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}
