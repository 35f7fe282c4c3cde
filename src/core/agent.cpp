#include "agent.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <stop_token>
#include <system_error>
#include <thread>

#include "base/private_file.hpp"
#include "base/runtime.hpp"
#include "build_config.hpp"
#include "commands.hpp"
#include "config/settings.hpp"
#include "cups/history_file.hpp"
#include "cups/job_outcome.hpp"
#include "logging.hpp"
#include "notify/notifier.hpp"
#include "pairing/pairing.hpp"
#include "queue/worker.hpp"
#include "tray.hpp"

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;

// A cloud job that printed just before a stop still gets this long to be reported, within the
// stop's 2 s.
constexpr auto kReportGrace = 1s;

// Waits on the runtime for as long as it runs; each signal ends the shell's loop with status 0.
asio::awaitable<void> exit_on_signals(std::shared_ptr<asio::signal_set> signals, Shell& app) {
  for (;;) {
    auto [ec, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    app.exit(0);
  }
}

std::unique_ptr<logging::Guard> install_logging(Shell& app) {
  auto dir = app.log_dir();
  if (!dir) return nullptr;  // no log at all for this run
  std::error_code ignored;
  std::filesystem::create_directories(*dir, ignored);
  return logging::install_file_logging(*dir, {.color = logging::color_from_environment()});
}

// One line for a person who started the agent from a terminal: what it serves and where it logs.
void print_start_line(const Result<std::uint16_t>& listening,
                      const Result<std::filesystem::path>& log_dir) {
  if (::isatty(STDERR_FILENO) != 1) return;
  const std::string log = log_dir ? "log in " + log_dir->string() : "no log";
  if (listening) {
    std::fprintf(stderr, "print-agent %s: serving http://127.0.0.1:%u, %s\n", build::version.data(),
                 static_cast<unsigned>(*listening), log.c_str());
  } else {
    std::fprintf(stderr, "print-agent %s: running without the local API (the port is taken?), %s\n",
                 build::version.data(), log.c_str());
  }
}

// The jobs the last run kept, back in the history; returns those CUPS may still be printing, to
// be followed again. A file that can't be read costs the history, never the start.
std::vector<cups::JobRecord> restore_history(const std::filesystem::path& file,
                                             cups::JobHistory& history) {
  // Only here, before the keeper writes: a temporary file of this process's must not go.
  remove_stale_replacements(file);
  auto kept = cups::load_history(file);
  if (!kept) {
    logging::get("cups").warn("The job history in {} can't be read, starting without it: {}",
                              file.string(), kept.error().message);
    return {};
  }
  cups::settle_restored(*kept, std::chrono::system_clock::now());
  std::vector<cups::JobRecord> followed;
  for (const auto& record : *kept) {
    if (cups::still_followed(record)) followed.push_back(record);
  }
  history.restore(std::move(*kept));
  return followed;
}

}  // namespace

struct Agent::Parts {
  base::Runtime runtime;
  std::unique_ptr<logging::Guard> log;
  std::stop_source stopping;
  std::shared_ptr<cups::JobHistory> history = std::make_shared<cups::JobHistory>();
  std::unique_ptr<cups::JobFollower> follower;
  // Writes the history to the state folder after changes; none without a state folder.
  std::shared_ptr<cups::HistoryKeeper> keeper;
  TrayStatusWake tray_wake;
  // The cloud link's state: the poller tells it, the tray and the settings window read it.
  std::shared_ptr<poller::CloudLink> cloud;
  std::shared_ptr<server::ServerState> server;
  std::shared_ptr<CommandContext> commands;
  // Told of every job's end by the history, and of label printers' faults.
  std::unique_ptr<notify::Notifier> notifier;
  std::thread worker, cleaner, poller, tray_status, program_watch;
};

Agent::Agent(Shell& app, AgentOptions options)
    : app_(app), options_(std::move(options)), parts_(std::make_unique<Parts>()) {
  // Registered here, before any start-up step; the wait itself runs on the I/O thread.
  auto signals = std::make_shared<asio::signal_set>(parts_->runtime.io(), SIGINT, SIGTERM);
  asio::co_spawn(parts_->runtime.io(), exit_on_signals(std::move(signals), app_),
                 logging::LogFailure{"", "The signal handler"});
  // The stop is requested as soon as the shell's loop ends, before the shell waits for its own
  // work: whatever waits on CUPS there ends with it.
  app_.when_loop_ends([stopping = parts_->stopping]() mutable { stopping.request_stop(); });
}

