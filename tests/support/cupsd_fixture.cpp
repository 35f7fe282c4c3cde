/*
 * Drives a scheduler in a temporary folder by running one shell script for each start, stop and
 * queue change, and points this process's CUPS_SERVER at its socket meanwhile. The constructor
 * saves the old value and starts the scheduler; the destructor stops it before restoring the
 * variable. Received jobs are read straight from the capture folder.
 */
#include "cupsd_fixture.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "base/process.hpp"
#include "wait_until.hpp"

namespace {

const std::string kScript = std::string(PROJECT_SOURCE_DIR) + "/tests/cups/private_cupsd.sh";

}  // namespace

bool PrivateCupsd::available() {
  return ::geteuid() == 0 &&
         (std::filesystem::exists("/usr/sbin/cupsd") || std::filesystem::exists("/usr/bin/cupsd"));
}

PrivateCupsd::PrivateCupsd(Options options) {
  // Copied before setenv, which may invalidate getenv's pointer. It stays empty when the variable
  // was unset, so the destructor unsets it again.
  if (const char* server = std::getenv("CUPS_SERVER")) old_server_ = server;
  ::setenv("CUPS_SERVER", server().c_str(), 1);
  try {
    std::vector<std::string> args = {"start", dir_.path().string()};
    if (options.keep_job_history) args.push_back("keep-history");
    script(args);
  } catch (...) {
    // The destructor doesn't run when a constructor throws, so a half-started scheduler has to be
    // stopped here.
    script({"stop", dir_.path().string()});
    throw;
  }
}

PrivateCupsd::~PrivateCupsd() {
  try {
    script({"stop", dir_.path().string()});
  } catch (...) {
    // Stopping is best effort; the folder goes with the TempDir either way.
  }
  if (old_server_) {
    ::setenv("CUPS_SERVER", old_server_->c_str(), 1);
  } else {
    ::unsetenv("CUPS_SERVER");
  }
}

void PrivateCupsd::script(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"bash", kScript};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = base::run_process(argv);
  if (!run) throw std::runtime_error("private_cupsd.sh: " + run.error().message);
  if (!run->success())
    throw std::runtime_error("private_cupsd.sh " + args[0] + " failed: " + run->err + run->out);
}

pid_t PrivateCupsd::pid() const {
  const std::string text = read_file(dir_.path() / "cupsd.pid");
  // -1 stands for no pid. Check for it before signalling: kill() takes -1 as every process the
  // caller may signal.
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

void PrivateCupsd::add_queue(const std::string& name) {
  script({"add-queue", dir_.path().string(), name});
}

void PrivateCupsd::add_driver_queue(const std::string& name, const std::string& model) {
  script({"add-driver-queue", dir_.path().string(), name, model});
}

void PrivateCupsd::add_failing_queue(const std::string& name) {
  script({"add-failing-queue", dir_.path().string(), name});
}

void PrivateCupsd::set_default(const std::string& name) {
  script({"default", dir_.path().string(), name});
}

std::vector<std::string> PrivateCupsd::captured(const std::string& queue) const {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With ec a missing folder ends the loop at once instead of throwing, so a queue without one
  // gives an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(capture_dir(queue), ec)) {
    if (entry.path().extension() == ".job") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());  // six-digit job ids sort in job order
  std::vector<std::string> jobs;
  for (const auto& file : files) jobs.push_back(read_file(file));
  return jobs;
}

std::vector<std::string> PrivateCupsd::wait_for_jobs(const std::string& queue, size_t n,
                                                     std::chrono::milliseconds limit) const {
  std::vector<std::string> jobs;
  (void)wait_until(
      [&] {
        // Each poll reads the folder afresh; after a timeout the last poll's jobs are returned, so
        // there may be fewer than n.
        jobs = captured(queue);
        return jobs.size() >= n;
      },
      limit);
  return jobs;
}
