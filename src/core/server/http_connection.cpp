#include "server/http_connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <optional>

#include "logging.hpp"
#include "server/auth.hpp"
#include "server/capped_body.hpp"
#include "server/http_render.hpp"
#include "server/json_body.hpp"
#include "server/request_fields.hpp"
#include "server/routes.hpp"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kReadBuffer =
    64 * 1024;  // the default 512 bytes reads a 1.5 MB body 30x slower
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// What the session needs of the current request once its parser may have moved on.
struct Current {
  http::verb method = http::verb::unknown;
  std::string path;
  unsigned version = 11;
  bool keep_alive = true;
  bool head = false;
  bool expects_continue = false;
  std::optional<std::string> origin;
};

class Session final : public Exchange {
 public:
  Session(std::shared_ptr<const ConnectionContext> context, tcp::socket socket,
          Connections::Place place)
      : ctx_(std::move(context)),
        socket_(std::move(socket)),
        watchdog_(socket_.get_executor()),
        id_(place.id),
        idle_(*place.idle) {
    ctx_->connections->attach(id_, [this] { close(); });
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  ~Session() { ctx_->connections->remove(id_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Ends the connection once a deadline passes; runs beside run() until finish() is called.
  // It never sleeps longer than the shortest limit, so a deadline set meanwhile never falls
  // before its wake-up and setting one never has to cancel the timer (twice a request else).
  asio::awaitable<void> watch() {
    const auto longest_sleep =
        std::min({ctx_->limits.header, ctx_->limits.body, ctx_->limits.idle});
    while (!finished_) {
      const auto now = Clock::now();
      if (deadline_ <= now) {
        close();  // the pending read or write ends with an error, and run() with it
        deadline_ = Clock::time_point::max();
      }
      watchdog_.expires_at(deadline_ - now > longest_sleep ? now + longest_sleep : deadline_);
      co_await watchdog_.async_wait(kTuple);
    }
  }
  void finish() {
    finished_ = true;
    watchdog_.cancel();
  }

  asio::awaitable<void> run() {
    buffer_.reserve(kReadBuffer);
    for (;;) {
      head_.emplace();
      head_->header_limit(kHeaderLimit);
      head_->body_limit(boost::none);  // the declared size is judged by the pipeline, not here
      if (buffer_.size() == 0) {
        // No request under way: idle, and the first to be closed when connections run short.
        idle_.set(true);
        expires_after(ctx_->limits.idle);
        auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadBuffer), kTuple);
        idle_.set(false);
        if (ec) co_return;  // closed, reset, idle too long or closed for a newcomer
        buffer_.commit(n);
      }
      expires_after(ctx_->limits.header);
      std::size_t header_taken = 0;
      auto parsed = parse_buffered(header_taken);
      if (!parsed) parsed = co_await read_header(header_taken);
      auto ec = *parsed;
      const SeenFields seen = ec ? SeenFields{} : scan_fields(head_->get());
      // A transfer coding other than a final "chunked" leaves the body's end unknown (the
      // parser would fall back on Content-Length): refused and closed, never guessed.
      if (!ec && seen.transfer_encoding && !head_->chunked()) {
        ec = http::error::bad_transfer_encoding;
      }
      if (ec) {
        co_await refuse_unreadable(ec);
        co_return;
      }
      // The handlers are not timed here: a pairing waits for a person's answer.
      expires_never();
      after_ = head_->is_done() ? After::next_request : After::body_unread;

      begin_request(seen);
      // (No co_await inside a conditional expression: GCC 12 destroys its temporaries twice.)
      std::optional<Response> response = answer_at_once();
      if (!response) {
        if (ctx_->on_request) ctx_->on_request(cur_.path);
        Request request{head_->get(), cur_.path, {}, *this};
        response = co_await answer_request(route_, request, *ctx_->state);
      }
      if (response->drop) after_ = After::no_answer;
      if (after_ == After::body_unread) co_await consume_body();
      if (after_ == After::no_answer) co_return;  // the peer is gone or gave up
      if (!cur_.keep_alive && after_ == After::next_request) after_ = After::close;
      const std::string answer = rendered(*response);
      std::string_view unsent = answer;
      if (!send_now(unsent)) co_return;
      if (!unsent.empty()) {
        if (!co_await send_rest(unsent)) co_return;
      }
      if (after_ != After::next_request) {
        co_await close_gracefully();
        co_return;
      }
    }
  }

 private:
  // What becomes of the connection once the current request has its answer.
  enum class After {
    body_unread,   // the body is still to be read (and dropped) before the next request
    next_request,  // keep the connection for the next request
    close,         // answer, then close
    close_unread,  // answer without reading the body, then drain it until the peer closes
    no_answer,     // the peer is gone or gave up: close without answering
  };

  // What the session keeps of the request. `seen` points into its fields: read before anything
  // moves the request on.
  void begin_request(const SeenFields& seen) {
    const auto& request = head_->get();
    cur_ = Current{};
    cur_.method = request.method();
    cur_.path = std::string(path_of(request.target()));
    cur_.version = request.version();
    cur_.keep_alive = request.keep_alive();
    cur_.head = request.method() == http::verb::head;
    cur_.expects_continue =
        request.version() >= 11 && seen.expect && beast::iequals(*seen.expect, "100-continue");
    if (seen.origin) cur_.origin = std::string(*seen.origin);
    route_ = find_route(cur_.path);
  }

  // The answers that need no wait: a preflight (its CORS lines, as every answer's, are added
  // when it is rendered), a refusal by the Host check or the declared size, and a route's own
  // answer at once (/status, most of what the agent is asked, while the settings are free).
  // They take no coroutine of their own.
  std::optional<Response> answer_at_once() {
    if (cur_.method == http::verb::options) return Response::empty(200);
    std::optional<Response> answer = refusal();
    if (!answer && route_ && route_->at_once && method_allowed(route_->methods, cur_.method))
      answer = route_->at_once(*ctx_->state);
    return answer;
  }

  std::optional<Response> refusal() {
    if (!host_allowed(head_->get(), ctx_->port)) return Response::empty(403);
    if (auto declared = head_->content_length(); declared && *declared > kDeclaredBodyLimit) {
      skip_body();
      return fault_answer({RequestFault::Kind::declared_too_large, {}});
    }
    return std::nullopt;
  }

  asio::awaitable<void> peer_closed() override {
    for (;;) {
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
      if (ec) co_return;  // cancelled (the pairing ended first), or the connection failed
      char byte;
      boost::system::error_code peek_error;
      const auto n = socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_error);
      // The socket never blocks: a wake-up with nothing to read yet is waited out again.
      if (peek_error == asio::error::would_block || peek_error == asio::error::try_again) continue;
      if (!peek_error && n > 0) {
        // Bytes of a next request, not a close: wait for the pairing alone.
        asio::steady_timer never(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
        co_await never.async_wait(kTuple);
      }
      co_return;
    }
  }

  asio::awaitable<std::expected<std::string, RequestFault>> read_json_body() override {
    if (!is_json_content_type(head_->get()[http::field::content_type])) {
      co_return std::unexpected(RequestFault{RequestFault::Kind::not_json, {}});
    }
    const RequestFault too_large{RequestFault::Kind::body_too_large, {}};
    if (auto declared = head_->content_length();
        cur_.expects_continue && declared && *declared > kJsonBodyLimit) {
      skip_body();  // the client waits for our word before sending; it gets the refusal instead
      co_return std::unexpected(too_large);
    }
    auto read = co_await read_body(kJsonBodyLimit);
    if (read.overflow) co_return std::unexpected(too_large);
    co_return std::move(read.data);
  }

  struct BodyRead {
    std::string data;
    bool overflow = false;
  };

  asio::awaitable<BodyRead> read_body(std::size_t cap) {
    if (head_->is_done()) {
      after_ = After::next_request;
      co_return BodyRead{};
    }
    expires_after(ctx_->limits.body);
    if (cur_.expects_continue) {
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kTuple);
      if (ec) {
        after_ = After::no_answer;
        co_return BodyRead{};
      }
    }
    http::request_parser<CappedBody> parser(std::move(*head_));
    parser.body_limit(kDeclaredBodyLimit);
    parser.get().body().cap = cap;
    auto [ec, n] = co_await http::async_read(socket_, buffer_, parser, kTuple);
    expires_never();
    if (ec == http::error::body_limit) {
      // A chunked body past the overall limit: the rest of the stream can't be trusted.
      after_ = After::close;
      co_return BodyRead{{}, true};
    }
    if (ec) {
      after_ = After::no_answer;
      co_return BodyRead{};
    }
    after_ = After::next_request;
    auto& body = parser.get().body();
    co_return BodyRead{std::move(body.data), body.overflow};
  }