Agent::~Agent() { stop(); }

Result<void> Agent::start() {
  if (started_ || stopped_) return {};
  started_ = true;
  Parts& parts = *parts_;
  const std::stop_token stop = parts.stopping.get_token();

  app_.set_accessory_policy();
  parts.log = install_logging(app_);
  logging::get().info("Запуск Print Agent...");

  // The last run's jobs first: a retry of one of them finds it, and CUPS's end of it is heard.
  std::vector<cups::JobRecord> unfinished;
  if (auto state_dir = app_.state_dir()) {
    const auto file = *state_dir / "jobs.json";
    unfinished = restore_history(file, *parts.history);
    parts.keeper = std::make_shared<cups::HistoryKeeper>(parts.history, file);
    parts.history->on_change([keeper = std::weak_ptr(parts.keeper)] {
      if (auto kept = keeper.lock()) kept->changed();
    });
    parts.keeper->start();
  }

  // Following starts before the first job, so that even a job that ends at once is seen.
  cups::FollowerOptions following = options_.follower;
  following.on_end = [wake = &parts.tray_wake](const cups::JobRecord& job) {
    // The cloud heard "printed" once lp took the job; what CUPS did later is said here.
    if (job.source == "cloud" && (job.state == "aborted" || job.state == "canceled")) {
      logging::get("queue").warn("Cloud job {} was {} in CUPS: {}", job.cloud_job_id.value_or("?"),
                                 job.state, job.message.empty() ? job.reason : job.message);
    }
    wake->notify();
  };
  parts.follower = std::make_unique<cups::JobFollower>(parts.history, std::move(following));
  parts.follower->start();
  for (auto& record : unfinished) parts.follower->follow(std::move(record));

  // The queue exists before anything that produces jobs is started.
  auto [job_tx, job_rx] = queue::make_job_queue();
  oms::ReportOptions reports = options_.reports;
  reports.stop = stop;
  reports.stop_grace = kReportGrace;
  // Every lp and lpstat is ended by the stop rather than waited for.
  printer::Limits cups = options_.cups;
  cups.stop = stop;
  queue::WorkerOptions work{
      .report = oms::OutcomeReporter(reports),
      .record =
          [history = parts.history, follower = parts.follower.get(), wake = &parts.tray_wake](
              std::uint64_t record, const Result<queue::Printed>& printed) {
            Result<cups::LpAccepted> outcome =
                printed
                    ? Result<cups::LpAccepted>(cups::LpAccepted{printed->lp_output, printed->size})
                    : std::unexpected(printed.error());
            if (auto sent = cups::record_outcome(*history, record, outcome))
              follower->follow(std::move(*sent));
            else
              wake->notify();
          },
      .cups = cups};
  parts.worker = std::thread([jobs = std::move(job_rx), &app = app_, work, stop]() mutable {
    queue::run_worker(std::move(jobs), app, std::move(work), stop);
  });
  parts.cleaner = std::thread([&app = app_, options = options_.cleaner, stop]() mutable {
    queue::run_cleaner(app, std::move(options), stop);
  });

  // Returns at once; a port already taken only costs the local API.
  server::ServerOptions server_options = options_.server;
  server_options.policy = config::load_policy(options_.policy);
  server_options.history = parts.history;
  server_options.cups = cups;
  server_options.on_listening = [log_dir = app_.log_dir(), told = options_.server.on_listening](
                                    Result<std::uint16_t> listening) {
    print_start_line(listening, log_dir);
    if (told) told(std::move(listening));
  };
  parts.server = server::start_server(parts.runtime, app_, job_tx, std::move(server_options));

  // In the tray's language as the settings have it now; asked from any thread, even the server's,
  // so it never waits for the settings' lock: while a save holds it, the last language read.
  auto tray_lang = [settings = parts.server->settings,
                    last = std::string()]() mutable -> std::string {
    if (auto now = settings->try_read()) last = (*now)->lang.value_or(detect_system_lang());
    if (last.empty()) last = detect_system_lang();
    return last;
  };
  parts.notifier = std::make_unique<notify::Notifier>(
      app_, std::move(tray_lang), [wake = &parts.tray_wake] { wake->notify(); });
  parts.history->set_on_end(
      [notifier = parts.notifier.get()](const cups::JobRecord& job) { notifier->job_ended(job); });

  // The poller shares the server's settings, so a token saved anywhere is used at its next cycle.
  poller::PollerOptions poller_options = options_.poller;
  poller_options.history = parts.history;
  parts.cloud = std::make_shared<poller::CloudLink>([wake = &parts.tray_wake] { wake->notify(); });
  poller_options.link = parts.cloud;
  if (!poller_options.list_printers)
    poller_options.list_printers = [cups] { return printer::list_printers(cups); };
  // Downloads live in a folder of their own: the cleaner sweeps only the cache folder's files,
  // so it can never take the document of a job still queued.
  if (poller_options.staging_dir.empty()) {
    if (auto cache = app_.cache_dir()) poller_options.staging_dir = *cache / "downloads";
  }
  if (!poller_options.staging_dir.empty())
    queue::StagedFile::clear_leftovers(poller_options.staging_dir);
  // The settings window's test prints join the same queue.
  queue::JobSender test_jobs = job_tx;
  update::WatchOptions watch = options_.update;
  watch.activity = [window_open = watch.window_open, jobs = job_tx,
                    pairing = parts.server->pairing] {
    return update::Activity{.unfinished_jobs = jobs.unfinished(),
                            .window_open = window_open && window_open(),
                            .pairing_waiting = pairing::pending_request(*pairing).has_value()};
  };
  parts.poller = std::thread([settings = parts.server->settings, jobs = std::move(job_tx),
                              options = std::move(poller_options), stop]() mutable {
    poller::run_cloud_poller(std::move(settings), std::move(jobs), std::move(options), stop);
  });

  parts.commands = std::make_shared<CommandContext>(CommandContext{
      parts.server->settings, parts.server->pairing, parts.history, cups, test_jobs, parts.cloud});
  app_.manage(parts.commands);

  // The tray's language comes from a copy of its own; start-up takes no lock.
  const config::Settings initial =
      config::apply_policy(parts.server->settings->policy(), config::load_settings(app_));
  const std::string lang = initial.lang.value_or(detect_system_lang());
  if (auto tray = app_.create_tray(
          tray_menu(lang), [&app = app_](const std::string& id) { on_tray_click(app, id); });
      !tray) {
    return std::unexpected(tray.error());
  }
  parts.tray_status =
      std::thread([&app = app_, settings = parts.server->settings, history = parts.history,
                   wake = &parts.tray_wake, interval = options_.tray_status_interval,
                   cloud = parts.cloud, notifier = parts.notifier.get(), stop] {
        watch_tray_status(app, *settings, *history, *wake, interval, stop, cloud.get(), notifier);
      });
  parts.program_watch = std::thread([watch = std::move(watch), stop]() mutable {
    update::watch_program(std::move(watch), stop);
  });
  return {};
}

