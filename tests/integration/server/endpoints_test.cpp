// The endpoints over real sockets: exact bodies, errors, log lines, the JSON body rules, and a
// print request that ends as a job printed by the queue worker through the fake lp.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixture.hpp"
#include "log_capture.hpp"
#include "oms/http_client.hpp"
#include "pairing/pairing.hpp"
#include "queue/worker.hpp"

namespace {

using test_http::http::verb;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const test_http::Headers kJson = {{"Authorization", std::string("Bearer ") + kToken},
                                  {"Content-Type", "application/json"}};

// Joins the strings without escaping them, so a caller has to escape quotes itself. The default
// data is Base64 for "^XA".
std::string print_body(const std::string& profile, const std::string& format = "zpl",
                       const std::string& data = "XlhB") {
  return R"({"profile_id":")" + profile + R"(","format":")" + format + R"(","data":")" + data +
         R"("})";
}

// Names and default come from two separate lpstat runs, "-e" and "-d", each with its own reply.
// Calling this again replaces both, which lets a test repair a broken lpstat.
void two_printers(FakeCups& cups,
                  const std::string& default_line = "system default destination: Office\n") {
  cups.reply("lpstat", "-e", ToolReply{.out = "Office\nЛейбл-принтер\n"});
  cups.reply("lpstat", "-d", ToolReply{.out = default_line});
}

TEST_F(ServerTest, StatusFollowsThePairingToken) {
  start();
  const auto body = [&] { return call(verb::get, "/status").body; };
  EXPECT_EQ(body(), R"({"ok":true,"version":"0.1.3","authorized":false})");
  // The guard returned by write() is a temporary that is gone at the end of the statement, so the
  // next request doesn't wait for it.
  state->settings->write()->pair_token = "t";
  EXPECT_EQ(body(), R"({"ok":true,"version":"0.1.3","authorized":true})");
  // The route doesn't check the token it is sent: a wrong one still gets the full answer, and
  // "authorized" speaks of the agent, not of the caller.
  auto answer = call(verb::get, "/status", {{"Authorization", "Bearer wrong"}});
  EXPECT_EQ(answer.body, R"({"ok":true,"version":"0.1.3","authorized":true})");
  EXPECT_EQ(answer.header("content-type"), "application/json");
  state->settings->write()->pair_token.reset();
  EXPECT_EQ(body(), R"({"ok":true,"version":"0.1.3","authorized":false})");
}

TEST_F(ServerTest, StatusWaitsForASettingsWriteUnderWayAndSeesItsResult) {
  start();
  // Held in a variable, so the settings stay locked for writing while the request comes in.
  auto writing = state->settings->write();
  auto answer = std::async(std::launch::async, [&] { return call(verb::get, "/status").body; });
  // The timeout is the expected result: the request is under way but can't read the settings yet.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  writing->pair_token = "t";
  // Has to come before get(), or the test would wait for an answer that is itself waiting for this
  // lock.
  writing.release();
  EXPECT_EQ(answer.get(), R"({"ok":true,"version":"0.1.3","authorized":true})");
}

TEST_F(ServerTest, PrintersListsEveryPrinterInOrder) {
  start(paired());
  two_printers(cups);
  auto answer = call(verb::get, "/printers?refresh=1", kJson);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  EXPECT_EQ(
      answer.body,
      R"({"printers":[{"name":"Office","is_default":true},{"name":"Лейбл-принтер","is_default":false}]})");

  // lpstat succeeds but prints nothing: an empty list, not a failure.
  cups.reply("lpstat", "-e", ToolReply{});
  EXPECT_EQ(call(verb::get, "/printers", kJson).body, R"({"printers":[]})");
}

