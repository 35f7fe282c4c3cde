// The local API from raw bytes to answers: each input is sent on a fresh loopback connection to
// the real server (session, CORS, Host check, size limits, token check, routing, JSON body rules,
// handlers), the sending side is then closed, and everything the server writes back is read
// until it closes. The answers must be well-formed HTTP/1.1 with a status the API gives.
//
// The server runs on the runtime's I/O thread as in the agent, so coverage from its side counts
// too. The agent's settings hold a token and one profile; lp and lpstat are absent (an empty PATH),
// so routes that need them answer their failure at once.
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/runtime.hpp"
#include "config/settings.hpp"
#include "fake_shell.hpp"
#include "pairing/pairing.hpp"
#include "queue/job_queue.hpp"
#include "server/server.hpp"
#include "temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct Agent {
  TempDir dir;
  base::Runtime runtime;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>(dir.path());
  std::shared_ptr<server::ServerState> state;
  std::uint16_t port = 0;
  std::string own_port;
  std::jthread drain;

  Agent() {
    setenv("PATH", (dir.path() / "empty").c_str(), 1);
    config::Settings settings;
    settings.pair_token = "fuzz-token";
    settings.profiles = {{"label", "Zebra"}};
    if (!config::save_settings(*shell, settings)) std::abort();
    auto [tx, rx] = queue::make_job_queue();
    // Accepted jobs are dropped as they come, so the queue does not grow.
    drain = std::jthread([jobs = std::move(rx)]() mutable {
      while (jobs.receive()) {
      }
    });
    std::promise<Result<std::uint16_t>> bound;
    server::ServerOptions options;
    options.port = 0;
    options.on_listening = [&bound](Result<std::uint16_t> outcome) {
      bound.set_value(std::move(outcome));
    };
    state = server::start_server(runtime, *shell, std::move(tx), std::move(options));
    auto outcome = bound.get_future().get();
    if (!outcome) std::abort();
    port = *outcome;
    own_port = std::to_string(port);
  }
};

Agent& agent() {
  static Agent* instance = new Agent;  // lives until the process ends, like the agent's runtime
  return *instance;
}

const std::set<unsigned> kStatuses = {100, 200, 400, 401, 403, 404, 405,
                                      413, 415, 422, 429, 431, 500};

// Reads one answer's status line and header from the front of `bytes`; with `with_body`, its
// body too. Returns the bytes it took, or 0 when they are not a whole answer.
std::size_t take_answer(std::string_view bytes, bool with_body, unsigned& status) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.skip(!with_body);
  boost::system::error_code ec;
  const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_done()) return 0;
  if (parser.get().version() != 11) std::abort();
  status = parser.get().result_int();
  return used;
}

// Every answer in `bytes` parses as an HTTP/1.1 response with a known status. A HEAD answer
// announces a length it does not send: an answer whose header is followed directly by the next
// answer (or by nothing) is taken as one. The last answer may be cut by the close.
void check_answers(std::string_view bytes) {
  while (!bytes.empty()) {
    unsigned status = 0;
    std::size_t used = take_answer(bytes, false, status);
    if (used == 0) {
      // Not even a whole header: only a close in the middle of an answer explains it.
      http::response_parser<http::empty_body> head;
      boost::system::error_code ec;
      head.put(asio::buffer(bytes.data(), bytes.size()), ec);
      if (ec != http::error::need_more) std::abort();
      return;
    }
    const std::string_view rest = bytes.substr(used);
    if (!rest.empty() && !rest.starts_with("HTTP/1.1 ")) {
      used = take_answer(bytes, true, status);
      if (used == 0) return;  // its body cut by the close
    }
    if (!kStatuses.contains(status)) std::abort();
    bytes.remove_prefix(used);
  }
}

// libFuzzer's timeout alarm (SIGALRM) cuts a blocking socket call short now and then; such a
// call is made again (a connect on a fresh socket, as one cut short may be half made).
bool interrupted(const boost::system::error_code& ec) { return ec == asio::error::interrupted; }

// A pairing request waits for a person's answer (up to 60 s): when the answers stop coming while
// one waits, the person refuses it. A silence with no pairing waiting is a hang.
bool answer_waiting_pairing(Agent& a) {
  if (!pairing::pending_request(*a.state->pairing)) return false;
  pairing::pair_confirm(*a.state->pairing, false);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Agent& a = agent();
  asio::io_context io;
  const tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), a.port);
  tcp::socket socket(io);
  boost::system::error_code ec;
  for (int attempt = 0;; ++attempt) {
    socket.connect(server, ec);
    if (!ec) break;
    if (!interrupted(ec) || attempt == 10) std::abort();
    socket = tcp::socket(io);
  }
  // Answers normally come at once; a read that waits 3 s is looked into.
  const timeval wait{3, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // The seeds name the agent's own port, 12998, in their Host lines; this server has another.
  std::string input(reinterpret_cast<const char*>(data), size);
  for (auto at = input.find("12998"); at != std::string::npos; at = input.find("12998", at + 5))
    input.replace(at, 5, a.own_port);
  for (std::size_t sent = 0; sent < input.size();) {
    sent += asio::write(socket, asio::buffer(input.data() + sent, input.size() - sent), ec);
    if (ec && !interrupted(ec)) break;  // the server may close before reading it all
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string answers;
  char buffer[16384];
  // Read directly: Asio's blocking read would wait on past the socket's receive timeout.
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
    if (n > 0) {
      answers.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (answer_waiting_pairing(a)) continue;
      std::abort();  // nothing answered and nothing waits for a person
    }
    break;  // closed by the server, or reset
  }
  // Reset rather than close: thousands of connections a second would otherwise fill TIME_WAIT.
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
  check_answers(answers);
  return 0;
}
