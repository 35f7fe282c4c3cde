// What needs no scheduler: lp's answer, the job history, readiness in one word, the JSON bodies.
#include <gtest/gtest.h>

#include <thread>

#include "cups/job_history.hpp"
#include "cups/job_outcome.hpp"
#include "cups/printer_status.hpp"
#include "cups/request_id.hpp"

namespace {

using namespace std::chrono_literals;

TEST(RequestId, FoundInWhatLpPrintsInAnyLanguage) {
  struct Case {
    const char* out;
    const char* printer;
    std::optional<int> id;
  };
  // The id is the number right after the queue's name and a dash, wherever in the sentence that
  // stands, so the language around it doesn't matter. "Zebra-ZD420-3-118" for the queue
  // "Zebra-ZD420-3" gives 118, not 3; for "Office", "BigOffice-9" gives nothing, because the name
  // must not start inside a longer word.
  const Case cases[] = {
      {"request id is Office-42 (1 file(s))\n", "Office", 42},
      {"request id is Office-7 (0 file(s))\n", "office", 7},  // CUPS ignores case
      {"request id is Zebra-ZD420-3-118 (1 file(s))\n", "Zebra-ZD420-3",
       118},  // digits in the name
      {"identyfikator żądania to Etykiety-5 (plików: 1)\n", "Etykiety", 5},
      {"идентификатор запроса «Этикетки-12» (1 файл(ов))\n", "Этикетки", 12},
      {"request id is BigOffice-9 (1 file(s))\n", "Office", std::nullopt},  // another queue's name
      {"request id is Office- (1 file(s))\n", "Office", std::nullopt},
      {"", "Office", std::nullopt},
      {"request id is Office-3 (1 file(s))\n", "", std::nullopt},
      {"request id is Office-99999999999 (1 file(s))\n", "Office", std::nullopt},  // beyond int
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cups::parse_request_id(c.out, c.printer), c.id) << c.out << " / " << c.printer;
  }
}

// The state is left unset here; a new record counts as "queued", which the tests below rely on.
cups::JobRecord job(std::string printer, std::optional<std::string> client_ref = std::nullopt) {
  cups::JobRecord record;
  record.source = "local";
  record.printer = std::move(printer);
  record.client_ref = std::move(client_ref);
  return record;
}

TEST(JobHistory, KeepsTheNewestUpToItsCapacityNewestFirst) {
  // Five records in a history of three: ids count on from 1 whatever is dropped, so 1 and 2 fall
  // out and 5, 4, 3 stay.
  cups::JobHistory history(3);
  for (int i = 1; i <= 5; ++i)
    EXPECT_EQ(history.add(job("P" + std::to_string(i))), static_cast<uint64_t>(i));
  const auto jobs = history.list();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].id, 5u);
  EXPECT_EQ(jobs[0].printer, "P5");
  EXPECT_EQ(jobs[2].id, 3u);
  EXPECT_EQ(jobs[2].state, "queued");
  EXPECT_NE(jobs[2].queued_at, cups::TimePoint{});

  // A dropped record can't be changed; a kept one can, and keeps its id whatever the change says.
  EXPECT_FALSE(history.update(2, [](cups::JobRecord& r) { r.state = "sent"; }));
  // The change may write to any field, but the id is put back: 99 does not stick, and the returned
  // record has 4.
  auto changed = history.update(4, [](cups::JobRecord& r) {
    r.state = "sent";
    r.id = 99;
  });
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->id, 4u);
  EXPECT_EQ(history.list()[1].state, "sent");
  EXPECT_FALSE(history.update(6, [](cups::JobRecord&) {}));
}

TEST(JobHistory, DefaultCapacityIsTheLast200) {
  cups::JobHistory history;
  for (int i = 0; i < 250; ++i) history.add(job("P"));
  const auto jobs = history.list();
  ASSERT_EQ(jobs.size(), 200u);
  EXPECT_EQ(jobs.front().id, 250u);
  EXPECT_EQ(jobs.back().id, 51u);
}

TEST(JobHistory, FiltersByClientRefExactly) {
  cups::JobHistory history;
  history.add(job("A", "order-1"));
  history.add(job("B"));
  history.add(job("C", "order-1"));
  history.add(job("D", "Order-1"));
  history.add(job("E", ""));
  const auto found = history.list("order-1");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].printer, "C");
  EXPECT_EQ(found[1].printer, "A");
  // An empty reference is a value of its own: it finds E, whose reference is "", and not B, which
  // has none.
  EXPECT_EQ(history.list("").size(), 1u);
  EXPECT_TRUE(history.list("order-2").empty());
}