TEST_F(ServerTest, PrintersFailureIsLoggedNotSent) {
  LogCapture log("server");
  start(paired());
  cups.reply("lpstat", ToolReply{.err = "scheduler is not running", .exit_code = 1});
  auto answer = call(verb::get, "/printers", kJson);
  EXPECT_EQ(answer.status, 500);
  // The same body as for no printers at all, so only the status tells a client that the listing
  // failed. The reason goes to the log alone.
  EXPECT_EQ(answer.body, R"({"printers":[]})");
  EXPECT_THAT(log.lines(),
              ::testing::Contains(StartsWith("ERROR Failed to list printers: lpstat -e failed")));

  // Nothing is cached: the next request asks again.
  two_printers(cups);
  EXPECT_EQ(call(verb::get, "/printers", kJson).status, 200);
}

TEST_F(ServerTest, PrintersWhenLpstatCannotRun) {
  LogCapture log("server");
  start(paired());
  // This time lpstat can't be started, where the test above had it run and fail; the log then
  // carries the system's error text.
  cups.remove("lpstat");
  cups.isolate_path();
  auto answer = call(verb::get, "/printers", kJson);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"printers":[]})");
  EXPECT_THAT(log.lines(), ::testing::Contains(AllOf(StartsWith("ERROR Failed to list printers: "),
                                                     HasSubstr("os error"))));
}

struct PrintCase {
  std::string name;
  std::map<std::string, std::string> profiles;
  std::string profile;
  std::string format;
  std::optional<std::string> default_line;  // nothing: lpstat fails
  unsigned status;
  std::string body;
  std::optional<std::string> printer;  // the queued job's printer, if one is queued
  bool lists;                          // whether the printers were asked for
};

