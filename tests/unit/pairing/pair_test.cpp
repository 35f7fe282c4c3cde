// The pairing handshake driven directly: handle_pair on an io_context, the user's clicks as
// pair_confirm on the fake main thread, a clock the test moves, and a short answer wait only
// where the timeout itself is the subject.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <regex>
#include <thread>

#include "config/settings.hpp"
#include "fake_shell.hpp"
#include "logging.hpp"
#include "pairing/pairing.hpp"
#include "server/handlers.hpp"
#include "temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pairing::PairRequest;
using server::Response;

constexpr auto kLiveness = 10s;  // only guards against a hang; nothing waits this long when correct
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class Pairing : public ::testing::Test {
 protected:
  Pairing() {
    state = std::make_shared<pairing::Pairing>(
        *shell,
        std::make_shared<config::SharedSettings>(
            config::Settings{"old-token", {{"label_cdek", "Zebra"}}, "pl", {}}),
        pool.get_executor());
    state->timing.answer_wait = 1h;
    state->timing.now = [this] { return pairing::PairTiming::Clock::time_point(now.load()); };
    io_thread = std::thread([this] { io.run(); });
  }
  ~Pairing() override {
    work.reset();
    io.stop();
    io_thread.join();
  }

  // The outcome as the server answers it.
  std::future<Response> request(std::string app_name,
                                std::optional<std::string> lang = std::nullopt) {
    return asio::co_spawn(
        io,
        [this, request = PairRequest{std::move(app_name),
                                     std::move(lang)}]() mutable -> asio::awaitable<Response> {
          co_return server::pair_reply(co_await pairing::handle_pair(state, std::move(request)));
        },
        asio::use_future);
  }
  // The user's click in the dialog, delivered on the (fake) main thread.
  void click(bool confirmed) {
    shell->run_on_main_thread([&] { pairing::pair_confirm(*state, confirmed); });
  }
  std::size_t created_count() {
    std::lock_guard lock(shell->mutex());
    return shell->asked.size();
  }
  bool dialog_open() { return shell->exists("pair_dialog"); }
  std::string dialog_page() {
    std::lock_guard lock(shell->mutex());
    return shell->windows.at("pair_dialog").page;
  }
  bool pending() {
    std::lock_guard lock(state->pending_mutex);
    return state->pending.has_value();
  }
  static Response get(std::future<Response>& reply) {
    EXPECT_EQ(reply.wait_for(kLiveness), std::future_status::ready);
    return reply.get();
  }
  static bool still_waiting(std::future<Response>& reply) {
    return reply.wait_for(0s) == std::future_status::timeout;
  }

  TempDir home;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>(home.path());
  std::atomic<std::chrono::steady_clock::duration> now{1000h};
  asio::thread_pool pool{1};
  std::shared_ptr<pairing::Pairing> state;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread io_thread;
};

TEST_F(Pairing, SpacingThenReplacementThenConsent) {
  auto first = request("First Shop");
  ASSERT_TRUE(shell->wait_for_window("pair_dialog", kLiveness));
  {
    std::lock_guard lock(shell->mutex());
    const FakeShell::Window& dialog = shell->windows.at("pair_dialog");
    EXPECT_EQ(dialog.page, "pair.html?app_name=First%20Shop");
    EXPECT_EQ(dialog.title, "Access Request");
    EXPECT_TRUE(dialog.visible);
  }

  // 3 s later: refused at once; the first dialog stays.
  now = now.load() + 3s;
  auto early = request("Second Shop");
  Response refused = get(early);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body_text(),
            R"({"ok":false,"error":"Rate limit exceeded. Please wait 10 seconds."})");
  EXPECT_EQ(refused.content_type, "application/json");
  EXPECT_EQ(dialog_page(), "pair.html?app_name=First%20Shop");
  EXPECT_TRUE(still_waiting(first));

  // 12 s after the first (9 s after the refused one): the refusal did not move the mark.
  now = now.load() + 9s;
  auto third = request("Third Shop", "pl");
  Response replaced = get(first);
  EXPECT_EQ(replaced.status, 403u);
  EXPECT_EQ(replaced.body_text(), R"({"ok":false,"error":"Access denied"})");
  EXPECT_EQ(dialog_page(), "pair.html?app_name=Third%20Shop&lang=pl");
  {
    std::lock_guard lock(shell->mutex());
    EXPECT_EQ(shell->asked.size(), 2u);
    EXPECT_EQ(shell->closed, std::vector<std::string>{"pair_dialog"});
  }
  EXPECT_TRUE(still_waiting(third));

  click(true);
  Response granted = get(third);
  EXPECT_EQ(granted.status, 200u);
  const auto body = nlohmann::json::parse(granted.body_text());
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(granted.body_text().substr(0, 20), R"({"ok":true,"token":")");
  const std::string token = body.at("token");
  EXPECT_TRUE(std::regex_match(token, kUuidV4)) << token;
  EXPECT_FALSE(dialog_open());
  EXPECT_FALSE(pending());

  // Only the token changed, in memory and in the file.
  const config::Settings expected{token, {{"label_cdek", "Zebra"}}, "pl", {}};
  EXPECT_EQ(state->settings->snapshot(), expected);
  EXPECT_EQ(config::load_settings(*shell), expected);

  // A second answer for the same request finds nothing.
  click(false);
  EXPECT_EQ(state->settings->snapshot(), expected);
}

