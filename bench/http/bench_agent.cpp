// The local API alone for the /print accept benchmark: the real server, headless shell and
// settings, with a queue whose receiver drops every job at once, so that a run of thousands of
// 1.5 MB documents measures accepting them and not memory filling up behind the printer.
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "build_config.hpp"
#include "headless/headless_shell.hpp"
#include "queue/job_queue.hpp"
#include "server/server.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  HeadlessShell shell(platform::app_dirs(build::app_identifier));
  base::Runtime runtime;
  boost::asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  signals.async_wait([&shell](const boost::system::error_code& ec, int) {
    if (!ec) shell.exit(0);
  });

  auto [jobs_tx, jobs_rx] = queue::make_job_queue();
  std::jthread drain([rx = std::move(jobs_rx)](std::stop_token stop) mutable {
    while (rx.receive(stop)) {
    }
  });

  server::ServerOptions options;
  options.port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  auto state = server::start_server(runtime, shell, std::move(jobs_tx), std::move(options));
  const int code = shell.run();
  runtime.stop();
  return code;
}
