// Keeps the accounts in memory current with the account file: `kwserver user add|remove|passwd`
// write the SQLite file from another process, and the kernel tells the server at once
// (inotify(7)) when a writer closes the file or a new file is moved into its place. The event
// is read on the event loop, so a change that a command has finished is in the table before
// the loop handles a datagram that arrived after the command ended.
#pragma once

#include "server/account_table.h"
#include "server/accounts.h"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <array>
#include <functional>
#include <string>

namespace kw::server {

// Reads every account of the store into the table; false with the store's error (the table
// then keeps what it held).
bool loadAccounts(AccountStore& store, AccountTable& table, std::string& error);

class AccountFileWatch {
public:
    // changed runs on the loop after the file (or its journal) was written and closed, or
    // replaced; several events that arrive together call it once.
    AccountFileWatch(asio::io_context& io, std::function<void()> changed);
    ~AccountFileWatch();
    AccountFileWatch(const AccountFileWatch&) = delete;
    AccountFileWatch& operator=(const AccountFileWatch&) = delete;

    // Watches the directory of path for that file; false with a reason (no watch then: the
    // accounts change only on SIGHUP).
    bool watch(const std::string& path, std::string& error);
    void stop();

private:
    void read();
    bool concerns(const char* buffer, std::size_t size) const;

    asio::posix::stream_descriptor m_inotify;
    std::function<void()> m_changed;
    std::string m_name; // the file's name in its directory
    std::array<char, 4096> m_buffer{};
};

} // namespace kw::server