TEST_F(ServerTest, PrintResolvesThePrinterAndQueues) {
  LogCapture log("server");
  start(paired());
  const std::string no_default = "no system default destination\n";
  // A profile that is in the map settles the printer at once, even when the printer is an empty
  // string or lpstat is broken. Names are matched with regard to case, so "Label_cdek" misses
  // "label_cdek" and falls back to the default printer. Having no default is the caller's problem,
  // 400; a listing that fails is the agent's, 500.
  const std::vector<PrintCase> cases = {
      {"mapped",
       {{"label_cdek", "Zebra"}},
       "label_cdek",
       "zpl",
       no_default,
       200,
       R"({"ok":true})",
       "Zebra",
       false},
      {"mapped to a printer that doesn't exist",
       {{"a", ""}},
       "a",
       "docx",
       no_default,
       200,
       R"({"ok":true})",
       "",
       false},
      {"mapped, lpstat broken",
       {{"a", "Zebra"}},
       "a",
       "PdF",
       std::nullopt,
       200,
       R"({"ok":true})",
       "Zebra",
       false},
      {"unmapped: default printer",
       {{"label_cdek", "Zebra"}},
       "Label_cdek",
       "ZPL",
       "system default destination: Office\n",
       200,
       R"({"ok":true})",
       "Office",
       true},
      {"empty map: default printer",
       {},
       "",
       "pdf",
       "system default destination: Лейбл-принтер\n",
       200,
       R"({"ok":true})",
       "Лейбл-принтер",
       true},
      {"unmapped, no default",
       {},
       "receipt_a4",
       "pdf",
       no_default,
       400,
       R"({"ok":false,"error":"Profile 'receipt_a4' is not configured and no default printer found."})",
       std::nullopt,
       true},
      {"unmapped, quote in the name",
       {},
       "x\"y",
       "pdf",
       no_default,
       400,
       R"({"ok":false,"error":"Profile 'x\"y' is not configured and no default printer found."})",
       std::nullopt,
       true},
      {"unmapped, listing fails",
       {},
       "receipt_a4",
       "pdf",
       std::nullopt,
       500,
       R"({"ok":false,"error":"Failed to query system printers: lpstat -e failed"})",
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changed while the server runs: each request looks its profile up in the current settings.
    state->settings->write()->profiles = c.profiles;
    if (c.default_line) {
      two_printers(cups, *c.default_line);
    } else {
      // Failing "-e" is enough, as the expected error names that call.
      cups.reply("lpstat", "-e", ToolReply{.exit_code = 1});
    }
    const auto calls_before = cups.calls().size();
    // print_body doesn't escape, so the quote in x"y is escaped here. The expected error shows it
    // escaped again on the way out.
    auto answer = call(verb::post, "/print", kJson,
                       print_body(c.profile == "x\"y" ? "x\\\"y" : c.profile, c.format));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    // Compares the number of tool calls before and after the request, so a mapped profile is shown
    // to start no lpstat at all.
    EXPECT_EQ(cups.calls().size() > calls_before, c.lists);
    // Taking the jobs also empties the queue, so each case sees only its own.
    auto jobs_queued = queued();
    if (c.printer) {
      ASSERT_EQ(jobs_queued.size(), 1u);
      EXPECT_EQ(jobs_queued[0].printer_name, *c.printer);
      EXPECT_EQ(jobs_queued[0].format, c.format);  // passed on unchanged
      EXPECT_EQ(jobs_queued[0].data, "XlhB");
      EXPECT_FALSE(jobs_queued[0].job_id.has_value());
      EXPECT_FALSE(jobs_queued[0].pair_token.has_value());
    } else {
      EXPECT_TRUE(jobs_queued.empty());
    }
  }
  // The fallback says so once per use; nothing else of the handler is logged.
  std::vector<std::string> warnings;
  // INFO lines are left out; what remains must be exactly the two fallback warnings. The refused
  // and failed requests add none.
  for (const auto& line : log.lines()) {
    if (!line.starts_with("INFO ")) warnings.push_back(line);
  }
  EXPECT_THAT(warnings,
              ::testing::ElementsAre(
                  "WARN Профиль 'Label_cdek' не настроен. Используем принтер по умолчанию: Office",
                  "WARN Профиль '' не настроен. Используем принтер по умолчанию: Лейбл-принтер"));
}

TEST_F(ServerTest, PrintCarriesTheProfilesOwnLpOptions) {
  config::Settings settings = paired({{"receipt_a4", "Office"}, {"label_post", "Rollo"}});
  // Set for one of the two profiles only, so the second request shows that options don't leak from
  // one profile to another.
  settings.profile_options["receipt_a4"] = {"iso_a4_210x297mm", "fit", "landscape"};
  start(settings);
  ASSERT_EQ(call(verb::post, "/print", kJson, print_body("receipt_a4", "pdf")).status, 200);
  ASSERT_EQ(call(verb::post, "/print", kJson, print_body("label_post", "pdf")).status, 200);
  auto sent = queued();
  ASSERT_EQ(sent.size(), 2u);
  // The three settings become lp options in a fixed order: media, scaling, orientation. Landscape
  // is sent as 4, the IPP value for it.
  EXPECT_EQ(sent[0].lp_options,
            (std::vector<std::string>{"media=iso_a4_210x297mm", "print-scaling=fit",
                                      "orientation-requested=4"}));
  EXPECT_TRUE(sent[1].lp_options.empty());  // a profile without options prints as it always did
}

TEST_F(ServerTest, PrintWhenTheQueueIsClosed) {
  start(paired({{"a", "Zebra"}}));
  jobs.reset();  // the worker is gone
  auto answer = call(verb::post, "/print", kJson, print_body("a"));
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"ok":false,"error":"Failed to queue print job"})");
  // Recorded all the same, as a job that never reached CUPS.
  const auto recorded = history->list();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].state, "failed");
  EXPECT_EQ(recorded[0].message, "Failed to queue print job");
}

