/*
 * Runs HTTP requests through libcurl, one at a time per handle. The public calls all go through
 * perform, which checks the headers, sets the options on the shared easy handle and lets
 * Handle::run drive the transfer on the multi handle while on_body takes the data. The result is
 * then sorted by whether a status arrived: without one the caller gets a RequestError with a
 * classified cause, with one a response that may carry a body error. Copies of a client share the
 * handle, and with it the connections and the mutex.
 */
#include "oms/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cerrno>

namespace oms {

using Clock = std::chrono::steady_clock;

// The easy handle carries one request's options; the multi handle runs it, keeps the
// connections for the next request and can be woken from another thread.
struct HttpClient::Handle {
  Handle() {
    // A function-local static, so curl's global set-up runs once per process, before the first
    // handle is made, even when several threads create clients together.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    curl = curl_easy_init();
    multi = curl_multi_init();
  }
  ~Handle() {
    // The easy handle goes first; run has already taken it out of the multi handle by the time a
    // request returns.
    if (curl) curl_easy_cleanup(curl);
    if (multi) curl_multi_cleanup(multi);
  }
  bool valid() const { return curl != nullptr && multi != nullptr; }
  // Drives the prepared transfer to its end, or until a requested stop's grace has passed.
  CURLcode run(const std::stop_token& stop, std::chrono::milliseconds grace);
  // Held from setting the options until the result has been read, so copies of a client that share
  // this handle wait for one another.
  std::mutex mutex;
  CURL* curl = nullptr;
  CURLM* multi = nullptr;
};

namespace {

// RFC 9110 field values: visible ASCII, blanks, tabs and obs-text; never CR, LF or NUL.
bool valid_header_value(const std::string& value) {
  // The unsigned type matters: as a signed char, a byte such as 0xC3 from UTF-8 text would be
  // negative and be refused as a control character.
  for (unsigned char c : value) {
    if (c < 0x20 && c != '\t') return false;
    if (c == 0x7f) return false;
  }
  return true;
}

// What on_body needs during one request. It lives on perform's stack, so it is valid only while
// that call runs.
struct Transfer {
  std::string body;
  bool reserved = false;
  CURL* curl = nullptr;
  // Null means the body is collected in `body`; otherwise the pieces go to the sink and `body`
  // stays empty.
  const BodySink* sink = nullptr;
  // Kept here because curl's result code can only say that writing failed, not why.
  std::optional<Error> sink_error;
};

// Called by curl for each piece of the body. Returning the full byte count means the piece was
// taken; a smaller count makes curl stop with a write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (transfer->sink != nullptr) {
    if (auto taken = (*transfer->sink)(std::string_view(data, n)); !taken) {
      transfer->sink_error = taken.error();
      return 0;  // curl ends the transfer
    }
    return n;
  }
  // Asked at the first piece, when the headers are in. The length is -1 when the server announced
  // none, and then the string simply grows as data arrives.
  if (!transfer->reserved) {
    // Grow once to the announced size instead of doubling through a large document.
    curl_off_t length = -1;
    if (curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
            CURLE_OK &&
        length > 0)
      transfer->body.reserve(static_cast<size_t>(length));
    transfer->reserved = true;
  }
  transfer->body.append(data, n);
  return n;
}

// Without a summary of its own, the error uses its message as the summary, so `summary` is filled
// for errors raised before curl is involved too.
RequestError request_error(std::string message, std::vector<std::string> causes,
                           NoAnswer why = NoAnswer::other, std::string summary = {}) {
  RequestError error;
  error.message = std::move(message);
  error.causes = std::move(causes);
  error.why = why;
  error.summary = summary.empty() ? error.message : std::move(summary);
  return error;
}

// curl opens its sockets without the flag; no child of the agent gets one.
int close_on_exec(void*, curl_socket_t fd, curlsocktype) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return CURL_SOCKOPT_OK;
}

}  // namespace

CURLcode HttpClient::Handle::run(const std::stop_token& stop, std::chrono::milliseconds grace) {
  // With no grace there is nothing to wait for, so a request made after the stop never touches the
  // network.
  if (stop.stop_requested() && grace.count() == 0) return CURLE_ABORTED_BY_CALLBACK;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  // Wakes the poll below when the stop comes; runs at once if it already has.
  std::stop_callback wake(stop, [multi = multi] { curl_multi_wakeup(multi); });
  // Set at the first pass that sees the stop, so the grace counts from then and not from the start
  // of the request.
  std::optional<Clock::time_point> deadline;
  CURLcode code = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    // The multi handle carries only this one transfer, so a DONE message can only be about it.
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        code = message->data.result;
        done = true;
      }
    }
    if (done) break;
    int wait_ms = 1000;
    if (stop.stop_requested()) {
      if (!deadline) deadline = Clock::now() + grace;
      // Rounded up, so that 0.3 ms left becomes a wait of 1 ms instead of counting as already
      // over.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // With a grace of 2500 ms and no socket activity the waits are 1000, 1000 and 500 ms, and
      // the next pass finds nothing left and aborts.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), wait_ms));
    }
    // Returns early for socket activity, for curl's own timers and for a wake-up.
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
  // Reached from every way out of the loop: the easy handle must be detached before the next
  // request can add it again. The connections stay with the multi handle.
  curl_multi_remove_handle(multi, curl);
  return code;
}