  // The answer did not need the body: read it and drop it, so the next request can follow.
  asio::awaitable<void> consume_body() {
    const auto declared = head_->content_length();
    if (cur_.expects_continue || (declared && *declared > kDeclaredBodyLimit)) {
      skip_body();
      co_return;
    }
    co_await read_body(0);
  }

  // Answer without reading the body, then close.
  void skip_body() { after_ = head_->is_done() ? After::close : After::close_unread; }

  bool more_requests_queued() const override { return buffer_.size() != 0; }

  std::string rendered(const Response& response) const {
    std::string_view connection;
    if (after_ != After::next_request)
      connection = "close";
    else if (cur_.version < 11)
      connection = "keep-alive";
    const std::string_view body = response.body_text();
    return render_answer(response.status, response.headers,
                         ctx_->cors.lines(cur_.origin, cur_.method == http::verb::options).view(),
                         response.content_type, body.size(), connection,
                         cur_.head ? std::string_view() : body);
  }

  // An answer almost always fits the socket's buffer: it goes at once, without a trip through
  // the event loop or a coroutine of its own. `unsent` keeps what did not fit; false on an error.
  bool send_now(std::string_view& unsent) {
    boost::system::error_code ec;
    const std::size_t sent = socket_.write_some(asio::buffer(unsent), ec);  // never blocks
    if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
    if (ec) return false;
    unsent.remove_prefix(sent);
    return true;
  }

