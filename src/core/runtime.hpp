// The one async runtime shared by everything that spawns tasks: an io_context run by a few
// threads (server connections, timers), and a separate pool for blocking work (lp, lpstat,
// file writes) so that blocking never holds up a thread that serves connections.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

struct Runtime {
  boost::asio::io_context& io;
  boost::asio::thread_pool& blocking;
};

// Created on first use; lives until the process ends.
Runtime runtime();
