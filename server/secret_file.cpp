/*
 * Opens, checks and reads a secret file in stages that share one ok flag: the first failure writes
 * the error and skips the later stages, and control still reaches the close at the end. Type, mode
 * and size come from the open descriptor; only the choice of mode rule looks at the path.
 */
#include "server/secret_file.h"

#include "proto/crypto.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kw::server {
namespace {

std::string errnoText(int error) { return std::strerror(error); }

} // namespace

bool inCredentialsDirectory(const std::string& path) {
    const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
    if (!dir || !*dir || path.empty()) return false;
    std::error_code ec;
    const auto credentials = std::filesystem::weakly_canonical(dir, ec);
    if (ec) return false;
    // weakly_canonical accepts a missing last component, which isAbsentCredential relies on. Only
    // direct children of the directory match, after symlinks are resolved.
    const auto file = std::filesystem::weakly_canonical(path, ec);
    return !ec && file.parent_path() == credentials;
}

bool isAbsentCredential(const std::string& path) {
    struct stat st {};
    // lstat does not follow a final symlink, so a dangling link counts as present.
    return inCredentialsDirectory(path) && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool readSecretFile(const std::string& path, std::string_view what, SecretAccess access,
                    std::size_t maxSize, std::string& text, std::string& error) {
    const std::string name = "the " + std::string(what) + " file " + path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = "cannot open " + name + ": " + errnoText(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
        error = "cannot read " + name + ": " + errnoText(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = name + " is not a regular file";
        ok = false;
    } else if (access == SecretAccess::Private) {
        // In the credentials directory the group bits are the ACL mask that lets this
        // service's user read a root-owned file; nobody else gets in. Elsewhere a group may.
        const mode_t open = inCredentialsDirectory(path) ? S_IRWXO : (S_IRWXG | S_IRWXO);
        // Mode 0440 gives 0 against the mask 0007 inside the credentials directory, but 0040
        // against 0077 elsewhere, where it is refused.
        if ((st.st_mode & open) != 0) {
            error = name + " is open to other users; make it private with chmod 600";
            ok = false;
        }
    }
    if (ok && static_cast<std::uintmax_t>(st.st_size) > maxSize) {
        error = name + " is larger than " + std::to_string(maxSize) + " bytes";
        ok = false;
    }
    if (ok) {
        text.resize(maxSize + 1); // reserved once: no reallocation leaves a copy behind
        std::size_t filled = 0;
        // read() may return less than asked, so the loop runs until end of file or a full buffer.
        while (filled < text.size()) {
            const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = "cannot read " + name + ": " + errnoText(errno);
                ok = false;
                break;
            }
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
        // The buffer's one extra byte reveals a file that grew after fstat: with maxSize 100,
        // filled reaches 101.
        if (ok && filled > maxSize) {
            error = name + " is larger than " + std::to_string(maxSize) + " bytes";
            ok = false;
        }
        // Wiped at full size before shrinking, since a failed read may have left part of the
        // secret. Failures before this block leave the caller's text untouched.
        if (!ok) proto::secureWipe(text.data(), text.size());
        text.resize(ok ? filled : 0);
    }
    ::close(fd);
    return ok;
}

} // namespace kw::server
