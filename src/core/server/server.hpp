// The local HTTP API: HTTP/1.1 on 127.0.0.1 (port 12998), one coroutine per connection on the
// agent's runtime; it ends with the runtime. Each request passes, outermost first: the CORS step
// (OPTIONS is a preflight), the Host check, the declared-size limit, the token check, routing and
// the handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "config/policy.hpp"
#include "queue/job_queue.hpp"
#include "server/cors.hpp"
#include "server/state.hpp"
#include "shell.hpp"

namespace server {

inline constexpr std::uint16_t kDefaultPort = 12998;
inline constexpr std::uint64_t kDeclaredBodyLimit = 52'428'800;

// Connection defences. Only connections that never complete a request are closed by them; a
// request that is served gets the same answer as without them.
struct ConnectionLimits {
  std::chrono::milliseconds header{10'000};  // from a request's first byte to the end of its header
  std::chrono::milliseconds body{30'000};    // for its body; also for sending an answer
  std::chrono::milliseconds idle{30'000};    // waiting for a request, new or kept-alive connection
  std::size_t max_connections = 4096;        // lowered to fit the open-files limit
};

struct ServerOptions {
  std::uint16_t port = kDefaultPort;  // 0 picks a free port (tests)
  OriginPolicy origins;
  ConnectionLimits limits;
  // The agent's job history, for "/print" and "/jobs".
  std::shared_ptr<cups::JobHistory> history;
  // lpstat's deadline and the agent's stop, for "/printers" and "/print".
  printer::Limits cups{};
  // Told once: the bound port, or why binding failed (after the line on standard error).
  std::function<void(Result<std::uint16_t>)> on_listening;
  // The administrator's policy, applied to the settings as they are loaded.
  config::Policy policy{};
  // Tests only: told the path as each request that needs a handler begins; a fault thrown from
  // it stands for one in the middle of a request.
  std::function<void(std::string_view path)> on_request;
};

// Loads the settings, builds the state, spawns the server task on the runtime and returns at once.
std::shared_ptr<ServerState> start_server(base::Runtime& runtime, Shell& app,
                                          queue::JobSender job_tx, ServerOptions options = {});

}  // namespace server
