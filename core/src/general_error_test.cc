/*
 * Pins the exact report text for zero, one and several causes, and the order in which context
 * stacks messages.
 */
#include "kelvor/core/general_error.h"

#include <gtest/gtest.h>

namespace kelvor {
namespace {

TEST(GeneralError, ReportLayout) {
  struct Case {
    GeneralError error;
    const char* report;
  } cases[] = {
      {{"boom", {}}, "Error: boom\n"},
      {{"outer", {"inner"}}, "Error: outer\n\nCaused by:\n    inner\n"},
      {{"outer", {"middle", "root"}},
       "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

TEST(GeneralError, ContextPushesTheOldMessageAsFirstCause) {
  GeneralError root{"no such file", {}};
  // After the first call the cause is "no such file"; the second call puts "loading config" in
  // front of it.
  GeneralError outer = root.context("loading config").context("starting");
  EXPECT_EQ(outer.message, "starting");
  EXPECT_EQ(outer.causes, (std::vector<std::string>{"loading config", "no such file"}));
}

}  // namespace
}  // namespace kelvor