// Every way a waiting request can end without consent: 403, dialog gone, nothing stored.
TEST_F(Pairing, RefusalsGiveAccessDeniedAndCloseTheDialog) {
  struct Case {
    const char* name;
    bool timeout;  // else the user clicks deny (the close button sends the same answer)
  };
  for (const Case c : {Case{"deny", false}, Case{"timeout", true}}) {
    SCOPED_TRACE(c.name);
    state->timing.answer_wait = c.timeout ? 20ms : 1h;
    now = now.load() + 10s;
    const auto shown_before = created_count();
    auto reply = request("Shop");
    if (!c.timeout) {
      ASSERT_TRUE(shell->wait_for_window("pair_dialog", kLiveness));
      click(false);
    }
    Response answer = get(reply);
    EXPECT_EQ(answer.status, 403u);
    EXPECT_EQ(answer.body_text(), R"({"ok":false,"error":"Access denied"})");
    EXPECT_EQ(created_count(), shown_before + 1);
    EXPECT_FALSE(dialog_open());
    EXPECT_FALSE(pending());
    EXPECT_EQ(state->settings->snapshot().pair_token, "old-token");
    EXPECT_FALSE(std::filesystem::exists(shell->config_path / "settings.json"));
  }
}

// The dialog's process died (or never started): its own request is refused at once, and an
// answer for a request it no longer shows changes nothing.
TEST_F(Pairing, ADialogThatGoesAwayUnansweredRefusesItsRequestAtOnce) {
  auto first = request("First Shop");
  ASSERT_TRUE(shell->wait_for_window("pair_dialog", kLiveness));
  std::function<void(bool)> first_answer;
  {
    std::lock_guard lock(shell->mutex());
    first_answer = shell->answer;
  }
  ASSERT_TRUE(first_answer);
  now = now.load() + 11s;
  auto second = request("Second Shop");
  EXPECT_EQ(get(first).status, 403u);  // replaced
  shell->run_on_main_thread([&] { first_answer(false); });
  EXPECT_TRUE(still_waiting(second));

  std::function<void(bool)> second_answer;
  {
    std::lock_guard lock(shell->mutex());
    second_answer = shell->answer;
  }
  shell->run_on_main_thread([&] { second_answer(false); });
  Response refused = get(second);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body_text(), R"({"ok":false,"error":"Access denied"})");
  EXPECT_FALSE(pending());
  EXPECT_EQ(state->settings->snapshot().pair_token, "old-token");
}

TEST_F(Pairing, ConfirmWithNothingWaitingOnlyClosesTheDialog) {
  shell->ask_pairing(PairingDialog{.serial = 99, .app_name = "x"}, [](bool) {});
  click(true);
  EXPECT_FALSE(dialog_open());
  EXPECT_EQ(state->settings->snapshot().pair_token, "old-token");
}

