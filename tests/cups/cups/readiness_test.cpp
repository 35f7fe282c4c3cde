// Printer readiness as a private cupsd reports it through libcups.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/process.hpp"
#include "cups/printer_status.hpp"
#include "cupsd_fixture.hpp"

namespace {

// Takes a private scheduler through a run of queue conditions and checks what
// cups::printer_statuses() and cups::readiness() make of each, ending with a scheduler that can't
// be reached. The steps of the table test build on one another: no queues, then three with two of
// them changed by CUPS' own command-line tools, then those two restored, with a new read after
// each step. The helper that runs the tools uses ASSERT, which returns only from the helper, so a
// failed command is recorded and the test body goes on.
void run(const std::vector<std::string>& argv) {
  auto ran = base::run_process(argv);
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_TRUE(ran->success()) << argv[0] << ": " << ran->err;
}

TEST(Readiness, TableOfQueueStates) {
  if (!PrivateCupsd::available()) GTEST_SKIP() << "a private cupsd needs root and the cups package";
  PrivateCupsd cups;

  // A scheduler without printers says "not found"; that is an empty list, not a failure.
  auto none = cups::printer_statuses();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());

  cups.add_queue("Office");
  cups.add_queue("Paused");
  cups.add_queue("Refusing");
  run({"cupsdisable", "-r", "Out of labels", "Paused"});
  run({"cupsreject", "-r", "Moving to the new warehouse", "Refusing"});

  auto statuses = cups::printer_statuses();
  ASSERT_TRUE(statuses) << statuses.error().message;
  // Fatal, because the references below index the vector without a bounds check.
  ASSERT_EQ(statuses->size(), 3u);
  const auto& office = (*statuses)[0];
  const auto& paused = (*statuses)[1];
  const auto& refusing = (*statuses)[2];

  EXPECT_EQ(office, (cups::PrinterStatus{"Office", "idle", true, {}, ""}));
  EXPECT_EQ(cups::readiness(office), "ready");

  EXPECT_EQ(paused.name, "Paused");
  EXPECT_EQ(paused.state, "stopped");
  EXPECT_TRUE(paused.accepting_jobs);
  EXPECT_EQ(paused.state_reasons, std::vector<std::string>{"paused"});
  EXPECT_EQ(paused.state_message, "Out of labels");
  EXPECT_EQ(cups::readiness(paused), "stopped");

  EXPECT_EQ(refusing.name, "Refusing");
  EXPECT_EQ(refusing.state, "idle");
  EXPECT_FALSE(refusing.accepting_jobs);
  EXPECT_EQ(refusing.state_message, "Moving to the new warehouse");
  // The state alone can't decide this: Office is just as "idle" and counts as "ready".
  EXPECT_EQ(cups::readiness(refusing), "attention");

  // Back to normal: read afresh, nothing cached.
  run({"cupsenable", "Paused"});
  run({"cupsaccept", "Refusing"});
  auto after = cups::printer_statuses();
  ASSERT_TRUE(after) << after.error().message;
  for (const auto& status : *after) EXPECT_EQ(cups::readiness(status), "ready") << status.name;
}

TEST(Readiness, NoSchedulerIsAnErrorNamingWhereItLooked) {
  const char* old = std::getenv("CUPS_SERVER");
  // Copied, since setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("CUPS_SERVER", "/nonexistent/cups.sock", 1);
  auto statuses = cups::printer_statuses(std::chrono::seconds(2));
  if (old) {
    ::setenv("CUPS_SERVER", saved.c_str(), 1);
  } else {
    ::unsetenv("CUPS_SERVER");
  }
  // Checked only after the variable is restored: a failing ASSERT returns at once and would leave
  // the bad path to later tests.
  ASSERT_FALSE(statuses);
  EXPECT_EQ(statuses.error().message,
            "Can't reach the CUPS scheduler at /nonexistent/cups.sock: No such file or directory "
            "(os error 2)");
}

}  // namespace
