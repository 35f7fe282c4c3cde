// Pairing through the real server on a loopback port: pages post to "/pair", the user's click
// arrives through the command dispatcher, and the token check sees the outcome at once.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands.hpp"
#include "config/settings.hpp"
#include "fake_cups.hpp"
#include "fake_shell.hpp"
#include "oms/http_client.hpp"
#include "server/server.hpp"
#include "temp_dir.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kOldToken = "0b3c9f1e-2d4a-4c6b-8e7f-9a0b1c2d3e4f";
constexpr auto kLimit = 20s;  // a bound for a broken build only

class PairingOverHttp : public ::testing::Test {
 protected:
  // The server on a free port with a paired settings file, as at start-up.
  void SetUp() override {
    ASSERT_TRUE(config::save_settings(*shell, config::Settings{kOldToken, {}, std::nullopt, {}})
                    .has_value());
    std::promise<Result<std::uint16_t>> bound;
    server::ServerOptions options;
    options.port = 0;
    options.on_listening = [&bound](Result<std::uint16_t> outcome) {
      bound.set_value(std::move(outcome));
    };
    state =
        server::start_server(runtime, *shell, queue::make_job_queue().first, std::move(options));
    auto outcome = bound.get_future().get();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    port = *outcome;
    commands =
        std::make_shared<CommandContext>(CommandContext{state->settings, state->pairing, nullptr});
    shell->manage(commands);
    state->pairing->timing.answer_wait = 1h;
    state->pairing->timing.now = [this] {
      return pairing::PairTiming::Clock::time_point(now.load());
    };
    cups.reply("lpstat", "-e", {.out = "Zebra\n"});
  }

  void TearDown() override {
    runtime.stop();
    state->settings->drop_waiting_coroutines();
    runtime.close();
  }

  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  oms::HttpResponse post_pair(const std::string& body) {
    auto response =
        oms::HttpClient().post(url("/pair"), {{"Content-Type", "application/json"}}, body);
    EXPECT_TRUE(response.has_value());
    return response.value_or(oms::HttpResponse{});
  }
  std::future<oms::HttpResponse> pair(std::string body) {
    return std::async(std::launch::async,
                      [this, body = std::move(body)] { return post_pair(body); });
  }
  static oms::HttpResponse get(std::future<oms::HttpResponse>& answer) {
    EXPECT_EQ(answer.wait_for(kLimit), std::future_status::ready);
    return answer.get();
  }
  long printers_with(const std::string& token) {
    auto response = oms::HttpClient().get(url("/printers"), {{"Authorization", "Bearer " + token}});
    return response ? response->status : 0;
  }
  // The dialog page's button, as the bridge delivers it on the main thread.
  void click(bool confirmed) {
    shell->run_on_main_thread([&] {
      auto result = dispatch_command(*shell, "pair_confirm", {{"confirmed", confirmed}});
      EXPECT_TRUE(result.has_value());
    });
  }
  // An answer typed on a terminal for one request, delivered on the main thread.
  bool answer_from_terminal(std::uint64_t serial, bool confirmed) {
    std::promise<bool> delivered;
    shell->run_on_main_thread([&] {
      delivered.set_value(pairing::pair_confirm_request(*state->pairing, serial, confirmed));
    });
    return delivered.get_future().get();
  }
  std::optional<pairing::PendingRequest> pending_named(const std::string& name) {
    std::optional<pairing::PendingRequest> found;
    wait_until(
        [&] {
          found = pairing::pending_request(*state->pairing);
          return found && found->app_name == name;
        },
        kLimit);
    return found;
  }
  std::string dialog_title() {
    std::lock_guard lock(shell->mutex());
    auto it = shell->windows.find("pair_dialog");
    return it == shell->windows.end() ? "" : it->second.title;
  }

  TempDir dir;
  FakeCups cups;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>(dir.path());
  base::Runtime runtime;
  std::shared_ptr<server::ServerState> state;
  std::shared_ptr<CommandContext> commands;
  std::uint16_t port = 0;
  std::atomic<std::chrono::steady_clock::duration> now{1000h};
};

TEST_F(PairingOverHttp, RateLimitThenReplacementThenConsentIssuesTheOnlyValidToken) {
  auto first = pair(R"({"app_name":"Shop & Co"})");
  ASSERT_TRUE(shell->wait_for_window("pair_dialog", kLimit));

  now = now.load() + 3s;
  auto limited = post_pair(R"({"app_name":"Other"})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"ok":false,"error":"Rate limit exceeded. Please wait 10 seconds."})");

  now = now.load() + 9s;  // 12 s after the first, 9 s after the refused one
  auto second = pair(R"({"app_name":"Second","lang":"uk"})");
  auto replaced = get(first);
  EXPECT_EQ(replaced.status, 403);
  EXPECT_EQ(replaced.body, R"({"ok":false,"error":"Access denied"})");
  ASSERT_TRUE(wait_until(
      [&] { return shell->exists("pair_dialog") && dialog_title() == "Запит доступу"; }, kLimit));

  click(true);
  auto granted = get(second);
  ASSERT_EQ(granted.status, 200) << granted.body;
  const std::string token = nlohmann::json::parse(granted.body).at("token");
  EXPECT_EQ(granted.body, R"({"ok":true,"token":")" + token + R"("})");
  EXPECT_FALSE(shell->exists("pair_dialog"));

  auto status = oms::HttpClient().get(url("/status"), {});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(nlohmann::json::parse(status->body).at("authorized"), true);
  EXPECT_EQ(printers_with(token), 200);
  EXPECT_EQ(printers_with(kOldToken), 401);
  EXPECT_EQ(config::load_settings(*shell).pair_token, token);
}