// The last to end, not the newest: the tray tells it.
TEST(JobHistory, LastEndedIsTheLatestEndWhateverTheQueueOrder) {
  cups::JobHistory history(3);
  auto end = [&](uint64_t id, const char* state) {
    history.update(id, [&](cups::JobRecord& r) { r.state = state; });
  };
  // Ids start at 1, so 0 stands for no ended job at all.
  auto last = [&] { return history.last_ended().value_or(cups::JobRecord{}).id; };
  const auto older = history.add(job("Jammed"));
  const auto newer = history.add(job("Office"));
  end(older, "processing");
  EXPECT_EQ(last(), 0u);
  end(newer, "canceled");
  EXPECT_EQ(last(), newer);
  // The older job ends last, so it is told although the other one has the higher id.
  end(older, "aborted");
  EXPECT_EQ(last(), older);
  // A change that keeps its end is no new end.
  history.update(newer, [](cups::JobRecord& r) { r.message = "later words"; });
  EXPECT_EQ(last(), older);
  history.add(job("A"));
  history.add(job("B"));  // older goes: the latest end still kept is told
  EXPECT_EQ(last(), newer);
  // The fifth record pushes `newer` out in turn. It never goes through update, so add itself must
  // notice an end state.
  const auto failed = history.add({.printer = "P", .state = "failed"});  // ended as it came
  EXPECT_EQ(last(), failed);
  // Three unfinished jobs push out the last one that ended, and then there is no end to tell.
  for (int i = 0; i < 3; ++i) history.add(job("Q"));
  EXPECT_FALSE(history.last_ended());
}

TEST(JobHistory, WritersAndReadersOnManyThreads) {
  cups::JobHistory history(50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const auto id = history.add(job("P"));
        history.update(id, [](cups::JobRecord& r) { r.state = "sent"; });
        // Ten ids back may be a record another thread added, or one already dropped; update then
        // simply finds nothing. The check on id keeps the unsigned subtraction from going below 1.
        history.update(id > 10 ? id - 10 : id, [](cups::JobRecord& r) { r.state = "completed"; });
        (void)history.list();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto jobs = history.list();
  ASSERT_EQ(jobs.size(), 50u);
  EXPECT_EQ(jobs.front().id, 2000u);
  // 4 threads with 500 adds each give ids 1 to 2000, of which 1951 to 2000 are left. No gap or
  // swap means that taking an id and storing the record happen as one step.
  for (size_t i = 1; i < jobs.size(); ++i) EXPECT_EQ(jobs[i].id + 1, jobs[i - 1].id);
}

TEST(JobHistory, JsonHasEveryFieldAbsentOnesNull) {
  using namespace std::chrono;
  cups::JobRecord cloud;
  cloud.id = 7;
  cloud.source = "cloud";
  cloud.cloud_job_id = "c-1";
  cloud.profile = "label_cdek";
  cloud.printer = "Zebra";
  cloud.format = "zpl";
  cloud.size = 1024;
  cloud.queued_at = sys_days(2025y / 3 / 1) + 9h + 30min + 250ms;
  cloud.sent_at = cloud.queued_at + 1s;
  cloud.ended_at = cloud.queued_at + 61s + 5ms;
  cloud.cups_job_id = 42;
  cloud.state = "aborted";
  cloud.reason = "aborted-by-system";
  cloud.message = "Paper jam \"tray 1\"";
  cups::JobRecord local;
  local.id = 8;
  local.source = "local";
  local.profile = "receipt_a4";
  local.printer = "Office";
  local.format = "pdf";
  local.client_ref = "order-17";
  // The last millisecond of a year: the text must keep .999 and not round up into the next day.
  local.queued_at = sys_days(2025y / 12 / 31) + 23h + 59min + 59s + 999ms;

  // Optional fields that were never set come out as null, while reason and message are plain text
  // and come out as empty strings. The jobs stand in the order they were passed.
  EXPECT_EQ(
      cups::jobs_to_json({local, cloud}),
      R"({"jobs":[{"id":8,"source":"local","cloud_job_id":null,"profile":"receipt_a4","printer":"Office",)"
      R"("format":"pdf","size":null,"client_ref":"order-17","queued_at":"2025-12-31T23:59:59.999Z",)"
      R"("sent_at":null,"ended_at":null,"cups_job_id":null,"state":"queued","reason":"","message":""},)"
      R"({"id":7,"source":"cloud","cloud_job_id":"c-1","profile":"label_cdek","printer":"Zebra",)"
      R"("format":"zpl","size":1024,"client_ref":null,"queued_at":"2025-03-01T09:30:00.250Z",)"
      R"("sent_at":"2025-03-01T09:30:01.250Z","ended_at":"2025-03-01T09:31:01.255Z","cups_job_id":42,)"
      R"("state":"aborted","reason":"aborted-by-system","message":"Paper jam \"tray 1\""}]})");
  EXPECT_EQ(cups::jobs_to_json({}), R"({"jobs":[]})");
}

TEST(JobHistory, EndStates) {
  for (const char* state : {"completed", "canceled", "aborted", "failed", "unknown"}) {
    EXPECT_TRUE(cups::is_end_state(state)) << state;
  }
  // A stopped job may go on later, so it is no end; the empty state is none either.
  for (const char* state : {"queued", "sent", "pending", "held", "processing", "stopped", ""}) {
    EXPECT_FALSE(cups::is_end_state(state)) << state;
  }
}

