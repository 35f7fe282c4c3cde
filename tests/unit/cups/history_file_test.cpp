// The job history as the next run reads it: what is kept (the last day, at most 200), every
// field back as it was, a claim by client_ref, and a damaged text refused with what is wrong.
#include "cups/history_file.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Covers a job list's way out to text and back, the cut that decides which records are kept, and
// the way restored records rejoin a live history. The helper below builds a plain record with
// fixed names and leaves every other field at its default, so a test sets by hand only the state,
// ref or end time it is about. Lists go into the cut newest first and come out oldest first, the
// same rising order of ids the reader and the restore are given. The last test runs the whole path
// through a real file written by the keeper.
cups::JobRecord record(std::uint64_t id, cups::TimePoint queued) {
  return {.id = id,
          .source = "local",
          .profile = "label",
          .printer = "Zebra",
          .format = "zpl",
          .queued_at = queued};
}

TEST(HistoryFile, EveryFieldComesBackAsItWas) {
  const cups::TimePoint t = std::chrono::system_clock::now();
  // Ids rise because the reader refuses a job that does not follow the one before it. Between them
  // the three records fill every field and also leave optional ones empty; the last holds a
  // default answer, which must come back as an answer and not as none.
  const std::vector<cups::JobRecord> records = {
      {.id = 41,
       .source = "cloud",
       .cloud_job_id = "job-1",
       .profile = "receipt_a4",
       .printer = "Office",
       .format = "pdf",
       .size = 1234,
       .queued_at = t - 2s,
       .sent_at = t - 1s,
       .ended_at = t,
       .cups_job_id = 118,
       .state = "aborted",
       .reason = "job-canceled-at-device",
       .message = "Out of labels \"Zebra\" ✓"},
      {.id = 42,
       .source = "local",
       .profile = "other",
       .client_ref = "order-1042-print-1",
       .queued_at = t,
       .state = "failed",
       .message = "Profile 'other' is not configured and no default printer found.",
       .answer = cups::PrintAnswer{400,
                                   "Profile 'other' is not configured and no default "
                                   "printer found."}},
      {.id = 43,
       .source = "local",
       .client_ref = "r",
       .queued_at = t,
       .answer = cups::PrintAnswer{}},
  };
  auto back = cups::history_from_text(cups::history_to_text(records));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // Times are kept to the millisecond, as /jobs shows them.
  auto to_ms = [](std::vector<cups::JobRecord> list) {
    // The list came in by value, so rounding here leaves `records` untouched.
    for (auto& r : list) {
      r.queued_at = std::chrono::floor<std::chrono::milliseconds>(r.queued_at);
      // These two times may be unset; an empty one stays empty and must not be dereferenced.
      for (auto* time : {&r.sent_at, &r.ended_at})
        if (*time) *time = std::chrono::floor<std::chrono::milliseconds>(**time);
    }
    return list;
  };
  EXPECT_EQ(*back, to_ms(records));
}

TEST(HistoryFile, KeepsTheLastDayAndAtMostTheLimit) {
  const cups::TimePoint now = std::chrono::system_clock::now();
  std::vector<cups::JobRecord> newest_first;
  // Id 300 was queued 1 minute ago and id 1 was queued 300 minutes ago.
  for (std::uint64_t id = 300; id >= 1; --id)
    newest_first.push_back(record(id, now - std::chrono::minutes(301 - static_cast<long>(id))));
  // 300 minutes of jobs, a job a minute: the newest 200.
  auto kept = cups::records_to_keep(newest_first, now);
  // The oldest job is only 5 hours old, so the day does not cut anything here and the count alone
  // drops ids 1 to 100.
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front().id, 101u);
  EXPECT_EQ(kept.back().id, 300u);
  // A job every 10 minutes: only those of the last day (24 h = 144 of them).
  for (auto& r : newest_first)
    r.queued_at = now - std::chrono::minutes(10 * (300 - static_cast<long>(r.id)));
  kept = cups::records_to_keep(newest_first, now);
  // Id 156 is exactly 10 * (300 - 156) = 1440 minutes old and still kept; id 155, at 1450, is
  // dropped. At 145 records the limit of 200 plays no part.
  EXPECT_EQ(kept.size(), 145u);  // 0 min … 1440 min ago
  EXPECT_EQ(kept.back().id, 300u);
  EXPECT_TRUE(cups::records_to_keep({}, now).empty());
}

