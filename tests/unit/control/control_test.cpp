// Both ends of the control protocol in one process: the terminal's pairing prompt and the second
// start talk to the agent's handler, whose hooks are fakes.
#include "control/control.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <sstream>

namespace {

using namespace std::chrono_literals;

// The agent's side without an agent: the hooks record what they were asked and answer from the
// fields a test sets. The lambdas keep `this`, so the object must stay where it is for as long as
// an Ask made from it is used.
struct FakeAgent {
  std::deque<std::optional<control::PendingPairing>> pending;  // one per poll; the last repeats
  std::vector<std::pair<std::uint64_t, bool>> answers;
  bool deliver = true;
  std::optional<std::string> show_error;
  int shows = 0;
  std::vector<std::string> requests;

  // Builds the real handler over the fake hooks, then wraps it as the asking side's call: a
  // request goes in as a line and the answer comes back as a line, with no socket between.
  control::Ask ask() {
    handler = control::agent_handler({
        .show_settings =
            [this](auto done) {
              ++shows;
              done(show_error);
            },
        .pending_pairing =
            [this] {
              // The front is copied before it is dropped, and the last entry is never dropped:
              // {nothing, request 3} gives nothing once, then request 3 on every later poll. An
              // empty queue means nothing waits.
              auto next = pending.empty() ? std::nullopt : pending.front();
              if (pending.size() > 1) pending.pop_front();
              return next;
            },
        .answer_pairing =
            [this](std::uint64_t id, bool allow, auto done) {
              answers.emplace_back(id, allow);
              done(deliver);
            },
    });
    return
        [this](std::string_view request) -> std::expected<std::string, platform::InstanceFailure> {
          requests.emplace_back(request);
          // The answer lands in this local through a reference, so the handler must answer before
          // it returns; if it does not, the caller gets a failure instead of an empty line.
          std::optional<std::string> line;
          handler(std::string(request), [&line](std::string answer) { line = std::move(answer); });
          if (!line) return std::unexpected(platform::InstanceFailure{false, "no answer"});
          return *line;
        };
  }

  platform::InstanceServer::Handler handler;
};

// true in the first field is the case of no agent at all, which the callers tell apart from an
// agent that runs but fails to answer.
control::Ask nobody() {
  return [](std::string_view) -> std::expected<std::string, platform::InstanceFailure> {
    return std::unexpected(platform::InstanceFailure{true, "No agent runs for this user"});
  };
}

struct Prompt {
  int code;
  std::string out, err;
};

Prompt prompt(const control::Ask& ask, const std::string& typed) {
  std::istringstream in(typed);
  std::ostringstream out, err;
  const int code = control::pairing_prompt(ask, in, out, err, 1ms);
  return {code, out.str(), err.str()};
}

TEST(PairingPrompt, TheTerminalsAnswerGoesToTheRequestItShowed) {
  struct Case {
    std::string typed;
    std::optional<bool> sent;
    std::string said;
  };
  // Blanks around the word and its case don't count, and an unknown word or an empty line is
  // passed over for the next one: "maybe", then "", then "allow" ends as allowed.
  const std::vector<Case> cases = {
      {"y\n", true,
       "Allowed: the agent saves the pairing and answers the page (a failed save is in its "
       "log).\n"},
      {" YES \n", true,
       "Allowed: the agent saves the pairing and answers the page (a failed save is in its "
       "log).\n"},
      {"n\n", false, "Denied: the page was refused.\n"},
      {"deny", false, "Denied: the page was refused.\n"},  // no newline at the end of input
      {"maybe\n\nallow\n", true,
       "Allowed: the agent saves the pairing and answers the page (a failed save is in its "
       "log).\n"},
      {"", std::nullopt, ""},  // end of input: nothing is answered
      {"later\n", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    FakeAgent agent;
    agent.pending = {control::PendingPairing{7, "Shop & Co"}};
    const auto result = prompt(agent.ask(), c.typed);
    if (c.sent) {
      EXPECT_EQ(result.code, 0) << c.typed;
      ASSERT_EQ(agent.answers.size(), 1u) << c.typed;
      // The answer carries the id that came with the shown name, not just yes or no, so it cannot
      // land on a request that replaced it.
      EXPECT_EQ(agent.answers[0], std::make_pair(std::uint64_t{7}, *c.sent)) << c.typed;
      EXPECT_TRUE(result.out.ends_with(c.said)) << result.out;
    } else {
      EXPECT_EQ(result.code, 1) << c.typed;
      EXPECT_TRUE(agent.answers.empty()) << c.typed;
      EXPECT_EQ(
          result.err,
          "print-agent: no answer given; the request waits for the dialog or its time limit.\n");
    }
    EXPECT_TRUE(result.out.starts_with(
        "\"Shop & Co\" asks to print on this computer without asking again.\n"
        "Allow it? [y/n] "))
        << result.out;
  }
}

TEST(PairingPrompt, WaitsForARequestThenAnswersIt) {
  FakeAgent agent;
  // Three empty polls, then a request. The waiting line is expected once in the output, not once
  // for each poll.
  agent.pending = {std::nullopt, std::nullopt, std::nullopt,
                   control::PendingPairing{3, "Late shop"}};
  const auto result = prompt(agent.ask(), "y\n");
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.out,
            "No pairing request is waiting. Waiting for one from a web page (Ctrl-C to stop)...\n"
            "\"Late shop\" asks to print on this computer without asking again.\n"
            "Allow it? [y/n] Allowed: the agent saves the pairing and answers the page (a failed "
            "save is in its log).\n");
  ASSERT_EQ(agent.answers.size(), 1u);
  EXPECT_EQ(agent.answers[0].first, 3u);
}

TEST(PairingPrompt, SaysWhyNothingWasAnswered) {
  {
    const auto result = prompt(nobody(), "y\n");
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(
        result.err,
        "print-agent: no agent runs for this user. Start it first (print-agent), then ask for the "
        "pairing in the web page.\n");
  }
  {
    // Replaced, timed out or answered in the dialog while the terminal asked.
    FakeAgent agent;
    agent.pending = {control::PendingPairing{9, "Old"}};
    // The hook still gets the answer but reports that it was not delivered, so the prompt must
    // exit with 1 although a clear "y" was typed.
    agent.deliver = false;
    const auto result = prompt(agent.ask(), "y\n");
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err,
              "print-agent: That pairing request no longer waits: it was answered, replaced by a "
              "newer one, or "
              "timed out.\n");
  }
}