  // What did not fit waits for the peer to read.
  asio::awaitable<bool> send_rest(std::string_view unsent) {
    expires_after(ctx_->limits.body);  // a peer that never reads its answers
    auto [error, n] = co_await asio::async_write(socket_, asio::buffer(unsent), kTuple);
    co_return !error;
  }

  // After an answer that left a body unread, keep reading (and dropping) until the peer closes,
  // so that closing does not reset the connection before the peer has read the answer.
  asio::awaitable<void> close_gracefully() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (after_ == After::close_unread) {
      std::size_t drained = 0;
      std::array<char, 16 * 1024> sink;
      expires_after(ctx_->limits.body);
      while (drained <= kDeclaredBodyLimit) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), kTuple);
        if (ec) break;
        drained += n;
      }
    }
    close();
  }

  // Feeds the buffered bytes to the parser: the outcome once the header is complete or cannot
  // be, nothing while more is needed (usually the first read holds the whole header, and this
  // is all it takes). The parser's own header limit holds for the bytes of one read only: the
  // lines it has already taken are not counted again, so short lines arriving in many reads
  // would pass any size. The whole header is counted here, in `taken`.
  std::optional<boost::system::error_code> parse_buffered(std::size_t& taken) {
    if (buffer_.size() == 0) return std::nullopt;
    boost::system::error_code ec;
    const std::size_t used = head_->put(buffer_.data(), ec);
    buffer_.consume(used);
    taken += used;
    if (head_->is_header_done()) {
      if (taken > kHeaderLimit) return http::error::header_limit;
      return ec;
    }
    if (ec != http::error::need_more) return ec;
    if (taken + buffer_.size() > kHeaderLimit) return http::error::header_limit;
    return std::nullopt;
  }

  asio::awaitable<boost::system::error_code> read_header(std::size_t taken) {
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadBuffer), kTuple);
      buffer_.commit(n);
      if (ec == asio::error::eof)
        co_return head_->got_some() ? http::error::partial_message : http::error::end_of_stream;
      if (ec) co_return ec;
      if (auto outcome = parse_buffered(taken)) co_return *outcome;
    }
  }

  // The request line or headers could not be parsed: say so once and close.
  asio::awaitable<void> refuse_unreadable(boost::system::error_code ec) {
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec.category() != http::make_error_code(http::error::end_of_stream).category()) {
      co_return;  // closed, reset or cut short: nobody to answer
    }
    const auto status = ec == http::error::header_limit
                            ? http::status::request_header_fields_too_large
                            : http::status::bad_request;
    const std::string message =
        render_answer(static_cast<unsigned>(status), {}, {}, {}, 0, "close", {});
    std::string_view unsent = message;
    if (send_now(unsent) && !unsent.empty()) co_await send_rest(unsent);
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  using Clock = std::chrono::steady_clock;

  // A deadline is a plain time that watch() looks at. One before watch()'s wake-up would need the
  // timer woken; the way watch() sleeps rules that out for every limit in use.
  void expires_after(Clock::duration limit) {
    deadline_ = Clock::now() + limit;
    if (deadline_ < watchdog_.expiry()) watchdog_.cancel();
  }
  void expires_never() { deadline_ = Clock::time_point::max(); }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  std::shared_ptr<const ConnectionContext> ctx_;
  tcp::socket socket_;
  asio::steady_timer watchdog_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool finished_ = false;
  Connections::Id id_;
  Connections::IdleFlag& idle_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  Current cur_;
  const Route* route_ = nullptr;
  After after_ = After::next_request;
};

asio::awaitable<void> watch(std::shared_ptr<Session> session) { co_await session->watch(); }

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<const ConnectionContext> context, tcp::socket socket,
                            Connections::Place place) {
  // Shared with the watchdog, which may wake once more after run() has ended. The session, and
  // with it the connection's place, goes when both have let go.
  auto session = std::make_shared<Session>(std::move(context), std::move(socket), place);
  asio::co_spawn(co_await asio::this_coro::executor, watch(session),
                 logging::LogFailure{"server", "A connection's watchdog"});
  // However run() ends, an exception included, the watchdog is told to end with it.
  struct Finish {
    Session& session;
    ~Finish() { session.finish(); }
  } finish{*session};
  co_await session->run();
}
}  // namespace server
