// The library's one logging path: every line goes through the kwLogExt hook, filtered by the
// node's ControlCfg levels. Lines are sentences a person can act on; they never carry a password,
// key, proof or session secret (callers pass only names, addresses and codes).
#pragma once

#include "nodelib/kwDllNode.h"

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>

namespace kw::node {

enum class LogLevel : unsigned { Error = 0, Warning = 1, Info = 2, Debug = 3 };

// The process-wide hook installed by kwLogExt. Any thread may read or replace it.
void setLogHook(KWLogHook hook);
KWLogHook logHook();

// One node's view of the log: its level switches and a prefix that names the node, so that
// the lines of two nodes in one process can be told apart: "kwDllNode[<name>]: ".
class Logger {
public:
    // Errors, warnings and info lines are on until ControlCfg says otherwise.
    static constexpr unsigned kDefaultMask = 0x7;

    // Named "node <n>", with a number of its own in this process, until setName.
    Logger();
    // The node's name from now on: its port once it has one, its user once it logs in. Any
    // thread.
    void setName(const std::string& name);
    std::string name() const;

    void setMask(unsigned mask) { m_mask.store(mask & 0xF, std::memory_order_relaxed); }
    unsigned mask() const { return m_mask.load(std::memory_order_relaxed); }
    bool enabled(LogLevel level) const;

    void write(LogLevel level, const std::string& line) const;
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    void
    print(LogLevel level, const char* format, ...) const;

private:
    std::atomic<unsigned> m_mask{kDefaultMask};
    mutable std::mutex m_nameMutex;
    std::string m_name;
};

} // namespace kw::node