// Each queued job is in "/jobs" at once, with what the request said; client_ref finds it.
TEST_F(ServerTest, JobsListsQueuedJobsFoundByClientRef) {
  start(paired({{"label_cdek", "Zebra"}}));
  const std::string with_ref =
      R"({"profile_id":"label_cdek","format":"zpl","data":"XlhB","client_ref":"order 17&b"})";
  ASSERT_EQ(call(verb::post, "/print", kJson, print_body("label_cdek")).status, 200);
  ASSERT_EQ(call(verb::post, "/print", kJson, with_ref).status, 200);

  auto all = call(verb::get, "/jobs", kJson);
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.header("content-type"), "application/json");
  auto listed = nlohmann::json::parse(all.body)["jobs"];
  ASSERT_EQ(listed.size(), 2u);
  // The list runs newest first: the request with the reference was sent second and comes out on
  // top.
  EXPECT_EQ(listed[0]["client_ref"], "order 17&b");
  // A job sent without a reference still has the key, with null as its value.
  EXPECT_EQ(listed[1]["client_ref"], nullptr);
  for (const auto& job : listed) {
    EXPECT_EQ(job["source"], "local");
    EXPECT_EQ(job["profile"], "label_cdek");
    EXPECT_EQ(job["printer"], "Zebra");
    EXPECT_EQ(job["format"], "zpl");
    EXPECT_EQ(job["state"], "queued");
    // Nothing has gone to lp yet, so there is no CUPS number to show.
    EXPECT_EQ(job["cups_job_id"], nullptr);
  }
  // The worker gets the record's number with the job.
  const auto queued_jobs = queued();
  ASSERT_EQ(queued_jobs.size(), 2u);
  // The two lists run in opposite directions: the queue keeps the order of sending, so its second
  // job is the first one listed.
  EXPECT_EQ(queued_jobs[1].record, listed[0]["id"].get<std::uint64_t>());

  // %20 is a space and %26 an ampersand. The value must be decoded only after the query is split,
  // or "b" would be read as another parameter.
  auto found =
      nlohmann::json::parse(call(verb::get, "/jobs?client_ref=order%2017%26b", kJson).body);
  ASSERT_EQ(found["jobs"].size(), 1u);
  EXPECT_EQ(found["jobs"][0]["id"], listed[0]["id"]);
  // The whole reference has to match; the leading word of "order 17&b" finds nothing, and that is
  // an empty list, not an error.
  EXPECT_EQ(call(verb::get, "/jobs?client_ref=order", kJson).body, R"({"jobs":[]})");
  // "%zz" isn't a valid percent escape, so the request is refused instead of being searched for
  // literally.
  auto bad = call(verb::get, "/jobs?client_ref=%zz", kJson);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"The query string is not valid"})");
}

// Without a scheduler the readiness route says why, as JSON.
TEST_F(ServerTest, PrintersStatusWithoutCups) {
  LogCapture log("server");
  start(paired());
  const char* old = std::getenv("CUPS_SERVER");
  // The value is copied before setenv can invalidate the pointer; afterwards the pointer serves
  // only to tell whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("CUPS_SERVER", (dir / "no-cups.sock").c_str(), 1);
  auto answer = call(verb::get, "/printers/status", kJson);
  // The variable belongs to the whole process, so it is put back before the checks, and an unset
  // one is unset again, not left empty.
  if (old)
    ::setenv("CUPS_SERVER", saved.c_str(), 1);
  else
    ::unsetenv("CUPS_SERVER");
  EXPECT_EQ(answer.status, 500);
  // Here the reason is sent to the client as well as logged, unlike "/printers", which answers a
  // failure with an empty list only.
  EXPECT_EQ(answer.body, R"({"printers":[],"error":"Can't reach the CUPS scheduler at )" +
                             (dir / "no-cups.sock").string() +
                             R"x(: No such file or directory (os error 2)"})x");
  EXPECT_THAT(log.lines(),
              ::testing::Contains(StartsWith("ERROR Failed to read printer states: Can't reach")));
}

struct BodyCase {
  std::optional<std::string> content_type;
  std::string body;
  unsigned status;
  std::string text;  // the whole answer, or its start for parser descriptions
  // False where only the start of the message is compared, because the rest depends on parser
  // detail such as the column.
  bool exact = true;
};

