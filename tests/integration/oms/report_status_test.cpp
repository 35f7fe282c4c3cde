// report_status against a real HTTP endpoint on loopback.
#include "oms/report_status.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "log_capture.hpp"
#include "recording_http_server.hpp"

namespace {

using namespace std::chrono_literals;

// The requests are read straight after the calls with no wait, so the test relies on report_status
// returning only once its request has been answered. That also fixes the order: requests[0] to
// requests[2] match the three calls.
TEST(ReportStatus, SendsTheExactBodyAndHeaders) {
  RecordingHttpServer oms;
  LogCapture log("poller");
  auto client = oms::HttpClient::with_timeout(5s);
  ASSERT_TRUE(client);
  oms::report_status(*client, "tok-1", "job-7", "printed", std::nullopt, oms.base_url());
  // Quotes, a newline and a tab in both free-text arguments force JSON escaping; pasted in raw
  // they would break the body.
  oms::report_status(*client, "tok-1", "job \"8\"", "failed", "lp failed: \"x\"\nnext\tline",
                     oms.base_url());
  // An empty message is not the same as std::nullopt: the first call's body has no error_message
  // key, while this one sends it as "".
  oms::report_status(*client, "", "job-9", "failed", "", oms.base_url());

  const auto requests = oms.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/print-agent/status");
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    // Polls carry the version header, status reports do not.
    EXPECT_FALSE(request.headers.contains("x-print-agent-version"));
  }
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].body, R"({"job_id":"job-7","status":"printed"})");
  EXPECT_EQ(
      requests[1].body,
      R"({"job_id":"job \"8\"","status":"failed","error_message":"lp failed: \"x\"\nnext\tline"})");
  // An empty token still goes out as "Bearer " (a header value without the token).
  EXPECT_EQ(requests[2].headers.at("authorization"), "Bearer");
  EXPECT_EQ(requests[2].body, R"({"job_id":"job-9","status":"failed","error_message":""})");
  // INFO here means the report was delivered, even when the status is 'failed'. The job id is
  // logged unescaped, and the error message is left out.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO Cloud Poller: Reported status 'printed' for job job-7",
                             "INFO Cloud Poller: Reported status 'failed' for job job \"8\"",
                             "INFO Cloud Poller: Reported status 'failed' for job job-9",
                         }));
}

// Each of the four calls fails in its own way and must leave exactly one ERROR line, in call
// order, without stopping the next call on the same client.
TEST(ReportStatus, LogsHttpAndNetworkFailures) {
  RecordingHttpServer oms;
  LogCapture log("poller");
  oms::HttpClient client;
  oms.set_status(404);
  oms::report_status(client, "t", "j", "printed", std::nullopt, oms.base_url());
  oms.set_status(503);
  oms::report_status(client, "t", "j", "printed", std::nullopt, oms.base_url());

  // A port nobody listens on: take a free one and close it again.
  unsigned short closed_port = 0;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of this block, so
    // the later connection is refused.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  oms::report_status(client, "t", "j", "printed", std::nullopt,
                     "http://127.0.0.1:" + std::to_string(closed_port));
  // A token that can't be a header value is refused before anything is sent.
  oms::report_status(client, "bad\r\ntoken", "j", "printed", std::nullopt, oms.base_url());

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "ERROR Cloud Poller: Failed to report status. HTTP 404 Not Found");
  EXPECT_EQ(lines[1], "ERROR Cloud Poller: Failed to report status. HTTP 503 Service Unavailable");
  EXPECT_TRUE(lines[2].starts_with("ERROR Cloud Poller: Network error reporting status: "))
      << lines[2];
  EXPECT_NE(lines[2].find(std::to_string(closed_port)), std::string::npos) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("ERROR Cloud Poller: Network error reporting status: "))
      << lines[3];
  // Searching for "token" catches the part after the line break too, so the error text itself
  // can't use that word either.
  EXPECT_EQ(lines[3].find("token"), std::string::npos)
      << "the token must not reach the log: " << lines[3];
  // Four calls but two requests: only the 404 and 503 ones reached this server.
  EXPECT_EQ(oms.requests().size(), 2u);
}

}  // namespace
