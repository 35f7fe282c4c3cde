// A private cupsd for one test (or suite): started on construction with its own configuration
// and socket under a temporary folder, CUPS_SERVER pointed at it, stopped on destruction.
// Queues are raw and capture each job's bytes to a folder. Needs root and the cups packages;
// tests/cups/private_cupsd.sh does the work (the benchmarks use it directly).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

class PrivateCupsd {
 public:
  struct Options {
    // Ended jobs stay known to CUPS, as on a desktop; off, they are forgotten at once.
    bool keep_job_history = false;
  };

  // Throws std::runtime_error with cupsd's own output when it can't start.
  PrivateCupsd() : PrivateCupsd(Options{}) {}
  explicit PrivateCupsd(Options options);
  ~PrivateCupsd();
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  // True when this process can run the fixture at all (root, cupsd installed).
  static bool available();

  // A raw queue ("lpadmin -p NAME -E -v capture:<folder>"); its jobs land in capture_dir(name).
  void add_queue(const std::string& name);
  // The same with a driver ("lpadmin -m MODEL", e.g. "drv:///sample.drv/zebra.ppd"): CUPS
  // filters each job, and the capture holds what the printer would get.
  void add_driver_queue(const std::string& name, const std::string& model);
  void set_default(const std::string& name);
  // A raw queue whose backend fails every job, with the error policy "abort-job".
  void add_failing_queue(const std::string& name);

  // The scheduler's process (to freeze it with SIGSTOP, as a server that stops answering).
  pid_t pid() const;

  // The value CUPS_SERVER holds while the fixture lives: the socket's path.
  std::string server() const { return (dir_.path() / "cups.sock").string(); }
  std::filesystem::path capture_dir(const std::string& queue) const {
    return dir_.path() / "capture" / queue;
  }

  // Each job the queue has received so far, its bytes, in job order.
  std::vector<std::string> captured(const std::string& queue) const;
  // Waits (bounded by limit) until the queue has received at least n jobs; returns them all.
  std::vector<std::string> wait_for_jobs(
      const std::string& queue, size_t n,
      std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  void script(const std::vector<std::string>& args) const;

  TempDir dir_;
  std::optional<std::string> old_server_;
};
