/*
 * Fills the in-memory account table from the store, and calls back when the account file changes
 * on disk. watch opens an inotify descriptor on the file's directory and hands it to m_inotify;
 * read then waits on the event loop, drains the queued events, lets concerns pick out those about
 * the file, and arms itself again. stop closes the descriptor, so an outstanding wait completes
 * with an error and the cycle ends.
 */
#include "server/account_watch.h"

#include <asio/read.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/inotify.h>
#include <unistd.h>

namespace kw::server {

// Collects into a local map first and hands it over only after the whole read succeeded, so an
// error halfway through the rows cannot leave a partial table.
bool loadAccounts(AccountStore& store, AccountTable& table, std::string& error) {
    AccountMap accounts;
    if (!store.forEach([&](std::string name, proto::ScramVerifier v) {
            accounts.emplace(std::move(name), std::move(v));
        })) {
        error = store.lastError();
        return false;
    }
    table.replace(std::move(accounts));
    return true;
}

AccountFileWatch::AccountFileWatch(asio::io_context& io, std::function<void()> changed)
    : m_inotify(io), m_changed(std::move(changed)) {}

AccountFileWatch::~AccountFileWatch() { stop(); }

void AccountFileWatch::stop() {
    asio::error_code ec;
    m_inotify.close(ec);
}

bool AccountFileWatch::watch(const std::string& path, std::string& error) {
    const std::filesystem::path file(path);
    const std::string dir = file.has_parent_path() ? file.parent_path().string() : ".";
    m_name = file.filename().string();
    // Non-blocking, because read drains the descriptor until it is empty; a blocking one would
    // stall the event loop there.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        error = std::string("inotify: ") + std::strerror(errno);
        return false;
    }
    // The directory, not the file: a file moved into place (a restore) is a new inode that a
    // watch on the old one would never see. SQLite's rollback journal (and a WAL, where one is
    // used) is written beside it and closed or removed when a command commits.
    if (::inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE) < 0) {
        // The text is built before the close, which may overwrite errno.
        error = "cannot watch " + dir + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    asio::error_code ec;
    m_inotify.assign(fd, ec);
    if (ec) {
        ::close(fd);
        error = "cannot watch " + dir + ": " + ec.message();
        return false;
    }
    read();
    return true;
}

bool AccountFileWatch::concerns(const char* buffer, std::size_t size) const {
    bool any = false;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const std::string_view name(buffer + at + sizeof event,
                                    event.len ? ::strnlen(buffer + at + sizeof event, event.len)
                                              : 0);
        // The kernel pads the name with zero bytes and counts them in len, so strnlen finds the
        // text while the step uses the full len: a 16-byte header with len 16 moves at by 32.
        at += sizeof event + event.len;
        if (event.mask & IN_Q_OVERFLOW) return true; // events were lost: look again
        if (!name.starts_with(m_name)) continue;
        // For a file accounts.db, the name accounts.db-journal leaves "-journal" and counts, while
        // accounts.db.bak leaves ".bak" and is ignored.
        const std::string_view rest = name.substr(m_name.size());
        if (rest.empty() || rest == "-journal" || rest == "-wal") any = true;
    }
    return any;
}

void AccountFileWatch::read() {
    m_inotify.async_wait(asio::posix::stream_descriptor::wait_read,
                         [this](const asio::error_code& ec) {
                             if (ec) return;
                             bool changed = false;
                             for (;;) {
                                 const ssize_t n = ::read(m_inotify.native_handle(),
                                                          m_buffer.data(), m_buffer.size());
                                 if (n <= 0) break;
                                 changed = concerns(m_buffer.data(), static_cast<std::size_t>(n)) ||
                                           changed;
                             }
                             if (changed) m_changed();
                             read();
                         });
}

} // namespace kw::server
