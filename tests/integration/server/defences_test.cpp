// The connection defences: read and idle time limits, the cap on open connections and the room
// kept for new ones. Limits are shortened here; the bounds checked are loose on purpose (a
// loaded machine), the faults they catch are connections that stay open forever.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "fixture.hpp"
#include "log_capture.hpp"
#include "pairing/pairing.hpp"

namespace {

using namespace std::chrono_literals;
using test_http::Connection;
using test_http::http::verb;
using Clock = std::chrono::steady_clock;

// Seconds until the server closes the connection (reads and drops nothing: it must send nothing).
double seconds_until_closed(Connection& connection, std::string* received = nullptr) {
  const auto start = Clock::now();
  connection.socket().non_blocking(false);
  std::array<char, 4096> sink;
  boost::system::error_code ec;
  for (;;) {
    const auto n = connection.socket().read_some(boost::asio::buffer(sink), ec);
    if (ec) break;
    if (received) received->append(sink.data(), n);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(ServerTest, IdleConnectionsAreClosedAfterTheIdleLimitButNotWhileInUse) {
  limits.idle = 400ms;
  start();
  // A connection that never sends a request, and one left idle after an answer.
  Connection silent(port);
  Connection kept(port);
  EXPECT_EQ(kept.request(verb::get, "/status").status, 200u);
  std::string received;
  EXPECT_LT(seconds_until_closed(silent, &received), 10.0);
  EXPECT_EQ(received, "");
  EXPECT_LT(seconds_until_closed(kept), 10.0);

  // A connection asked every 100 ms outlives the idle limit many times over.
  Connection busy(port);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(busy.request(verb::get, "/status").status, 200u) << i;
    std::this_thread::sleep_for(100ms);
  }
}

TEST_F(ServerTest, HalfSentOrTrickledHeaderIsClosedWithoutAnAnswer) {
  limits.header = 400ms;
  start();
  Connection half(port);
  half.write_raw("GET /status HTTP/1.1\r\nHost: 127.0");
  std::string received;
  EXPECT_LT(seconds_until_closed(half, &received), 10.0);
  EXPECT_EQ(received, "");

  // A byte every 100 ms keeps the connection busy but not past the header's limit.
  Connection trickle(port);
  trickle.write_raw("GET /status HTTP/1.1\r\n");
  const auto start = Clock::now();
  boost::system::error_code ec;
  while (!ec && Clock::now() - start < 20s) {
    std::this_thread::sleep_for(100ms);
    boost::asio::write(trickle.socket(), boost::asio::buffer("X", 1), ec);
  }
  EXPECT_TRUE(ec) << "still open after 20 s of trickling";
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);
}

TEST_F(ServerTest, StalledBodyIsClosedWithoutAnAnswer) {
  limits.body = 400ms;
  start(paired());
  for (std::string head : {"Content-Length: 100\r\n", "Transfer-Encoding: chunked\r\n"}) {
    Connection stalled(port);
    stalled.write_raw("POST /print HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nAuthorization: Bearer " + kToken +
                      "\r\nContent-Type: application/json\r\n" + head + "\r\n" +
                      (head.starts_with("Transfer") ? "40\r\n{\"profile_id\"" : "{\"profile_id\""));
    std::string received;
    EXPECT_LT(seconds_until_closed(stalled, &received), 10.0) << head;
    EXPECT_EQ(received, "") << head;
  }
  EXPECT_TRUE(queued().empty());
}

TEST_F(ServerTest, PairingWaitingForTheUserIsNotIdle) {
  limits.idle = limits.header = limits.body = 300ms;
  start(paired());
  state->pairing->timing.answer_wait = 1h;
  auto answer = std::async(std::launch::async, [this] {
    return call(verb::post, "/pair", {{"Content-Type", "application/json"}},
                R"({"app_name":"OMS"})");
  });
  ASSERT_TRUE(shell->wait_for_window("pair_dialog", 20s));
  std::this_thread::sleep_for(1500ms);  // five idle limits with the dialog open
  pairing::pair_confirm(*state->pairing, true);
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  const auto reply = answer.get();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_NE(reply.body.find("\"token\""), std::string::npos) << reply.body;
}

TEST_F(ServerTest, AtTheCapTheLongestIdleConnectionMakesRoomForANewOne) {
  limits.max_connections = 16;  // room is kept for 2
  start();
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<Connection>(port));
    EXPECT_EQ(held.back()->request(verb::get, "/status").status, 200u) << i;
  }
  // The newest connections are served; the oldest were closed for them, never more than 16 open.
  std::size_t open = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    held[i]->socket().non_blocking(true);
    std::array<char, 1> byte;
    boost::system::error_code ec;
    held[i]->socket().read_some(boost::asio::buffer(byte), ec);
    if (ec == boost::asio::error::would_block) ++open;
  }
  EXPECT_LE(open, 16u);
  EXPECT_GE(open, 10u);
  for (std::size_t i = held.size() - 8; i < held.size(); ++i) {
    held[i]->socket().non_blocking(false);
    EXPECT_EQ(held[i]->request(verb::get, "/status").status, 200u) << i;
  }
}

// A fault in the middle of a request ends that connection and nothing else: it is said at ERROR,
// the connection is closed, and its place comes back. With four places, eight such requests would
// otherwise leave none for /status.
TEST_F(ServerTest, AFaultInARequestIsLoggedAndGivesTheConnectionsPlaceBack) {
  LogCapture log{"server"};
  limits.max_connections = 4;
  on_request = [](std::string_view path) {
    if (path == "/fault") throw std::runtime_error("injected fault");
  };
  start();
  const std::string request =
      "GET /fault HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  for (int i = 0; i < 8; ++i) {
    Connection faulty(port);
    faulty.write_raw(request);
    // Closed without an answer, within a bound that only a connection kept forever misses.
    pollfd wait{faulty.socket().native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 5000), 1) << "still open after 5 s: " << i;
    char byte;
    EXPECT_LE(::recv(wait.fd, &byte, 1, 0), 0) << i;
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(call(verb::get, "/status").status, 200u) << i;
  const auto lines = log.lines();
  EXPECT_EQ(std::ranges::count(lines, "ERROR A connection ended by an exception: injected fault"),
            8)
      << testing::PrintToString(lines);
}

TEST_F(ServerTest, TwoThousandIdleConnectionsAreHeldWhileStatusAnswers) {
  start();
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);  // both ends live in this process
  if (limit.rlim_cur < 4400)
    GTEST_SKIP() << "open-files limit " << limit.rlim_cur << " is below 4,400";
  boost::asio::io_context io;
  const test_http::tcp::endpoint server(boost::asio::ip::make_address_v4("127.0.0.1"), port);
  const std::string request =
      "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  auto status_on = [&](test_http::tcp::socket& socket) {
    boost::asio::write(socket, boost::asio::buffer(request));
    boost::beast::flat_buffer buffer;
    test_http::http::response<test_http::http::string_body> answer;
    test_http::http::read(socket, buffer, answer);
    return answer.result_int();
  };
  std::vector<test_http::tcp::socket> held;
  held.reserve(2000);
  for (int i = 0; i < 2000; ++i) {
    held.emplace_back(io).connect(server);
    if (i % 2 == 0) {
      EXPECT_EQ(status_on(held.back()), 200u) << i;
    }
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call(verb::get, "/status").status, 200u);
  // All 2,000 are still open and answer.
  for (std::size_t i = 0; i < held.size(); i += 97) EXPECT_EQ(status_on(held[i]), 200u) << i;
}

}  // namespace