void Agent::stop() {
  if (stopped_ || !parts_) return;
  stopped_ = true;
  Parts& parts = *parts_;

  // The poller's and cleaner's waits and requests end now; the worker finishes the job in hand,
  // and every lp or lpstat still running gets a second to end before it is ended. First, so
  // that a listing in the runtime's hands and the worker's lp end side by side.
  parts.stopping.request_stop();

  // No new connection is accepted and no handler runs from here on.
  parts.runtime.stop();

  for (std::thread* thread :
       {&parts.worker, &parts.poller, &parts.cleaner, &parts.tray_status, &parts.program_watch}) {
    if (thread->joinable()) thread->join();
  }
  // After the worker: no job is handed over any more. Followed jobs keep their last state.
  if (parts.follower) parts.follower->stop();

  // Every open connection is closed, pairing waits with it. A coroutine waiting for the
  // settings lock is one of them, but the lock holds it: let it go first. The signal wait goes
  // last, so a second signal during the stop changes nothing.
  if (parts.server) parts.server->settings->drop_waiting_coroutines();
  parts.runtime.close();

  app_.manage({});
  // Nothing ends a job any more; the history may outlive the notifier (a command's copy).
  parts.history->set_on_end(nullptr);
  parts.notifier.reset();
  parts.commands.reset();
  parts.server.reset();
  // After everything that changes the history: its last state is what the next run reads.
  if (parts.keeper) parts.keeper->stop();
  // Last: every line written so far reaches the file.
  parts.log.reset();
}
