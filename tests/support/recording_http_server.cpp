/*
 * Accepts connections on one thread and serves each on a thread of its own with blocking reads and
 * writes. A request is stored first, then the hook runs, then the answer goes out, so a client
 * that has its answer can count on the request being in the record. One mutex guards the status,
 * the hook, the record and the lists of threads and sockets. The destructor has to unblock these
 * threads before it can join them.
 */
#include "recording_http_server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct RecordingHttpServer::Impl {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor must be declared before port, which asks
  // it for the number picked.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  unsigned short port = acceptor.local_endpoint().port();
  std::atomic<bool> stopping{false};
  std::thread accept_thread;

  mutable std::mutex mutex;
  int status = 200;
  std::function<void(const RecordedRequest&)> hook;
  std::vector<RecordedRequest> requests;
  std::vector<std::thread> connections;
  std::vector<std::shared_ptr<tcp::socket>> sockets;

  void serve(std::shared_ptr<tcp::socket> socket) {
    // The buffer outlives a single request: on a kept-alive connection a read may already have
    // taken in bytes of the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      boost::system::error_code ec;
      http::read(*socket, buffer, request, ec);
      if (ec) return;
      RecordedRequest recorded{
          std::string(request.method_string()), std::string(request.target()), {}, request.body()};
      for (const auto& field : request) {
        std::string name(field.name_string());
        std::ranges::transform(name, name.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        recorded.headers[name] = std::string(field.value());
      }
      std::function<void(const RecordedRequest&)> run_hook;
      int answer = 200;
      {
        std::lock_guard lock(mutex);
        requests.push_back(recorded);
        // The hook is copied under the lock and run outside it, so it may call requests() or
        // set_status() without a deadlock. The status is read before the hook runs, so a change
        // made there counts from the next request.
        run_hook = hook;
        answer = status;
      }
      if (run_hook) run_hook(recorded);
      http::response<http::string_body> response{static_cast<http::status>(answer),
                                                 request.version()};
      response.keep_alive(request.keep_alive());
      // Sets the length header for the empty body, so a client on a kept-alive connection knows
      // the answer is complete.
      response.prepare_payload();
      http::write(*socket, response, ec);
      if (ec || !request.keep_alive()) return;
    }
  }
};

RecordingHttpServer::RecordingHttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(impl->io);
      boost::system::error_code ec;
      impl->acceptor.accept(*socket, ec);
      if (impl->stopping || ec) return;
      std::lock_guard lock(impl->mutex);
      impl->sockets.push_back(socket);
      impl->connections.emplace_back([impl, socket] { impl->serve(socket); });
    }
  });
}

RecordingHttpServer::~RecordingHttpServer() {
  // Must be set before the connection below, or the accept thread would serve that connection as a
  // client and block in accept again, and the join would hang.
  impl_->stopping = true;
  {
    // Wake the blocking accept with a connection of our own.
    tcp::socket poke(impl_->io);
    boost::system::error_code ec;
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  impl_->accept_thread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& socket : impl_->sockets) {
      boost::system::error_code ec;
      // Ends a read that serve() is blocked in; it then sees an error and returns.
      socket->shutdown(tcp::socket::shutdown_both, ec);
    }
    // The threads are joined outside the lock, since serve() may still need it to record a
    // request.
    connections.swap(impl_->connections);
  }
  for (auto& thread : connections) thread.join();
}

std::string RecordingHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void RecordingHttpServer::set_status(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->status = status;
}

void RecordingHttpServer::on_request(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->hook = std::move(hook);
}

std::vector<RecordedRequest> RecordingHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}