TEST(HistoryFile, ADamagedTextSaysWhatIsWrong) {
  // A complete record that reads without error, so each refusal built from it below comes from the
  // one thing changed.
  const std::string one =
      R"({"id":1,"source":"local","cloud_job_id":null,"profile":"p","printer":"q","format":"zpl",)"
      R"("size":null,"client_ref":"r","queued_at":1,"sent_at":null,"ended_at":null,)"
      R"("cups_job_id":null,"state":"queued","reason":"","message":"","answer":null})";
  ASSERT_TRUE(cups::history_from_text(R"({"jobs":[)" + one + "]}"));
  struct Case {
    std::string text;
    std::string error;
  };
  // An empty `error` means the wording is not compared, only that there is some. The last case
  // repeats an id, which breaks the rising order.
  const Case cases[] = {
      {R"({"jobs":[{"id":1,"source":"local","profile":)", ""},  // cut off: the parser's words
      {"", ""},
      {R"({"jobs":{}})", "no list of jobs"},
      {"[]", "no list of jobs"},
      {R"({"jobs":[7]})", "a job is not an object"},
      {R"({"jobs":[{"id":1}]})", "job 1: `source` is not a string"},
      {R"({"jobs":[)" + one + "," + one + "]}", "job 1 does not follow job 1"},
  };
  for (const auto& c : cases) {
    auto read = cups::history_from_text(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(read.error().message, c.error) << c.text;
    }
    EXPECT_FALSE(read.error().message.empty());
  }
  auto wrong = one;
  // The 13 characters replaced are exactly `"answer":null`, so the closing brace stays and the
  // text is still valid JSON. The refusal therefore comes from the check of the field, not from
  // the parser.
  wrong.replace(wrong.find(R"("answer":null)"), 13, R"("answer":{"status":"200"})");
  auto read = cups::history_from_text(R"({"jobs":[)" + wrong + "]}");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "job 1: `answer` is not an answer");
}

TEST(HistoryFile, RestoredRecordsGoOnFromWhereTheyWere) {
  const cups::TimePoint now = std::chrono::system_clock::now();
  // One record for each way a run can leave a job: ended, handed to CUPS and not ended, and never
  // handed over.
  std::vector<cups::JobRecord> kept = {record(7, now), record(8, now), record(9, now)};
  kept[0].state = "completed";
  kept[0].ended_at = now;
  kept[1].state = "pending";
  kept[1].cups_job_id = 5;
  kept[2].client_ref = "r-9";  // still in the queue when the last run ended
  // Works on the list in place, and must run before the restore so that the history receives the
  // settled states.
  cups::settle_restored(kept, now);
  EXPECT_EQ(kept[2].state, "unknown");
  EXPECT_EQ(kept[2].message, "The agent stopped while this job was in its queue");
  EXPECT_FALSE(cups::still_followed(kept[0]));
  EXPECT_TRUE(cups::still_followed(kept[1]));
  EXPECT_FALSE(cups::still_followed(kept[2]));

  cups::JobHistory history;
  int changes = 0;
  // Set before the restore, so that a restore which reported itself as a change would be counted.
  history.on_change([&] { ++changes; });
  history.restore(kept);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(history.last_ended()->id, 9u);  // it ended last (now, at the restore)
  // A claim finds the restored record by its ref; a new one takes the next id.
  auto found = history.claim({.client_ref = "r-9"});
  EXPECT_EQ(found.id, 9u);
  EXPECT_FALSE(found.fresh);
  auto fresh = history.claim({.client_ref = "r-10"});
  // Numbering goes on from the highest restored id, 9.
  EXPECT_EQ(fresh.id, 10u);
  EXPECT_TRUE(fresh.fresh);
  // Two claims but one change: finding an existing record does not count as one.
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(history.list().front().client_ref, "r-10");
}

TEST(HistoryFile, WrittenWholeAndOwnerOnlyByTheKeeper) {
  TempDir dir;
  const auto file = dir.path() / "state" / "jobs.json";
  auto history = std::make_shared<cups::JobHistory>();
  cups::HistoryKeeper keeper(history, file, 10ms);
  // The callback holds the keeper by reference, so nothing may change the history once the keeper
  // is gone.
  history->on_change([&] { keeper.changed(); });
  keeper.start();
  for (int i = 0; i < 50; ++i) history->add({.source = "local", .client_ref = std::to_string(i)});
  // The adds can outrun the 10 ms delay, so the file is sure to be complete only after this
  // returns.
  keeper.stop();  // writes what is left
  auto back = cups::load_history(file);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->size(), 50u);
  // The mask leaves out the set-id and sticky bits. The test never creates `state` itself, so the
  // directory's mode checked next is the keeper's doing.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // No temporary file left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
  // A file that does not exist reads as an empty history; an error would make `value()` throw.
  EXPECT_TRUE(cups::load_history(dir.path() / "none.json").value().empty());
}

}  // namespace