TEST_F(Pairing, FailedSaveAnswers500AndKeepsTheOldToken) {
  TempDir logs;
  auto guard = logging::install_file_logging(logs.path(), {.color = false});
  // The settings folder's parent is a file: the folder can be neither created nor written.
  write_file(home / "config", "not a folder");

  auto reply = request("Shop");
  ASSERT_TRUE(shell->wait_for_window("pair_dialog", kLiveness));
  click(true);
  Response answer = get(reply);
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body_text(),
            R"({"ok":false,"error":"Internal server error while saving token"})");
  EXPECT_EQ(state->settings->snapshot().pair_token, "old-token");

  logging::flush(kLiveness);
  guard.reset();
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(logs.path()))
    log += read_file(entry.path());
  EXPECT_NE(
      log.find(
          " ERROR print_agent::server: Failed to save settings: Not a directory (os error 20)\n"),
      std::string::npos)
      << log;
}

// What the server does with a page's request: race the handler against the connection closing.
TEST_F(Pairing, PageHangingUpEndsQuietlyAndLeavesTheSessionPending) {
  using namespace asio::experimental::awaitable_operators;
  auto hangup = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
  auto served = asio::co_spawn(
      io,
      [this, hangup]() -> asio::awaitable<std::size_t> {
        // (g++ 12 mishandles a temporary class argument to a coroutine inside co_await.)
        PairRequest request{"Shop", std::nullopt};
        auto winner = co_await (pairing::handle_pair(state, std::move(request)) ||
                                hangup->async_wait(asio::as_tuple(asio::use_awaitable)));
        co_return winner.index();
      },
      asio::use_future);
  ASSERT_TRUE(shell->wait_for_window("pair_dialog", kLiveness));

  asio::post(io, [hangup] { hangup->cancel(); });
  ASSERT_EQ(served.wait_for(kLiveness), std::future_status::ready);
  EXPECT_EQ(served.get(), 1u);  // the hang-up won; the handler gave no answer
  EXPECT_TRUE(pending());
  EXPECT_TRUE(dialog_open());
  {
    std::lock_guard lock(state->pending_mutex);
    EXPECT_FALSE(state->pending->reply->waiter_alive());
  }

  // The user answers later: nobody to deliver to, no token.
  click(true);
  EXPECT_FALSE(pending());
  EXPECT_FALSE(dialog_open());
  EXPECT_EQ(state->settings->snapshot().pair_token, "old-token");
  EXPECT_FALSE(std::filesystem::exists(shell->config_path / "settings.json"));

  // The slot is free for the next page.
  now = now.load() + 10s;
  auto next = request("Next");
  ASSERT_TRUE(shell->wait_for_window("pair_dialog", kLiveness));
  click(false);
  EXPECT_EQ(get(next).status, 403u);
}

TEST(PairDialog, QueryAndTitleFollowTheRequest) {
  struct Case {
    std::string app_name;
    std::optional<std::string> lang;
    std::string page;
    std::string title;
  };
  const Case cases[] = {
      {"Shop & Co", std::nullopt, "pair.html?app_name=Shop%20%26%20Co", "Access Request"},
      {"Shop", "pl", "pair.html?app_name=Shop&lang=pl", "Żądanie dostępu"},
      {"Shop", "uk", "pair.html?app_name=Shop&lang=uk", "Запит доступу"},
      {"Shop", "en", "pair.html?app_name=Shop&lang=en", "Access Request"},
      {"Shop", "PL", "pair.html?app_name=Shop&lang=PL", "Access Request"},
      {"Shop", "", "pair.html?app_name=Shop&lang=", "Access Request"},
      {"", std::nullopt, "pair.html?app_name=", "Access Request"},
      {"a/b?c=d+e#f~g.h_i-j%", "p l",
       "pair.html?app_name=a%2Fb%3Fc%3Dd%2Be%23f~g.h_i-j%25&lang=p%20l", "Access Request"},
      {"Łódź", std::nullopt, "pair.html?app_name=%C5%81%C3%B3d%C5%BA", "Access Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_name);
    EXPECT_EQ(pairing::pair_dialog_page(
                  PairingDialog{.serial = 1, .app_name = c.app_name, .lang = c.lang}),
              c.page);
    EXPECT_EQ(pairing::pair_dialog_title(c.lang), c.title);
  }
}

}  // namespace
