// The Agent: the one owner of everything that runs. It holds the runtime (its I/O thread and
// blocking pool), the queue worker, the cleaner and the cloud poller (each on a thread of its
// own), the job history with the follower that reads each job's end from CUPS, the tray status
// watch and the log writer. start() brings them up in the start-up order; stop() takes them
// down in reverse, in about 2 s at most, whatever is in flight.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "config/policy.hpp"
#include "cups/follower.hpp"
#include "oms/report_status.hpp"
#include "poller/cloud_poller.hpp"
#include "printer/printer.hpp"
#include "queue/cleaner.hpp"
#include "server/server.hpp"
#include "shell.hpp"
#include "update/program_watch.hpp"

// What tests point elsewhere; the defaults are the real agent's.
struct AgentOptions {
  server::ServerOptions server{};
  poller::PollerOptions poller{};
  oms::ReportOptions reports{};  // its stop fields are the Agent's to set
  queue::CleanerOptions cleaner{};
  cups::FollowerOptions follower{};  // its on_end is the Agent's to set
  // Between two looks at the mapped printers for the tray's tooltip.
  std::chrono::milliseconds tray_status_interval = std::chrono::seconds(30);
  printer::Limits cups{};  // lp's and lpstat's deadlines; its stop field is the Agent's to set
  // The administrator's policy file, read once at start.
  config::PolicySource policy{};
  // The installed program, watched for a replacement; its activity is the Agent's to set.
  update::WatchOptions update{};
};

class Agent {
 public:
  // Starts the runtime and takes SIGINT and SIGTERM from here on: each ends the shell's loop
  // with status 0.
  // The shell outlives the agent.
  explicit Agent(Shell& app, AgentOptions options = {});
  // stop()
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The start-up hook, in its order: accessory policy, log, the start line, the queue worker
  // and the cleaner, the server, the poller, the commands' context, the tray. On the shell's main
  // thread, once. An error is a fatal start-up error.
  Result<void> start();

  // The ordered stop: no new connection and no request handled any more, the poller's and
  // cleaner's waits and requests interrupted, the worker's job in hand finished (jobs still
  // queued are counted in one WARN line), every thread joined, every open connection closed
  // (pairing waits with them), the log written out. Idempotent; never from a runtime thread.
  void stop();

 private:
  struct Parts;
  Shell& app_;
  AgentOptions options_;
  std::unique_ptr<Parts> parts_;
  bool started_ = false;
  bool stopped_ = false;
};
