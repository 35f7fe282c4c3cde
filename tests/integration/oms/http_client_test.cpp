// The client's stop: a request in progress ends when the agent stops, at once or after the
// grace it was given, never at its own time limit.
#include "oms/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "recording_http_server.hpp"
#include "wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HttpClientStop, EndsARequestInProgressAtOnceOrAfterItsGrace) {
  struct Case {
    const char* name;
    std::chrono::milliseconds answer_after;  // how long the server takes
    std::chrono::milliseconds grace;
    bool answered;
  };
  for (const Case c : {Case{"no grace", 4000ms, 0ms, false},
                       Case{"answered within the grace", 300ms, 3000ms, true},
                       Case{"grace runs out", 4000ms, 300ms, false}}) {
    SCOPED_TRACE(c.name);
    RecordingHttpServer oms;
    oms.on_request([&](const RecordedRequest&) { std::this_thread::sleep_for(c.answer_after); });
    auto client = oms::HttpClient::with_timeout(30s);
    ASSERT_TRUE(client.has_value());
    std::stop_source stop;
    client->set_stop(stop.get_token(), c.grace);

    const auto start = Clock::now();
    auto response =
        std::async(std::launch::async, [&] { return client->get(oms.base_url() + "/slow", {}); });
    ASSERT_TRUE(wait_until([&] { return !oms.requests().empty(); }, 20s));
    stop.request_stop();
    auto result = response.get();
    const auto took = Clock::now() - start;

    EXPECT_EQ(result.has_value(), c.answered) << (result ? "" : result.error().full());
    if (result) {
      EXPECT_EQ(result->status, 200);
    }
    EXPECT_LT(took, c.answered ? c.answer_after + 2s : c.grace + 2s);
    // Stopped, the next request fails without being sent, unless a grace lets it try.
    if (c.grace.count() == 0) {
      EXPECT_FALSE(client->get(oms.base_url() + "/next", {}).has_value());
      EXPECT_EQ(oms.requests().size(), 1u);
    }
  }
}

}  // namespace
