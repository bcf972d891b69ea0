/*
 * Checks how fields are picked from a /proc stat line, first on a made-up line and then on the
 * line of the running test process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "corvane/common/proc_files.hpp"

namespace corvane {
namespace {

TEST(ProcStatField, CountsFieldsFromTheCommandNamesLastParenthesis) {
  // A command name may hold blanks and parentheses of its own.
  const std::string stat = "4242 (a) b (c)) S 17 4242 4242 0 -1 4194560 9 0 0 0 0 0 0 0 20 0 1 0 987654 12 3\n";
  struct Case {
    int number;
    std::optional<std::string_view> expected;
  };
  // Field 3 is the first word after the last parenthesis, so S is 3 and 17 is 4. The line ends at
  // field 24; 25 and the name itself, 2, give nothing.
  const Case cases[] = {
      {3, "S"}, {4, "17"}, {5, "4242"}, {22, "987654"}, {24, "3"}, {25, std::nullopt}, {2, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(proc_stat_field(stat, c.number), c.expected) << "field " << c.number;
  EXPECT_EQ(proc_stat_field("no name here", 3), std::nullopt);
}

TEST(ProcFiles, ReadsThisProcessAndNothingForOneThatIsGone) {
  const auto own = read_proc_stat(::getpid());
  ASSERT_TRUE(own.has_value());
  // Field 5 is the process group, which getpgrp reports independently.
  EXPECT_EQ(proc_stat_field(*own, 5), std::to_string(::getpgrp()));
  EXPECT_EQ(read_proc_stat(0), std::nullopt);
  EXPECT_EQ(read_whole_file("/nonexistent/corvane-proc-files"), std::nullopt);
}

}  // namespace
}  // namespace corvane
