/*
 * Starts the Python simulator as a child process, learns its port from a file the child writes,
 * and talks to it over HTTP from then on. The constructor returns only once that port is known, so
 * base_url() is usable at once. Scripting, releasing and reading the record all go through
 * control(), which turns a failed call into an exception. The temporary folder holds the port file
 * and the certificate.
 */
#include "oms_simulator.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "oms/http_client.hpp"
#include "wait_until.hpp"

extern char** environ;

OmsSimulator::OmsSimulator(Options options) : https_(options.https) {
  const std::string script =
      std::string(PROJECT_SOURCE_DIR) + "/tools/oms_simulator/oms_simulator.py";
  const std::string port_file = (dir_ / "port").string();
  // Debian's interpreter when there is one: a version manager's shim on PATH costs half a second.
  const std::string python =
      std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::vector<std::string> args = {python,        script,    "--port", "0",
                                   "--port-file", port_file, "--quiet"};
  if (https_) {
    args.insert(args.end(), {"--https", "--cert-dir", (dir_ / "cert").string()});
  }
  // These pointers lead into the strings of args, so args must not change until the spawn is done.
  // The list must end with a null pointer.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start the OMS simulator");
  }
  // Ready once it has written its port (certificate made, socket listening).
  int port = 0;
  bool exited = false;
  (void)::wait_until(
      [&] {
        std::ifstream in(port_file);
        if (in >> port && port > 0) return true;
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended, so
        // an early crash ends the wait without using up the 20 seconds.
        exited = waitpid(pid_, &status, WNOHANG) == pid_;
        return exited;
      },
      std::chrono::seconds(20));
  if (exited) {
    pid_ = -1;
    throw std::runtime_error("the OMS simulator exited at start");
  }
  if (port <= 0) throw std::runtime_error("the OMS simulator did not start");
  base_url_ = std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
}

OmsSimulator::~OmsSimulator() {
  if (pid_ > 0) {
    // Waiting after the signal reaps the child, and it is gone before dir_ is removed, as members
    // are destroyed after this body.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string OmsSimulator::ca_file() const { return (dir_ / "cert" / "cert.pem").string(); }

std::string OmsSimulator::control(const std::string& method, const std::string& path,
                                  const std::string& body) const {
  oms::HttpClient client;
  // The certificate is self-signed, so the client must be told to trust it.
  if (https_) client.set_ca_file(ca_file());
  auto response = method == "GET"
                      ? client.get(base_url_ + path, {})
                      : client.post(base_url_ + path, {{"Content-Type", "application/json"}}, body);
  if (!response || response->status != 200)
    throw std::runtime_error("OMS simulator control failed: " + path);
  return response->body;
}

void OmsSimulator::set_script(const nlohmann::json& script) {
  control("POST", "/__script", script.dump());
}

void OmsSimulator::release() { control("POST", "/__release", "{}"); }

nlohmann::json OmsSimulator::requests() const {
  return nlohmann::json::parse(control("GET", "/__requests", ""));
}

nlohmann::json OmsSimulator::requests(const std::string& method, const std::string& path) const {
  nlohmann::json matching = nlohmann::json::array();
  for (const auto& request : requests()) {
    if (request["method"] == method && request["path"] == path) matching.push_back(request);
  }
  return matching;
}

bool OmsSimulator::wait_until(const std::function<bool(const nlohmann::json&)>& predicate,
                              std::chrono::milliseconds limit) const {
  // The leading :: is needed because the member of the same name hides the free function. Each
  // look fetches the whole record again, and a failed fetch throws out of the wait.
  return ::wait_until([&] { return predicate(requests()); }, limit);
}
