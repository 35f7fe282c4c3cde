// Pairing through the real server on a loopback port: pages post to "/pair", the user's click
// arrives through the command dispatcher, and the token check sees the outcome at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "../server/fixture.hpp"
#include "commands.hpp"

namespace {

using namespace std::chrono_literals;
using test_http::http::verb;

class PairingOverHttp : public ServerTest {
 protected:
  void start_paired() {
    start(paired());
    shell->manage(state);
    state->pair_timing.answer_wait = 1h;
    state->pair_timing.now = [this] { return server::PairTiming::Clock::time_point(now.load()); };
  }
  void TearDown() override {
    if (shell) shell->manage(nullptr);  // the state holds the shell
  }

  std::future<test_http::Answer> pair(std::string body) {
    return std::async(std::launch::async, [this, body = std::move(body)] {
      return call(verb::post, "/pair", {{"Content-Type", "application/json"}}, body);
    });
  }
  static test_http::Answer get(std::future<test_http::Answer>& answer) {
    EXPECT_EQ(answer.wait_for(20s), std::future_status::ready);  // a bound for a broken build only
    return answer.get();
  }
  // The dialog page's button, as the bridge delivers it on the main thread.
  void click(bool confirmed) {
    shell->run_on_main_thread([&] {
      auto result = dispatch_command(*shell, "pair_confirm", {{"confirmed", confirmed}});
      EXPECT_TRUE(result.has_value());
    });
  }
  unsigned printers_with(const std::string& token) {
    return call(verb::get, "/printers", {{"Authorization", "Bearer " + token}}).status;
  }
  std::string dialog_title() {
    std::lock_guard lock(shell->mutex());
    return shell->windows.at("pair_dialog").spec.title;
  }

  std::atomic<std::chrono::steady_clock::duration> now{1000h};
};

TEST_F(PairingOverHttp, RateLimitThenReplacementThenConsentIssuesTheOnlyValidToken) {
  start_paired();
  auto first = pair(R"({"app_name":"Shop & Co"})");
  ASSERT_TRUE(shell->wait_for_window("pair_dialog", 20s));

  now = now.load() + 3s;
  auto limited =
      call(verb::post, "/pair", {{"Content-Type", "application/json"}}, R"({"app_name":"Other"})");
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.header("content-type"), "application/json");
  EXPECT_EQ(limited.body, R"({"ok":false,"error":"Rate limit exceeded. Please wait 10 seconds."})");

  now = now.load() + 12s;
  auto second = pair(R"({"app_name":"Second","lang":"uk"})");
  auto replaced = get(first);
  EXPECT_EQ(replaced.status, 403u);
  EXPECT_EQ(replaced.body, R"({"ok":false,"error":"Access denied"})");
  ASSERT_TRUE(eventually(
      [&] { return shell->exists("pair_dialog") && dialog_title() == "Запит доступу"; }));

  click(true);
  auto granted = get(second);
  ASSERT_EQ(granted.status, 200u) << granted.body;
  const std::string token = nlohmann::json::parse(granted.body).at("token");
  EXPECT_EQ(granted.body, R"({"ok":true,"token":")" + token + R"("})");
  EXPECT_FALSE(shell->exists("pair_dialog"));

  auto status = call(verb::get, "/status");
  EXPECT_EQ(nlohmann::json::parse(status.body).at("authorized"), true);
  EXPECT_EQ(printers_with(token), 200u);
  EXPECT_EQ(printers_with(kToken), 401u);
  EXPECT_EQ(config::load_settings(*shell).pair_token, token);
}

TEST_F(PairingOverHttp, ConsentThatCannotBeSavedAnswers500AndTheOldTokenStillWorks) {
  start_paired();
  // The settings folder can no longer be written: its parent has become a file.
  const auto config_root = dir / "config";
  std::filesystem::rename(config_root, dir / "config.away");
  write_file(config_root, "not a folder");

  auto answer = pair(R"({"app_name":"Shop"})");
  ASSERT_TRUE(shell->wait_for_window("pair_dialog", 20s));
  click(true);
  auto failed = get(answer);
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, R"({"ok":false,"error":"Internal server error while saving token"})");
  EXPECT_EQ(printers_with(kToken), 200u);

  // And the file still holds it for the next start.
  std::filesystem::remove(config_root);
  std::filesystem::rename(dir / "config.away", config_root);
  EXPECT_EQ(config::load_settings(*shell).pair_token, kToken);
}

TEST_F(PairingOverHttp, PageThatHangsUpGetsNothingAndALaterClickIssuesNoToken) {
  start_paired();
  {
    test_http::Connection page(port);
    const std::string body = R"({"app_name":"Shop"})";
    page.write_raw("POST /pair HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(shell->wait_for_window("pair_dialog", 20s));
  }  // closed while waiting

  // The session stays pending, but nobody waits on it any more.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state->pending_pair_mutex);
    return state->pending_pair && !state->pending_pair->reply->waiter_alive();
  }));
  EXPECT_TRUE(shell->exists("pair_dialog"));

  click(true);
  EXPECT_FALSE(shell->exists("pair_dialog"));
  EXPECT_EQ(state->settings->snapshot().pair_token, kToken);
  EXPECT_EQ(config::load_settings(*shell).pair_token, kToken);
  EXPECT_EQ(printers_with(kToken), 200u);
}

}  // namespace
