#include "config/shared_settings.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(SharedSettings, AWaitingWriterHoldsBackLaterReaders) {
  config::SharedSettings shared(config::Settings{"t0", {}, {}, {}});
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(order_mutex);
    order.push_back(std::move(what));
  };

  auto first_reader = shared.read();
  std::promise<void> writer_queued;
  std::thread writer([&] {
    auto guard = shared.write();
    note("writer");
    guard->pair_token = "t1";
  });
  // Give the writer time to queue behind the first reader.
  std::this_thread::sleep_for(50ms);

  // A coroutine reader arriving after the writer must see the writer's value.
  asio::io_context io;
  std::string seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await shared.async_read();
        note("late reader");
        seen = guard->pair_token.value_or("");
      },
      asio::detached);
  std::thread runner([&] { io.run_for(5s); });

  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(order_mutex);
    EXPECT_TRUE(order.empty()) << "someone got in while the first reader held the lock";
  }
  first_reader.release();
  writer.join();
  runner.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
  EXPECT_EQ(seen, "t1");
}

TEST(SharedSettings, ReadersShareAndAGuardMayBeReleasedOnAnotherThread) {
  config::SharedSettings shared(config::Settings{});
  auto a = shared.read();
  auto b = shared.read();  // would deadlock if readers excluded each other
  std::thread([moved = std::move(a)]() mutable { moved.release(); }).join();
  b.release();
  auto w = shared.write();
  w->lang = "pl";
  w.release();
  EXPECT_EQ(shared.snapshot().lang, "pl");
}

}  // namespace
