#include "server/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "config/settings.hpp"
#include "logging.hpp"
#include "pairing/pairing.hpp"
#include "server/connections.hpp"
#include "server/http_connection.hpp"

namespace server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The server's sockets are never inherited by a child (a slow lp would hold the port and other
// callers' connections after the agent is gone). Asio opens them without the flag, so the
// listener is opened here and each accepted socket gets it at once; the one process spawner
// closes anything left over in the child as well.
void open_close_on_exec(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                        boost::system::error_code& ec) {
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC,
                          endpoint.protocol().protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) ::close(fd);
}

void report(const ServerOptions& options, Result<std::uint16_t> outcome) {
  if (options.on_listening) options.on_listening(std::move(outcome));
}

asio::awaitable<void> listen(std::shared_ptr<ServerState> state, ServerOptions options) {
  auto executor = co_await asio::this_coro::executor;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  open_close_on_exec(acceptor, endpoint, ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    const Error error = os_error(ec.value());
    std::fprintf(
        stderr,
        "print-agent: the local HTTP API is not available: cannot listen on 127.0.0.1:%u: %s\n",
        static_cast<unsigned>(options.port), error.message.c_str());
    logging::get("server").error("HTTP-сервер не запущен: не удалось занять 127.0.0.1:{}: {}",
                                 options.port, error.message);
    report(options, std::unexpected(error));
    co_return;
  }
  const std::uint16_t port = acceptor.local_endpoint().port();
  logging::get("server").info("HTTP-сервер запущен на 127.0.0.1:{}", port);
  const std::size_t cap = connection_cap(options.limits.max_connections, raise_open_files_limit());
  if (cap < options.limits.max_connections) {
    logging::get("server").warn(
        "HTTP-сервер: не более {} соединений одновременно (ограничение числа открытых файлов)",
        cap);
  }
  auto connections = std::make_shared<Connections>(cap);
  auto context = std::make_shared<const ConnectionContext>(
      ConnectionContext{state, create_cors_layer(options.origins), port, options.limits,
                        connections, options.on_request});
  report(options, port);

  for (;;) {
    auto [accept_error, socket] = co_await acceptor.async_accept(executor, kTuple);
    if (accept_error == asio::error::bad_descriptor ||
        accept_error == asio::error::operation_aborted) {
      std::fprintf(stderr, "print-agent: the local HTTP API stopped: %s\n",
                   os_error(accept_error.value()).message.c_str());
      co_return;
    }
    if (accept_error) {
      // Out of descriptors or a connection reset while queued: the listener itself is fine.
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    auto socket_executor = socket.get_executor();
    auto place = connections->admit(socket_executor);
    if (!place) {
      socket.close(ignored);  // every place is taken by a connection at work
      continue;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(socket_executor, serve(context, std::move(socket), *place),
                   logging::LogFailure{"server", "A connection"});
  }
}

}  // namespace

std::shared_ptr<ServerState> start_server(base::Runtime& runtime, Shell& app,
                                          queue::JobSender job_tx, ServerOptions options) {
  auto settings = std::make_shared<config::SharedSettings>(config::load_settings(app),
                                                           std::move(options.policy));
  const auto blocking = runtime.blocking();
  auto pairing = std::make_shared<pairing::Pairing>(app, settings, blocking);
  // The limits move into the state: left in the options, their stop token would be destroyed
  // twice when a stop drops the listening coroutine (GCC 12).
  auto state = std::make_shared<ServerState>(ServerState{std::move(settings), std::move(pairing),
                                                         std::move(job_tx), runtime.listings(),
                                                         std::move(options.cups), options.history});
  asio::co_spawn(runtime.io(), listen(state, std::move(options)),
                 logging::LogFailure{"server", "The local HTTP API"});
  return state;
}

}  // namespace server