TEST_F(ServerTest, PrintBodyRules) {
  start(paired({{"label", "Zebra"}}));
  const std::string ok = print_body("label");
  const std::string unsupported = "Expected request with `Content-Type: application/json`";
  const std::string syntax = "Failed to parse the request body as JSON: ";
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  // Three checks in turn: the content type gives 415, JSON syntax 400, and the shape of the value
  // 422. Columns count from 1 and point at the last character of the offending token: in
  // {"profile_id":"label",} the closing brace is character 23. An array is accepted as the fields
  // in order, and unknown fields are ignored, though a repeated key inside one is not. Data that
  // is no Base64 still gets 200, because decoding is left to the worker.
  const std::vector<BodyCase> cases = {
      {std::nullopt, ok, 415, unsupported},
      {"text/plain", ok, 415, unsupported},
      {"text/json", ok, 415, unsupported},
      {"application/jsonp", ok, 415, unsupported},
      {"application/", ok, 415, unsupported},
      {"application/json; charset=utf-8", ok, 200, R"({"ok":true})"},
      {"APPLICATION/JSON", ok, 200, R"({"ok":true})"},
      {"application/vnd.api+json", ok, 200, R"({"ok":true})"},
      {"application/json", R"(["label","pdf","JVBERg=="])", 200, R"({"ok":true})"},
      {"application/json",
       R"({"profile_id":"label","format":"pdf","data":"not base64!","copies":2,"x":{}})", 200,
       R"({"ok":true})"},
      {"application/json", "", 400, syntax + "EOF while parsing a value at line 1 column 0"},
      {"application/json", "{", 400, syntax + "EOF while parsing an object at line 1 column 1"},
      {"application/json", "{'profile_id':1}", 400,
       syntax + "key must be a string at line 1 column 2"},
      {"application/json", ok + " x", 400, syntax + "trailing characters at line 1 column", false},
      {"application/json", R"({"profile_id":"label",})", 400,
       syntax + "trailing comma at line 1 column 23"},
      {"application/json", R"({"profile_id":"label","format":"pdf"})", 422,
       data + "missing field `data` at line 1 column 37"},
      {"application/json", "{\n  \"profile_id\": 5,\n  \"format\": \"pdf\", \"data\": \"\"}", 422,
       data + "profile_id: invalid type: integer `5`, expected a string at line 2 column 17"},
      {"application/json", R"({"profile_id":"label","format":null,"data":""})", 422,
       data + "format: invalid type: null, expected a string at line 1 column 35"},
      {"application/json", R"({"profile_id":"label","format":"pdf","data":"","format":"zpl"})", 422,
       data + "duplicate field `format` at line 1 column 55"},
      {"application/json", R"({"profile_id":"label","format":"pdf","data":"","x":{"k":1,"k":2}})",
       422, data + "duplicate field `k`", false},
      {"application/json", R"(["label","pdf"])", 422,
       data + "invalid length 2, expected struct PrintRequest with 3 elements at line 1 column 15"},
      {"application/json", R"("label")", 422,
       data + "invalid type: string \"label\", expected struct PrintRequest", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("(none)") + " " + c.body);
    test_http::Headers headers = {{"Authorization", std::string("Bearer ") + kToken}};
    // With no value the header is left out altogether, which is a different case from an unknown
    // type.
    if (c.content_type) headers.emplace_back("Content-Type", *c.content_type);
    auto answer = call(verb::post, "/print", headers, c.body);
    EXPECT_EQ(answer.status, c.status);
    if (c.exact) {
      EXPECT_EQ(answer.body, c.text);
    } else {
      EXPECT_THAT(answer.body, StartsWith(c.text));
    }
    // Errors in the body are plain text, while those from the print handler itself are JSON.
    if (c.status != 200) {
      EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
    }
    // Doubles as a check that a refused body queues nothing; reading the queue also empties it for
    // the next case.
    EXPECT_EQ(queued().size(), c.status == 200 ? 1u : 0u);
  }
}

