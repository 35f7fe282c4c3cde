// The HTTP(S) client of the cloud requests: polls, document downloads and status reports.
// One handle per client, so a reused client keeps its connections alive. A request in progress
// can be ended from another thread through a stop token, without waiting for its time limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace oms {

struct HttpResponse {
  long status = 0;
  std::string body;
  // Set when the status line arrived but the body could not be read to the end.
  std::optional<Error> body_error;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Why a request got no answer, in the terms a person at the computer can act on.
enum class NoAnswer { refused, no_network, timed_out, certificate, name_not_found, other };

// "refused", "no_network", "timed_out", "certificate", "name_not_found", "other".
std::string_view no_answer_name(NoAnswer why);

// From curl's result code and the system's error number of the connect (CURLINFO_OS_ERRNO),
// never from the words.
NoAnswer classify_no_answer(int curl_code, long os_errno);

// A request that got no status. The Error holds the client's full words (for the log); `why`
// and `summary` (curl's words for the code alone, "Couldn't connect to server") say it once.
struct RequestError : Error {
  NoAnswer why = NoAnswer::other;
  std::string summary;
};

template <class T>
using RequestResult = std::expected<T, RequestError>;

// Takes a response body piece by piece as it arrives, instead of HttpResponse::body (a large
// document goes to disk, not to memory). An error ends the transfer and is its body_error.
using BodySink = std::function<Result<void>(std::string_view)>;

class HttpClient {
 public:
  // A client with a total time limit per request (connect, send, whole body).
  static Result<HttpClient> with_timeout(std::chrono::milliseconds total);
  // A default client: no time limit.
  HttpClient();

  // An error means no status arrived: no connection, TLS failure, timeout, bad URL or a header
  // value that can't be sent (which is refused here rather than sent).
  RequestResult<HttpResponse> get(const std::string& url, const Headers& headers);
  RequestResult<HttpResponse> get(const std::string& url, const Headers& headers,
                                  const BodySink& sink);
  RequestResult<HttpResponse> post(const std::string& url, const Headers& headers,
                                   const std::string& body);

  // Trust this CA bundle (tests against a self-signed simulator).
  void set_ca_file(std::string path) { ca_file_ = std::move(path); }

  // Once stop is requested, a request in progress ends after `grace` (at once by default) and
  // later ones fail at once, with an error like any other transport failure.
  void set_stop(std::stop_token stop, std::chrono::milliseconds grace = {}) {
    stop_ = std::move(stop);
    grace_ = grace;
  }

 private:
  struct Handle;
  RequestResult<HttpResponse> perform(const std::string& url, const Headers& headers,
                                      const std::string* body, const BodySink* sink);

  std::shared_ptr<Handle> handle_;
  std::chrono::milliseconds timeout_{0};
  std::string ca_file_;
  std::stop_token stop_;
  std::chrono::milliseconds grace_{0};
};

// "404 Not Found": the code, a space and the standard reason phrase ("<unknown-status>" if none).
std::string status_text(long status);

}  // namespace oms