TEST(PrinterStatus, ReadinessInOneWord) {
  struct Case {
    cups::PrinterStatus status;
    const char* readiness;
  };
  // The cases fix an order: a stopped queue is "stopped" even if it also refuses jobs, then
  // refused jobs or a reason that needs a person give "attention", even while printing, and only
  // then is it "busy" or "ready". An unfamiliar reason still counts by its "-error" ending, as
  // "some-vendor-error" does, while "media-low-warning" does not count.
  const Case cases[] = {
      {{"P", "idle", true, {}, ""}, "ready"},
      {{"P", "printing", true, {}, ""}, "busy"},
      {{"P", "stopped", true, {"paused"}, "Out of labels"}, "stopped"},
      {{"P", "stopped", false, {"paused"}, ""}, "stopped"},
      {{"P", "idle", false, {}, "Rejecting Jobs"}, "attention"},
      {{"P", "idle", true, {"media-empty-error"}, ""}, "attention"},
      {{"P", "printing", true, {"media-empty-warning"}, ""},
       "attention"},  // no labels is no labels
      {{"P", "idle", true, {"offline-report"}, "Printer is not responding"}, "attention"},
      {{"P", "idle", true, {"door-open"}, ""}, "attention"},
      {{"P", "idle", true, {"some-vendor-error"}, ""}, "attention"},
      {{"P", "idle", true, {"media-low-warning"}, ""}, "ready"},
      {{"P", "printing", true, {"connecting-to-device"}, ""}, "busy"},
      {{"P", "idle", true, {"cups-waiting-for-job-completed"}, ""}, "ready"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cups::readiness(c.status), c.readiness)
        << c.status.state << " " << c.status.accepting_jobs << " "
        << (c.status.state_reasons.empty() ? "" : c.status.state_reasons[0]);
  }
}

TEST(PrinterStatus, Json) {
  // readiness is not among the values passed in; it is worked out from the status while the body
  // is written.
  EXPECT_EQ(
      cups::printer_statuses_to_json({{"Office", "idle", true, {}, ""},
                                      {"Zebra", "stopped", true, {"paused"}, "Out of labels"}}),
      R"({"printers":[{"name":"Office","state":"idle","accepting_jobs":true,"state_reasons":[],)"
      R"("state_message":"","readiness":"ready"},{"name":"Zebra","state":"stopped","accepting_jobs":true,)"
      R"("state_reasons":["paused"],"state_message":"Out of labels","readiness":"stopped"}]})");
  EXPECT_EQ(cups::printer_statuses_to_json({}), R"({"printers":[]})");
}

}  // namespace

namespace cups_outcome {

TEST(JobOutcome, WhatLpSaidDecidesTheRecordsNextState) {
  struct Case {
    const char* name;
    Result<cups::LpAccepted> outcome;
    const char* state;
    std::optional<int> cups_job_id;
    std::optional<std::uint64_t> size;
    const char* message;
    // Whether record_outcome gives the record back for following, which needs a CUPS id to ask
    // about.
    bool followed;
    bool ended;
  };
  // Three ways it can go: a named id is followed; a job taken without an id ends as "unknown",
  // since nothing can be asked about it; a failure ends with lp's own words as the message.
  const Case cases[] = {
      {"accepted", cups::LpAccepted{"request id is Zebra-42 (1 file(s))\n", 120}, "sent", 42, 120,
       "", true, false},
      {"accepted, no id", cups::LpAccepted{"done\n", 5}, "unknown", std::nullopt, 5,
       "lp named no CUPS job id", false, true},
      {"failed",
       std::unexpected(Error{"lp (raw) failed: lp: The printer or class does not exist."}),
       "failed", std::nullopt, std::nullopt,
       "lp (raw) failed: lp: The printer or class does not exist.", false, true},
  };
  for (const auto& c : cases) {
    cups::JobHistory history;
    const auto id = history.add({.source = "local", .printer = "Zebra", .format = "zpl"});
    const auto followed = cups::record_outcome(history, id, c.outcome);
    const cups::JobRecord record = history.list().front();
    EXPECT_EQ(followed.has_value(), c.followed) << c.name;
    if (followed) {
      EXPECT_EQ(*followed, record) << c.name;
    }
    EXPECT_EQ(record.state, c.state) << c.name;
    EXPECT_EQ(record.cups_job_id, c.cups_job_id) << c.name;
    EXPECT_EQ(record.size, c.size) << c.name;
    EXPECT_EQ(record.message, c.message) << c.name;
    EXPECT_EQ(record.ended_at.has_value(), c.ended) << c.name;
    // Sent means that lp took the job, so the time is set even when no id was found and the record
    // has already ended.
    EXPECT_EQ(record.sent_at.has_value(), c.outcome.has_value()) << c.name;
  }
  // A record the history no longer holds: nothing to follow, nothing changed.
  cups::JobHistory small(1);
  const auto gone = small.add({.printer = "Zebra"});
  small.add({.printer = "Zebra"});
  // The one place is held by the second record, with the same printer name; the late outcome must
  // not be written to it by mistake.
  EXPECT_FALSE(cups::record_outcome(small, gone, cups::LpAccepted{"request id is Zebra-1", 1}));
  EXPECT_EQ(small.list().front().state, "queued");
}

}  // namespace cups_outcome