TEST_F(PairingOverHttp, ConsentThatCannotBeSavedAnswers500AndTheOldTokenStillWorks) {
  // The settings folder can no longer be written: its parent has become a file.
  const auto config_root = dir / "config";
  std::filesystem::rename(config_root, dir / "config.away");
  write_file(config_root, "not a folder");

  auto answer = pair(R"({"app_name":"Shop"})");
  ASSERT_TRUE(shell->wait_for_window("pair_dialog", kLimit));
  click(true);
  auto failed = get(answer);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"ok":false,"error":"Internal server error while saving token"})");
  EXPECT_EQ(printers_with(kOldToken), 200);

  // And the file still holds it for the next start.
  std::filesystem::remove(config_root);
  std::filesystem::rename(dir / "config.away", config_root);
  EXPECT_EQ(config::load_settings(*shell).pair_token, kOldToken);
}

TEST_F(PairingOverHttp, ATerminalAnswerDecidesOnlyTheRequestItShowed) {
  EXPECT_FALSE(pairing::pending_request(*state->pairing));
  auto first = pair(R"({"app_name":"Shop & Co"})");
  const auto shown = pending_named("Shop & Co");
  ASSERT_TRUE(shown);

  // Replaced while the terminal asked: the typed answer must not decide the newer request.
  now = now.load() + 12s;
  auto second = pair(R"({"app_name":"Second"})");
  EXPECT_EQ(get(first).status, 403);
  const auto newer = pending_named("Second");
  ASSERT_TRUE(newer);
  EXPECT_NE(newer->serial, shown->serial);
  ASSERT_TRUE(shell->wait_for_window("pair_dialog", kLimit));
  EXPECT_FALSE(answer_from_terminal(shown->serial, true));
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(shell->exists("pair_dialog"));

  // Its own answer works like the dialog's button: token, dialog closed, nothing left pending.
  EXPECT_TRUE(answer_from_terminal(newer->serial, true));
  auto granted = get(second);
  ASSERT_EQ(granted.status, 200) << granted.body;
  EXPECT_EQ(printers_with(nlohmann::json::parse(granted.body).at("token")), 200);
  EXPECT_FALSE(shell->exists("pair_dialog"));
  EXPECT_FALSE(pairing::pending_request(*state->pairing));
  EXPECT_FALSE(answer_from_terminal(newer->serial, true)) << "a second answer finds nothing";

  now = now.load() + 12s;
  auto third = pair(R"({"app_name":"Third"})");
  const auto refused = pending_named("Third");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(answer_from_terminal(refused->serial, false));
  auto denied = get(third);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, R"({"ok":false,"error":"Access denied"})");
}

TEST_F(PairingOverHttp, PageThatHangsUpGetsNothingAndALaterClickIssuesNoToken) {
  {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket page(io);
    page.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    const std::string body = R"({"app_name":"Shop"})";
    asio::write(page,
                asio::buffer("POST /pair HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(shell->wait_for_window("pair_dialog", kLimit));
  }  // closed while waiting

  // The session stays pending, but nobody waits on it any more.
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(state->pairing->pending_mutex);
        return state->pairing->pending && !state->pairing->pending->reply->waiter_alive();
      },
      kLimit));
  EXPECT_TRUE(shell->exists("pair_dialog"));
  // A terminal is not offered a request that nobody waits for.
  EXPECT_FALSE(pairing::pending_request(*state->pairing));

  click(true);
  EXPECT_FALSE(shell->exists("pair_dialog"));
  EXPECT_EQ(state->settings->snapshot().pair_token, kOldToken);
  EXPECT_EQ(config::load_settings(*shell).pair_token, kOldToken);
  EXPECT_EQ(printers_with(kOldToken), 200);
}

}  // namespace

// Listings that wait for a CUPS server that no longer answers have capacity of their own: the
// save of a consent given meanwhile does not wait for them.
TEST_F(PairingOverHttp, HungListingsDoNotHoldUpTheSaveOfAConsent) {
  cups.reply("lpstat", "-e", {.delay = 30s});
  state->cups = {.lpstat = 4s, .kill_grace = 100ms};
  std::vector<std::future<long>> hung;
  for (int i = 0; i < 4; ++i) {
    hung.push_back(std::async(std::launch::async, [this] { return printers_with(kOldToken); }));
  }
  ASSERT_TRUE(wait_until([&] { return cups.calls().size() == 4; }, kLimit));

  auto answer = pair(R"({"app_name":"Shop"})");
  ASSERT_TRUE(shell->wait_for_window("pair_dialog", kLimit));
  const auto clicked = std::chrono::steady_clock::now();
  click(true);
  const auto response = get(answer);
  EXPECT_EQ(response.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - clicked, 2s);
  for (auto& listing : hung) EXPECT_EQ(listing.get(), 500);
}