TEST_F(ServerTest, PairBodyRulesOpenNoDialog) {
  start();
  EXPECT_EQ(
      call(verb::post, "/pair", {{"Content-Type", "text/plain"}}, R"({"app_name":"Shop"})").status,
      415);
  EXPECT_EQ(call(verb::post, "/pair", {{"Content-Type", "application/json"}}, "{").status, 400);
  auto missing =
      call(verb::post, "/pair", {{"Content-Type", "application/json"}}, R"({"lang":"pl"})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_THAT(missing.body, HasSubstr("missing field `app_name`"));
  auto short_array =
      call(verb::post, "/pair", {{"Content-Type", "application/json"}}, R"(["Shop"])");
  EXPECT_EQ(short_array.status, 422);
  // The server's threads share this record with the test, so it is read under the shell's mutex.
  std::lock_guard lock(shell->mutex());
  EXPECT_TRUE(shell->asked.empty());
  // A request that fails to parse must leave no trace in the pairing state either, not just open
  // no window.
  EXPECT_FALSE(state->pairing->last_request.has_value());
}

TEST_F(ServerTest, PairIsAnsweredWhenTheUserDecides) {
  start();
  // Runs on another thread because the answer doesn't come until the dialog is decided, which this
  // thread does below.
  auto pending = std::async(std::launch::async, [&] {
    return call(verb::post, "/pair",
                {{"Content-Type", "application/json"}, {"Origin", "http://localhost:8080"}},
                R"(["Shop & Co",null])");
  });
  // The decision must not come before the dialog: until the request is pending there is nothing
  // for pair_confirm to refuse.
  ASSERT_TRUE(shell->wait_for_window("pair_dialog", std::chrono::seconds(20)));
  pairing::pair_confirm(*state->pairing, false);
  auto answer = pending.get();
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, R"({"ok":false,"error":"Access denied"})");
  // The refusal carries the origin header too; without it a browser would hide the answer from the
  // page that asked.
  EXPECT_EQ(answer.header("access-control-allow-origin"), "http://localhost:8080");
}

TEST_F(ServerTest, PairRequestEndsQuietlyWhenThePageGoesAway) {
  start();
  // Builds and writes the request by hand, since Connection::request would go on to read an answer
  // and block until the dialog is decided.
  test_http::Connection connection(port);
  test_http::http::request<test_http::http::string_body> request{verb::post, "/pair", 11};
  request.set(test_http::http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(test_http::http::field::content_type, "application/json");
  request.body() = R"({"app_name":"Shop"})";
  request.prepare_payload();
  test_http::http::write(connection.socket(), request);
  ASSERT_TRUE(shell->wait_for_window("pair_dialog", std::chrono::seconds(20)));

  // The page gives up: the server ends the request at once and closes without a word.
  connection.socket().shutdown(test_http::tcp::socket::shutdown_send);
  // Closing the sending side is all the page does, so its socket can still receive. An answer sent
  // by the server would show up here as a byte and fail the check.
  EXPECT_TRUE(connection.closed_by_peer());

  // The dialog's later answer finds nobody: no token is created.
  {
    std::lock_guard lock(state->pairing->pending_mutex);
    // The request is over but its dialog is still waiting, so the confirmation below does reach a
    // pending pairing and isn't just ignored for lack of one.
    EXPECT_TRUE(state->pairing->pending.has_value());
  }
  pairing::pair_confirm(*state->pairing, true);
  // Checked in memory and in the saved settings, because a token in either would pair the agent
  // with a page that is gone.
  EXPECT_FALSE(state->settings->snapshot().pair_token.has_value());
  EXPECT_FALSE(config::load_settings(*shell).pair_token.has_value());
}

// A gate in front of the fake lpstat: each run waits until the test opens it.
class LpstatGate {
 public:
  explicit LpstatGate(const FakeCups& cups) : bin_(dir_ / "bin") {
    std::filesystem::create_directories(bin_);
    // Each run leaves a file named after its process id, so runs at the same time don't overwrite
    // one another. It then polls every 10 ms for the "open" file and replaces itself with the fake
    // lpstat, arguments unchanged, which records the call and replies as usual.
    write_file(bin_ / "lpstat", "#!/bin/sh\ntouch \"" + dir_.path().string() +
                                    "/started.$$\"\nwhile [ ! -e \"" + dir_.path().string() +
                                    "/open\" ]; do sleep 0.01; done\nexec \"" +
                                    (cups.bin() / "lpstat").string() + "\" \"$@\"\n");
    ::chmod((bin_ / "lpstat").c_str(), 0755);
    ::setenv("PATH", (bin_.string() + ":" + std::getenv("PATH")).c_str(), 1);
  }
  ~LpstatGate() { open(); }
  // Counts the runs that have started. The marker files are not taken away, so the number doesn't
  // fall after open().
  std::size_t waiting() const {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      n += entry.path().filename().string().starts_with("started.");
    }
    return n;
  }
  // Stays open: the file remains, so later runs pass straight through.
  void open() { write_file(dir_ / "open", ""); }

 private:
  TempDir dir_;
  std::filesystem::path bin_;
};

