// The agent's local API for the browser tests: the real server and queue worker on a port of
// the test's choosing (0: any free one), a headless FakeShell, fake lp/lpstat first on PATH and
// a preset token. Prints "LISTENING <port>" once serving and "LP <options> DATA <document>" for
// every finished lp run; ends when its standard input closes.
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "config/settings.hpp"
#include "fake_cups.hpp"
#include "fake_shell.hpp"
#include "queue/worker.hpp"
#include "server/server.hpp"
#include "temp_dir.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <port> <token>\n";
    return 2;
  }
  TempDir dir;
  FakeCups cups;
  cups.reply("lpstat", "-e", ToolReply{.out = "Office\nZebra ZD420\n"});
  cups.reply("lpstat", "-d", ToolReply{.out = "system default destination: Office\n"});
  auto shell = std::make_shared<FakeShell>(dir.path());

  config::Settings settings;
  settings.pair_token = argv[2];
  settings.profiles = {{"label_cdek", "Zebra ZD420"}};
  if (auto saved = config::save_settings(*shell, settings); !saved) {
    std::cerr << "cannot save settings: " << saved.error().message << "\n";
    return 1;
  }

  auto [jobs, receiver] = queue::make_job_queue();
  std::jthread worker([rx = std::move(receiver), shell](std::stop_token stop) mutable {
    queue::run_worker(std::move(rx), *shell, {}, stop);
  });
  base::Runtime runtime;
  std::promise<Result<std::uint16_t>> bound;
  server::ServerOptions options;
  options.port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  options.on_listening = [&bound](Result<std::uint16_t> outcome) {
    bound.set_value(std::move(outcome));
  };
  auto state = server::start_server(runtime, *shell, std::move(jobs), std::move(options));
  auto port = bound.get_future().get();
  if (!port) return 1;  // the reason is already on standard error
  std::cout << "LISTENING " << *port << std::endl;

  // Reports finished lp runs (the fake has copied the file it was given) until stdin closes.
  std::jthread reporter([&cups](std::stop_token stop) {
    std::size_t reported = 0;
    while (!stop.stop_requested()) {
      auto calls = cups.calls();
      while (reported < calls.size()) {
        const auto& call = calls[reported];
        if (call.argv.empty() || (call.argv[0] == "lp" && !call.file)) break;  // still running
        if (call.argv[0] == "lp") {
          // The options, then the document itself (the staged file's name changes every run).
          std::cout << "LP";
          for (std::size_t i = 0; i + 1 < call.argv.size(); ++i) std::cout << " " << call.argv[i];
          std::cout << " DATA " << *call.file << std::endl;
        }
        ++reported;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  reporter.request_stop();
  reporter.join();
  runtime.stop();
  state->settings->drop_waiting_coroutines();
  runtime.close();
  return 0;  // the worker stops and joins on the way out
}
