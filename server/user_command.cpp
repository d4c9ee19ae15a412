#include "server/user_command.h"

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include <termios.h>
#include <unistd.h>

namespace kw::server {
namespace {

constexpr std::size_t kMaxPassword = 1024;

// The terminal state to restore when a signal ends the program at the password prompt.
struct termios g_savedTerminal;
volatile std::sig_atomic_t g_echoOff = 0;

extern "C" void restoreTerminalAndDie(int sig) {
    if (g_echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// One line of standard input without its line end (EOF ends it too); false on a read
// error, or when the line is longer than kMaxPassword (the rest of it is not read).
bool readLine(std::string& line) {
    line.clear();
    char c;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0) return false;
        if (n == 0) return true; // EOF ends the line; an empty one is refused later
        if (c == '\n') break;
        if (line.size() == kMaxPassword) return false;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

bool readHiddenLine(const char* prompt, std::string& line) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    if (tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) return false;
    struct termios quiet = g_savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP})
        std::signal(sig, restoreTerminalAndDie);
    g_echoOff = 1;
    const bool ok = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0 && readLine(line);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
    g_echoOff = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) std::signal(sig, SIG_DFL);
    return ok;
}

void wipe(std::string& s) {
    proto::secureWipe(s.data(), s.size());
    s.clear();
}

// The new account's password: asked twice at a terminal, else one line of standard input.
bool readPassword(const std::string& user, std::string& password) {
    if (!isatty(STDIN_FILENO)) {
        if (!readLine(password)) {
            std::fprintf(stderr,
                         "kwserver: expected the password as one line of at most %zu "
                         "bytes on standard input\n",
                         kMaxPassword);
            return false;
        }
        return true;
    }
    const std::string prompt = "Password for " + user + ": ";
    std::string again;
    again.reserve(kMaxPassword + 1);
    if (!readHiddenLine(prompt.c_str(), password) ||
        !readHiddenLine("Retype the password: ", again)) {
        std::fprintf(stderr, "kwserver: no password read (at most %zu bytes)\n", kMaxPassword);
        wipe(password);
        wipe(again);
        return false;
    }
    const bool same = password == again;
    wipe(again);
    if (!same) {
        std::fputs("kwserver: the two passwords differ; nothing was changed\n", stderr);
        wipe(password);
        return false;
    }
    return true;
}

// Reads a new password and derives its verifier; nullopt (with the reason printed) when the
// password cannot be read, is empty, or the derivation fails. The password is wiped either way.
std::optional<proto::ScramVerifier> readNewVerifier(const std::string& name,
                                                    const char* unchanged) {
    std::string password;
    password.reserve(kMaxPassword + 1); // no reallocation leaves a copy behind
    if (!readPassword(name, password)) return std::nullopt;
    if (password.empty()) {
        std::fprintf(stderr,
                     "kwserver: refusing an empty password (an empty password is an "
                     "anonymous login)%s\n",
                     unchanged);
        return std::nullopt;
    }
    auto verifier = makeVerifier(password);
    wipe(password);
    if (!verifier) std::fputs("kwserver: deriving the SCRAM verifier failed\n", stderr);
    return verifier;
}

// A word as a POSIX shell reads it back: quoted unless it holds only safe characters.
std::string shellWord(const std::string& word) {
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789@%+=:,./_-") == std::string::npos;
    if (plain) return word;
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The command that sets a new password on the same accounts, to copy and run.
std::string passwdCommand(const UserCommand& command) {
    std::string line = "kwserver user passwd " + shellWord(command.name);
    if (command.onCluster()) {
        line += " --cluster " + shellWord(command.clusterUrls);
        if (!command.clusterCreds.empty())
            line += " --cluster-creds " + shellWord(command.clusterCreds);
    } else {
        line += " --db " + shellWord(command.dbPath);
    }
    return line;
}

void sayExists(const UserCommand& command) {
    std::fprintf(stderr, "kwserver: user %s already exists; to set a new password run: %s\n",
                 command.name.c_str(), passwdCommand(command).c_str());
}

int addUser(AccountAccess& store, const UserCommand& command) {
    const std::string& name = command.name;
    // Asked before the password: no one types a new one only to be told it is not used.
    proto::ScramVerifier existing;
    if (store.find(name, existing) == AccountStore::Result::Done) {
        sayExists(command);
        return 1;
    }
    auto verifier = readNewVerifier(name, "");
    if (!verifier) return 1;
    switch (store.add(name, *verifier)) {
    case AccountStore::Result::Done:
        std::fprintf(stderr, "kwserver: added user %s\n", name.c_str());
        return 0;
    case AccountStore::Result::Exists: // added by someone else while we read the password
        sayExists(command);
        return 1;
    default: std::fprintf(stderr, "kwserver: %s\n", store.lastError().c_str()); return 1;
    }
}

// `user passwd`: the account must exist before a password is asked for.
int changePassword(AccountAccess& store, const std::string& name) {
    proto::ScramVerifier current;
    switch (store.find(name, current)) {
    case AccountStore::Result::Done: break;
    case AccountStore::Result::Missing:
        std::fprintf(stderr, "kwserver: no user %s; user add makes an account\n", name.c_str());
        return 1;
    default: std::fprintf(stderr, "kwserver: %s\n", store.lastError().c_str()); return 1;
    }
    auto verifier = readNewVerifier(name, "; nothing was changed");
    if (!verifier) return 1;
    switch (store.setVerifier(name, *verifier)) {
    case AccountStore::Result::Done:
        std::fprintf(stderr, "kwserver: changed the password of user %s\n", name.c_str());
        return 0;
    case AccountStore::Result::Missing: // removed while we read the password
        std::fprintf(stderr, "kwserver: no user %s\n", name.c_str());
        return 1;
    default: std::fprintf(stderr, "kwserver: %s\n", store.lastError().c_str()); return 1;
    }
}

AccountStore::Mode openMode(UserAction action) {
    switch (action) {
    case UserAction::Add: return AccountStore::Mode::Create;
    case UserAction::List:
    case UserAction::Import: return AccountStore::Mode::ReadOnly;
    case UserAction::Remove:
    case UserAction::Passwd: break;
    }
    return AccountStore::Mode::Existing;
}

} // namespace

int runUserAction(AccountAccess& store, const UserCommand& command) {
    switch (command.action) {
    case UserAction::Add: return addUser(store, command);
    case UserAction::Passwd: return changePassword(store, command.name);
    case UserAction::Remove:
        switch (store.remove(command.name)) {
        case AccountStore::Result::Done:
            std::fprintf(stderr, "kwserver: removed user %s\n", command.name.c_str());
            return 0;
        case AccountStore::Result::Missing:
            std::fprintf(stderr, "kwserver: no user %s\n", command.name.c_str());
            return 1;
        default: std::fprintf(stderr, "kwserver: %s\n", store.lastError().c_str()); return 1;
        }
    case UserAction::List: {
        auto names = store.list();
        if (!names) {
            std::fprintf(stderr, "kwserver: %s\n", store.lastError().c_str());
            return 1;
        }
        for (const auto& name : *names) std::printf("%s\n", name.c_str());
        return 0;
    }
    case UserAction::Import: break; // needs both stores: server/cluster/user_command_kv.cpp
    }
    return 1;
}

int runUserCommand(const UserCommand& command) {
    std::string error;
    auto store = AccountStore::open(command.dbPath, error, openMode(command.action));
    if (!store) {
        std::fprintf(stderr, "kwserver: %s\n", error.c_str());
        return 1;
    }
    AccountAccessOf<AccountStore> access(*store);
    return runUserAction(access, command);
}

} // namespace kw::server
