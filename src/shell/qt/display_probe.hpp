// Whether a display server answers on its socket, asked with a deadline. A socket that accepts
// connections is not yet a server that answers: Qt would wait on a silent one for ever.
// Plain sockets, no Qt and no X or Wayland library.
#pragma once

#include <chrono>
#include <string>

namespace display_probe {

inline constexpr std::chrono::milliseconds kDeadline{2000};

// Empty when the Wayland compositor at `socket_path` answers a round trip (wl_display.sync)
// within the deadline; otherwise why not ("Connection refused", "no answer within 2 s").
std::string wayland_silent(const std::string& socket_path,
                           std::chrono::milliseconds deadline = kDeadline);

// Empty when the X server that `display` names (":0", "unix:1", "127.0.0.1:1.0", "host:0")
// answers the connection's opening within the deadline (any answer: a server that wants a
// cookie answers too); otherwise why not. The host name is looked up by the system's resolver.
std::string x11_silent(const std::string& display, std::chrono::milliseconds deadline = kDeadline);

}  // namespace display_probe
