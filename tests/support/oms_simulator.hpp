// The OMS simulator (tools/oms_simulator) run as a child process on a free loopback port, with
// helpers to script it and read back what it received.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "temp_dir.hpp"

class OmsSimulator {
 public:
  struct Options {
    bool https = false;
  };
  OmsSimulator() : OmsSimulator(Options{}) {}
  explicit OmsSimulator(Options options);
  ~OmsSimulator();
  OmsSimulator(const OmsSimulator&) = delete;
  OmsSimulator& operator=(const OmsSimulator&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  const std::string& base_url() const { return base_url_; }
  // The self-signed certificate to trust (HTTPS only).
  std::string ca_file() const;
  // A folder the test may put documents in.
  const TempDir& dir() const { return dir_; }

  // Replaces the script: polls, pending, documents, hold, status_reply, token.
  void set_script(const nlohmann::json& script);
  // Lets held status reports through.
  void release();
  // Every recorded request so far: {method, path, headers{lower-case name: value}, body}.
  nlohmann::json requests() const;
  // Requests whose method and path match.
  nlohmann::json requests(const std::string& method, const std::string& path) const;
  // Polls the record until the predicate holds or the limit passes; true if it held.
  bool wait_until(const std::function<bool(const nlohmann::json&)>& predicate,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body) const;

  TempDir dir_;
  bool https_;
  pid_t pid_ = -1;
  std::string base_url_;
};