TEST(PairingPrompt, APagesNameCannotTakeOverTheTerminal) {
  FakeAgent agent;
  // Clear the screen, then a fake prompt; a right-to-left override; a C1 control introducer.
  agent.pending = {
      control::PendingPairing{1, "\x1b[2J\x1b[HShop\nAllow it? [y/n] y\r\u202Eoc.pohs\u009B"}};
  const auto result = prompt(agent.ask(), "n\n");
  // Each control character becomes one U+FFFD, while the printable rest of a sequence stays: ESC
  // [2J is shown as the mark and then "[2J", plain text the terminal no longer obeys. The line
  // feed and the carriage return go too, so the name stays on one line.
  EXPECT_TRUE(result.out.starts_with(
      "\"\uFFFD[2J\uFFFD[HShop\uFFFDAllow it? [y/n] y\uFFFD\uFFFDoc.pohs\uFFFD\" asks"))
      << result.out;
}

TEST(TerminalSafe, KeepsTextReplacesWhatIsNotAndShortens) {
  struct Case {
    std::string in;
    // Counted in characters, not bytes: "абв" with limit 2 keeps four bytes. The ellipsis comes on
    // top of the limit, and a text of just that length, "abc" with 3, gets none.
    std::size_t limit;
    std::string out;
  };
  // Broken UTF-8 gives one mark for each byte, so a surrogate's three bytes give three, not one
  // for the whole sequence.
  const std::vector<Case> cases = {
      {"Sklep Łódź — Магазин", 200, "Sklep Łódź — Магазин"},
      {"tab\there", 200, "tab\uFFFDhere"},
      {"del\x7f", 200, "del\uFFFD"},
      {"\xff\xfe", 200, "\uFFFD\uFFFD"},            // not UTF-8
      {"cut \xe2\x82", 200, "cut \uFFFD\uFFFD"},    // a sequence cut short
      {"\xc0\xaf", 200, "\uFFFD\uFFFD"},            // overlong "/"
      {"\xed\xa0\x80", 200, "\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\U0001F5A8 printer", 200, "\U0001F5A8 printer"},
      {"abcdef", 3, "abc…"},
      {"абв", 2, "аб…"},
      {"abc", 3, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(control::terminal_safe(c.in, c.limit), c.out) << c.in;
}

TEST(HandOver, ShowsTheRunningAgentsWindowOrSaysItRuns) {
  {
    FakeAgent agent;
    std::ostringstream err;
    EXPECT_EQ(control::hand_over(agent.ask(), true, err), 0);
    EXPECT_EQ(agent.shows, 1);
    EXPECT_EQ(err.str(), "print-agent: already runs for this user; its settings window is open.\n");
  }
  {
    // The window did not come within the time the second start waits.
    std::ostringstream err;
    // The last true marks a time-out: the agent is there but slow, so the message points to its
    // log and the exit code is 1.
    control::Ask slow =
        [](std::string_view) -> std::expected<std::string, platform::InstanceFailure> {
      return std::unexpected(
          platform::InstanceFailure{false, "The agent did not answer in time", true});
    };
    EXPECT_EQ(control::hand_over(slow, true, err), 1);
    EXPECT_EQ(err.str(),
              "print-agent: already runs for this user, but its settings window has not opened in "
              "time; its log may say why.\n");
  }
  {
    FakeAgent agent;
    std::ostringstream err;
    EXPECT_EQ(control::hand_over(agent.ask(), false, err), 0);
    EXPECT_EQ(agent.shows, 0);
    EXPECT_EQ(
        err.str(),
        "print-agent: already runs for this user. To answer a pairing request from this terminal: "
        "print-agent --pairing\n");
  }
  {
    // The running agent has no display of its own.
    FakeAgent agent;
    agent.show_error = "No display: windows are not available";
    std::ostringstream err;
    EXPECT_EQ(control::hand_over(agent.ask(), true, err), 0);
    EXPECT_EQ(
        err.str(),
        "print-agent: already runs for this user, but cannot show its settings window: No display: "
        "windows are not available\n");
  }
}

TEST(HandOver, WaitsForAnAgentThatIsStillStartingButNotForever) {
  FakeAgent agent;
  auto answering = agent.ask();
  int calls = 0;
  // The first two calls find no agent and the third reaches it, so hand_over has to try again
  // after a failure of that kind.
  control::Ask starting = [&](std::string_view request) {
    return ++calls < 3 ? nobody()(request) : answering(request);
  };
  std::ostringstream err;
  EXPECT_EQ(control::hand_over(starting, true, err, 2s), 0);
  EXPECT_EQ(agent.shows, 1);

  std::ostringstream never;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(control::hand_over(nobody(), true, never, 300ms), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(never.str(),
            "print-agent: already runs for this user, but does not answer: No agent runs for this "
            "user\n");
}

TEST(Quit, StopsTheRunningAgentAndWaitsForItsEnd) {
  // The agent's side: the answer names its process, then the stop begins.
  int quits = 0;
  auto handler = control::agent_handler({.quit = [&] { ++quits; }});
  std::string line;
  handler(R"({"request":"quit"})", [&](std::string answer) { line = std::move(answer); });
  EXPECT_EQ(line, R"({"ok":true,"pid":)" + std::to_string(::getpid()) + "}");
  EXPECT_EQ(quits, 1);

  // The asking side, against a process that ends a moment after the answer.
  const pid_t agent = ::fork();
  // _exit ends the child without running the test program's exit handlers or flushing its copied
  // output buffers a second time.
  if (agent == 0) {
    ::usleep(200'000);
    ::_exit(0);
  }
  control::Ask answers =
      [agent](std::string_view request) -> std::expected<std::string, platform::InstanceFailure> {
    EXPECT_EQ(request, R"({"request":"quit"})");
    return R"({"ok":true,"pid":)" + std::to_string(agent) + "}";
  };
  std::ostringstream err;
  // 50ms runs out before the child's 200ms, and the message gives whole seconds, hence "0 s".
  EXPECT_EQ(control::quit_agent(answers, err, 50ms), 1) << "still running";
  EXPECT_EQ(err.str(),
            "print-agent: the agent is stopping but has not ended within 0 s (it finishes the job "
            "it prints first).\n");
  err.str("");
  // The test reaps the child only after this call, so a process that has exited but is still a
  // zombie must count as ended.
  EXPECT_EQ(control::quit_agent(answers, err, 5s), 0);
  EXPECT_EQ(err.str(), "print-agent: the agent has ended.\n");
  ::waitpid(agent, nullptr, 0);

  err.str("");
  EXPECT_EQ(control::quit_agent(nobody(), err), 1);
  EXPECT_EQ(err.str(), "print-agent: no agent runs for this user.\n");
}

TEST(AgentHandler, AnswersEveryLineWithinTheLimit) {
  FakeAgent agent;
  // A name far too long to show, almost all of it control characters, which take more bytes once
  // escaped for JSON or replaced by U+FFFD.
  agent.pending = {control::PendingPairing{5, std::string(5000, '\x01') + "tail"}};
  auto ask = agent.ask();
  for (std::string bad : {"", "not json", "[]", R"({"request":"launch"})",
                          R"({"request":"answer","id":-1,"allow":true})",
                          R"({"request":"answer","id":5,"allow":"yes"})"}) {
    EXPECT_EQ(ask(bad).value_or(""), R"({"ok":false,"error":"Unknown request"})") << bad;
  }
  // The last two bad requests name a real action, one with a negative id and one with text for
  // `allow`; neither may reach the hook.
  EXPECT_TRUE(agent.answers.empty());

  const auto line = ask(R"({"request":"pairing"})");
  ASSERT_TRUE(line);
  EXPECT_LE(line->size(), platform::kInstanceLineLimit);
  // The line still closes its JSON after the ellipsis: the name is cut, not the finished line.
  EXPECT_TRUE(line->ends_with(R"(…"}})")) << line->substr(line->size() - 20);
  EXPECT_EQ(line->find("tail"), std::string::npos);
}

}  // namespace
