// What kwping needs of its operating system, one file per system (platform_posix.cpp,
// platform_win32.cpp): the end of a run on Ctrl+C, and the address a route to the server leaves
// from.
#pragma once

#include <functional>
#include <string>

namespace kw::tools {

// Before the node library starts any thread: on POSIX the ending signals are blocked, so that
// every later thread inherits the mask and only the watcher takes them.
void prepareInterrupts();
// From then on the first Ctrl+C (SIGINT, SIGTERM, SIGHUP; on Windows also Ctrl+Break and the
// console's close) calls onFirst on a thread of its own; a second one, while the node still
// shuts down, ends the program at once as if kwping had no handler.
void watchInterrupts(std::function<void()> onFirst);

// The IPv4 address this host would send from to reach server (host:port): the local candidate
// that peers on the same network can use. "0.0.0.0" (no local candidate) when the server is
// not reachable over IPv4 from here.
std::string localCandidateFor(const std::string& server);

} // namespace kw::tools