TEST_F(ServerTest, PrinterListingsDoNotHoldUpOtherConnections) {
  start(paired());
  two_printers(cups);
  LpstatGate gate(cups);
  // More listings in flight than the runtime has I/O threads.
  std::vector<std::future<test_http::Answer>> listings;
  for (int i = 0; i < 3; ++i) {
    listings.push_back(
        std::async(std::launch::async, [&] { return call(verb::get, "/printers", kJson); }));
  }
  // All three listings must be stuck inside lpstat before the status request is sent, or a quick
  // answer would prove nothing.
  EXPECT_TRUE(wait_until([&] { return gate.waiting() >= 3; }, kLimit));
  // The client has a time limit of its own, so a server held up by the listings shows as a failed
  // request and not as a test that hangs.
  auto client = oms::HttpClient::with_timeout(std::chrono::seconds(20));
  ASSERT_TRUE(client.has_value());
  auto status = client->get("http://127.0.0.1:" + std::to_string(port) + "/status", {});
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status->status, 200);
  // Only now can the listings finish; waiting for them any earlier would block for good.
  gate.open();
  for (auto& listing : listings) EXPECT_EQ(listing.get().status, 200);
}

TEST_F(ServerTest, PrintIsPrintedByTheQueueWorker) {
  // start_with is given only the queue's sender, so the token and the profiles have to be in the
  // saved settings beforehand.
  ASSERT_TRUE(
      config::save_settings(*shell, paired({{"label_cdek", "Zebra"}, {"receipt_a4", "Office"}}))
          .has_value());
  auto [tx, rx] = queue::make_job_queue();
  // The jthread passes its own stop token in, and its destructor asks for a stop and joins, so the
  // worker also ends when an assertion leaves the test early.
  std::jthread worker([rx = std::move(rx), app = shell](std::stop_token stop) mutable {
    queue::run_worker(std::move(rx), *app, {}, stop);
  });
  start_with(std::move(tx));
  // A real client, as a page's fetch would send it.
  oms::HttpClient client;
  const oms::Headers headers = {{"Authorization", std::string("Bearer ") + kToken},
                                {"Content-Type", "application/json"},
                                {"Origin", "http://localhost:5173"}};
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/print";
  auto pdf = client.post(url, headers, print_body("receipt_a4", "PDF", "JVBERi0xLjQKJSVFT0YK"));
  ASSERT_TRUE(pdf.has_value()) << pdf.error().message;
  EXPECT_EQ(pdf->status, 200);
  EXPECT_EQ(pdf->body, R"({"ok":true})");
  auto zpl = client.post(url, headers,
                         print_body("label_cdek", "zpl", "XlhBXkZPNTAsNTBeRkRIZWxsb15GU15YWg=="));
  ASSERT_TRUE(zpl.has_value()) << zpl.error().message;
  EXPECT_EQ(zpl->status, 200);

  auto lp_calls = [&] {
    std::vector<ToolCall> found;
    for (auto& call : cups.calls()) {
      if (!call.argv.empty() && call.argv[0] == "lp")
        found.push_back(call);  // a call in progress may have none yet
    }
    return found;
  };
  // A call is complete once the fake has copied the file it was given.
  ASSERT_TRUE(wait_until(
      [&] {
        // The answers to the requests say only that the jobs were queued; printing goes on in the
        // worker. Waiting for the recorded file as well as the call avoids reading a run that is
        // half done.
        auto calls = lp_calls();
        return calls.size() >= 2 && calls[0].file && calls[1].file;
      },
      kLimit));
  auto calls = lp_calls();
  ASSERT_EQ(calls.size(), 2u);
  // Compares the arguments before the file, whose name changes each time: three for a PDF, five
  // for a raw job with "-o raw".
  EXPECT_EQ(std::vector<std::string>(calls[0].argv.begin(), calls[0].argv.begin() + 3),
            (std::vector<std::string>{"lp", "-d", "Office"}));
  // The worker takes jobs in the order they were accepted, so the PDF comes first.
  EXPECT_EQ(calls[0].file, "%PDF-1.4\n%%EOF\n");
  EXPECT_EQ(std::vector<std::string>(calls[1].argv.begin(), calls[1].argv.begin() + 5),
            (std::vector<std::string>{"lp", "-d", "Zebra", "-o", "raw"}));
  EXPECT_EQ(calls[1].file, "^XA^FO50,50^FDHello^FS^XZ");
}

}  // namespace

