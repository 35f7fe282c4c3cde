// A real server on a free loopback port, with a FakeShell, fake lp/lpstat first on PATH, and
// the receiving end of its job queue in the test's hands.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "client.hpp"
#include "config/settings.hpp"
#include "fake_cups.hpp"
#include "fake_shell.hpp"
#include "queue/job_queue.hpp"
#include "server/server.hpp"
#include "temp_dir.hpp"
#include "wait_until.hpp"

inline constexpr const char* kToken = "6f1c2a4e-8b7d-4e2a-9c3f-1a2b3c4d5e6f";

class ServerTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeCups cups;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>(dir.path());
  std::optional<queue::JobSender> sender;
  std::optional<queue::JobReceiver> jobs;
  base::Runtime runtime;
  std::shared_ptr<server::ServerState> state;
  std::uint16_t port = 0;
  server::ConnectionLimits limits;  // set before start() to shorten the connection defences
  std::shared_ptr<cups::JobHistory> history = std::make_shared<cups::JobHistory>();
  printer::Limits cups_limits;  // set before start() to shorten lpstat's deadline
  std::function<void(std::string_view)> on_request;  // set before start() to inject a fault

  // As the agent stops it: the loop first, then what waits on it.
  ~ServerTest() override {
    runtime.stop();
    if (state) state->settings->drop_waiting_coroutines();
    runtime.close();
  }

  // Settings go through the file, as at start-up.
  void start(const config::Settings& settings = {}) {
    ASSERT_TRUE(config::save_settings(*shell, settings).has_value());
    auto [tx, rx] = queue::make_job_queue();
    sender.emplace(tx);
    jobs.emplace(std::move(rx));
    start_with(std::move(tx));
  }

  void start_with(queue::JobSender tx) {
    std::promise<Result<std::uint16_t>> bound;
    server::ServerOptions options;
    options.port = 0;
    options.limits = limits;
    options.history = history;
    options.cups = cups_limits;
    options.on_request = on_request;
    options.on_listening = [&bound](Result<std::uint16_t> outcome) {
      bound.set_value(std::move(outcome));
    };
    state = server::start_server(runtime, *shell, std::move(tx), std::move(options));
    auto outcome = bound.get_future().get();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    port = *outcome;
  }

  static config::Settings paired(std::map<std::string, std::string> profiles = {}) {
    config::Settings settings;
    settings.pair_token = kToken;
    settings.profiles = std::move(profiles);
    return settings;
  }

  test_http::Answer call(test_http::http::verb method, const std::string& target,
                         const test_http::Headers& headers = {},
                         std::optional<std::string> body = std::nullopt) {
    return test_http::call(port, method, target, headers, std::move(body));
  }

  // Everything queued so far: a marker job is sent last, so receiving never waits.
  std::vector<queue::PrintJob> queued() {
    queue::PrintJob marker;
    marker.printer_name = "\x01marker";
    EXPECT_TRUE(sender->send(std::move(marker)).has_value());
    std::vector<queue::PrintJob> found;
    for (;;) {
      auto job = jobs->receive();
      if (!job || job->printer_name == "\x01marker") break;
      found.push_back(std::move(*job));
    }
    return found;
  }
};

// How long a test waits for something to happen: a bound for a broken build, not a timing.
constexpr std::chrono::seconds kLimit{20};
