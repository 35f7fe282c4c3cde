// What a restart into a replaced program passes on.
#include "platform/restart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> args_for(std::vector<std::string> argv) {
  std::vector<char*> raw;
  // The pointers refer to the strings in argv, which is this function's own copy and lives until
  // it returns.
  for (auto& arg : argv) raw.push_back(arg.data());
  return platform::restart_arguments(static_cast<int>(raw.size()), raw.data());
}

TEST(Restart, ArgumentsShowNothingOnTheirOwn) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(args_for({"print-agent"}), (Args{"--minimized"}));
  EXPECT_EQ(args_for({"print-agent", "--minimized"}), (Args{"--minimized"}));
  EXPECT_EQ(args_for({"print-agent", "--settings"}), (Args{"--minimized"}));
  // --quit is dropped, as --settings is above, an unknown argument is kept in its place, and
  // --minimized appears once.
  EXPECT_EQ(args_for({"print-agent", "--other", "--minimized", "--quit"}),
            (Args{"--other", "--minimized"}));
}

TEST(Restart, RunningProgramIsThisTestsFile) {
  auto program = platform::running_program();
  ASSERT_TRUE(program);
  // This is the name of the test program itself, so renaming that build target breaks the check.
  EXPECT_EQ(program->filename(), "unit_platform");
}

}  // namespace
