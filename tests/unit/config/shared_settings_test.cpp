#include "config/shared_settings.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "wait_until.hpp"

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
  std::thread writer([&] {
    auto guard = shared.write();
    note("writer");
    guard->pair_token = "t1";
  });
  // Beside a reader only a waiting writer turns a new reader away.
  EXPECT_TRUE(wait_until([&] { return !shared.try_read(); }, 5s)) << "the writer never queued";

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
  io.poll();  // runs the reader up to its wait in the lock's queue
  {
    std::lock_guard lock(order_mutex);
    EXPECT_TRUE(order.empty()) << "someone got in while the first reader held the lock";
  }
  std::thread runner([&] { io.run_for(5s); });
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