// A CUPS server that stops answering: each listing ends at its deadline with the usual 500, and
// while four of them hang, a print request is answered at once.
TEST_F(ServerTest, HungListingsEndAtTheirDeadlineAndHoldUpNoPrintRequest) {
  using namespace std::chrono_literals;
  LogCapture log("server");
  // Far longer than the 2 s limit set below, so a listing that ends in time was cut off and didn't
  // finish by itself.
  cups.reply("lpstat", "-e", {.delay = 30s});
  cups_limits = {.lpstat = 2s, .kill_grace = 200ms};
  start(paired({{"label", "Zebra"}}));

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<test_http::Answer>> hung;
  for (int i = 0; i < 4; ++i) {
    hung.push_back(
        std::async(std::launch::async, [&] { return call(verb::get, "/printers", kJson); }));
  }
  // Each listing has started its lpstat and is stuck in it. Sending the print request earlier
  // could find the server still idle.
  ASSERT_TRUE(wait_until([&] { return cups.calls().size() == 4; }, kLimit));

  const auto asked = std::chrono::steady_clock::now();
  auto print = call(verb::post, "/print", kJson, print_body("label"));
  EXPECT_EQ(print.status, 200);
  // Half the listings' 2 s limit, so the print request can't have waited out a full listing
  // deadline. Its profile is mapped, so it needs no lpstat of its own.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(queued().size(), 1u);

  for (auto& answer : hung) {
    auto got = answer.get();
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, R"({"printers":[]})");
  }
  // The lower bound shows that the listings ran to their deadline and didn't fail at once for
  // another reason.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  std::vector<std::string> errors;
  for (const auto& line : log.lines()) {
    if (line.starts_with("ERROR")) errors.push_back(line);
  }
  // Four equal lines, one for each listing: the hung runs are neither merged nor reported twice.
  EXPECT_EQ(errors, std::vector<std::string>(
                        4, "ERROR Failed to list printers: lpstat -e timed out after 2 s"));
  // Checks the whole process group, so a child that the fake started and that outlived it would be
  // noticed too.
  for (const auto& call : cups.calls()) EXPECT_FALSE(process_group_alive(call.pid));
}
