// Small files that hold a secret: the TURN shared secret and the NATS credentials. They are
// read whole with one open, so that the checks and the read see the same file, and every
// failure names the file and the errno text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kw::server {

// Whether the file lies in the credentials directory that systemd made for this service
// (LoadCredential=, $CREDENTIALS_DIRECTORY). systemd writes such a file mode 0400, owned by
// root, and grants the service's user read access with a POSIX ACL, whose mask shows as the
// group bits (0440 to stat); on a file system without ACLs it hands the file to that user
// instead. The mount is read-only and the directory readable by that user alone.
bool inCredentialsDirectory(const std::string& path);

// Whether the path names a file of the credentials directory that is not there: systemd leaves
// out a credential whose source it did not find (LoadCredential=ID:NAME looks in
// /etc/credstore/), i.e. the operator did not configure it.
bool isAbsentCredential(const std::string& path);

enum class SecretAccess {
    Any,     // read it as it is
    Private, // refuse a file that other users may read (other than systemd's credentials)
};

// Reads the file into text; false with a sentence in error ("cannot open the <what> file
// PATH: Permission denied"). A file larger than maxSize is refused unread.
bool readSecretFile(const std::string& path, std::string_view what, SecretAccess access,
                    std::size_t maxSize, std::string& text, std::string& error);

} // namespace kw::server