HttpClient::HttpClient() : handle_(std::make_shared<Handle>()) {}

Result<HttpClient> HttpClient::with_timeout(std::chrono::milliseconds total) {
  HttpClient client;
  // The constructor cannot report failed handles, so it is done here; for a default-constructed
  // client, perform makes the same check.
  if (!client.handle_->valid()) return fail("failed to create the HTTP client");
  client.timeout_ = total;
  return client;
}

RequestResult<HttpResponse> HttpClient::get(const std::string& url, const Headers& headers) {
  return perform(url, headers, nullptr, nullptr);
}

RequestResult<HttpResponse> HttpClient::get(const std::string& url, const Headers& headers,
                                            const BodySink& sink) {
  return perform(url, headers, nullptr, &sink);
}

RequestResult<HttpResponse> HttpClient::post(const std::string& url, const Headers& headers,
                                             const std::string& body) {
  return perform(url, headers, &body, nullptr);
}

RequestResult<HttpResponse> HttpClient::perform(const std::string& url, const Headers& headers,
                                                const std::string* body, const BodySink* sink) {
  if (!handle_->valid())
    return std::unexpected(request_error("failed to create the HTTP client", {}));
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    if (!valid_header_value(value)) {
      // The list is still owned here, so this early return has to free it.
      curl_slist_free_all(list);
      return std::unexpected(
          request_error("builder error: invalid header value for `" + name + "`", {}));
    }
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  // curl sends "Expect: 100-continue" for larger bodies; the OMS needs no such round trip.
  if (body) list = curl_slist_append(list, "Expect:");

  std::lock_guard lock(handle_->mutex);
  CURL* curl = handle_->curl;
  // Clears the previous request's options, such as POST or a time limit, but keeps live
  // connections and the DNS cache.
  curl_easy_reset(curl);
  Transfer transfer;
  transfer.curl = curl;
  transfer.sink = sink;
  char errors[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for its timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, close_on_exec);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect cannot lead to another scheme, such as file.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (timeout_.count() > 0)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  if (!ca_file_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl keeps the pointer without copying, so the body must outlive the transfer; it does, as
    // the caller's string. The explicit size lets it contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }

  const CURLcode code = handle_->run(stop_, grace_);
  // curl does not copy the header list either, so it may be freed only once the transfer has
  // ended.
  curl_slist_free_all(list);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  // The buffer is on this stack frame and the handle outlives it, so the handle must not keep the
  // pointer.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  long os_errno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  const std::string summary = curl_easy_strerror(code);
  std::string description = summary;
  if (errors[0] != '\0') description += ": " + std::string(errors);
  std::string effective = url;
  // Status 0 means no response came. If a 200 arrived and the connection then broke, the caller
  // gets a response with status 200, the partial body and body_error set.
  if (code != CURLE_OK && status == 0) {
    return std::unexpected(request_error("error sending request for url (" + effective + ")",
                                         {description}, classify_no_answer(code, os_errno),
                                         summary));
  }
  HttpResponse response{
      .status = status, .body = std::move(transfer.body), .body_error = std::nullopt};
  // Checked first, since a refusing sink also makes curl fail, and the sink's own error says more
  // than curl's write error.
  if (transfer.sink_error) {
    response.body_error = std::move(transfer.sink_error);
  } else if (code != CURLE_OK) {
    response.body_error = Error("error decoding response body", {description});
  }
  return response;
}

std::string_view no_answer_name(NoAnswer why) {
  switch (why) {
    case NoAnswer::refused:
      return "refused";
    case NoAnswer::no_network:
      return "no_network";
    case NoAnswer::timed_out:
      return "timed_out";
    case NoAnswer::certificate:
      return "certificate";
    case NoAnswer::name_not_found:
      return "name_not_found";
    case NoAnswer::other:
      break;
  }
  return "other";
}

// The error number is looked at only for a failed connect; for other codes curl's result alone
// decides.
NoAnswer classify_no_answer(int curl_code, long os_errno) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NoAnswer::name_not_found;
    case CURLE_OPERATION_TIMEDOUT:
      return NoAnswer::timed_out;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return NoAnswer::certificate;
    case CURLE_COULDNT_CONNECT:
      // One code for every failed connect; the system's error number tells them apart.
      switch (os_errno) {
        case ECONNREFUSED:
          return NoAnswer::refused;
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case EHOSTDOWN:
          return NoAnswer::no_network;
        // The system gave up on the connect before any curl time limit did; to the user both are a
        // timeout.
        case ETIMEDOUT:
          return NoAnswer::timed_out;
        default:
          return NoAnswer::other;
      }
    default:
      return NoAnswer::other;
  }
}

std::string status_text(long status) {
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::to_string(status) + " " + std::string(reason.data(), reason.size());
}

}  // namespace oms
