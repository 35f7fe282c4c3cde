// A tiny HTTP/1.1 server on a free loopback port that records every request and answers with a
// chosen status and an empty body. One thread per connection; stopped by the destructor.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class RecordingHttpServer {
 public:
  RecordingHttpServer();
  ~RecordingHttpServer();
  RecordingHttpServer(const RecordingHttpServer&) = delete;
  RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  void set_status(int status);
  // Runs for each request, on the connection's thread, before the answer is sent.
  void on_request(std::function<void(const RecordedRequest&)> hook);
  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
