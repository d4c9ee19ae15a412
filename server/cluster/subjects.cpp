/*
 * Builds the NATS subjects that members publish and subscribe to, and reads the sender back out of
 * a received subject. Builders and readers share one layout: the kind, then for directed kinds the
 * receiver in hex, then the sender in plain text up to the end. The readers rebuild the builder's
 * prefix and pass it to senderAfter, so a change of layout must be made on both sides together.
 */
#include "server/cluster/subjects.h"

#include "server/cluster/member_table.h"

#include "proto/crypto.h"

namespace kw::server::cluster {
namespace {

std::string hexName(std::string_view name) { return proto::toHex(proto::view(name)); }

std::optional<std::string> senderAfter(std::string_view subject, std::string_view prefix) {
    // The <= also refuses a subject that is just the prefix, so the sender cut out below has at
    // least one byte.
    if (subject.size() <= prefix.size() || subject.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    std::string sender(subject.substr(prefix.size()));
    if (!validMemberName(sender)) return std::nullopt;
    return sender;
}

} // namespace

std::string broadcastSubject(std::string_view kind, std::string_view sender) {
    return std::string(kind) + "." + std::string(sender);
}

std::string broadcastFilter(std::string_view kind) { return std::string(kind) + ".>"; }

std::string directedSubject(std::string_view kind, std::string_view receiver,
                            std::string_view sender) {
    return std::string(kind) + "." + hexName(receiver) + "." + std::string(sender);
}

std::string directedFilter(std::string_view kind, std::string_view receiver) {
    return std::string(kind) + "." + hexName(receiver) + ".>";
}

std::optional<std::string> broadcastSender(std::string_view subject, std::string_view kind) {
    return senderAfter(subject, std::string(kind) + ".");
}

std::optional<std::string> directedSender(std::string_view subject, std::string_view kind,
                                          std::string_view receiver) {
    return senderAfter(subject, std::string(kind) + "." + hexName(receiver) + ".");
}

bool namesOnlySender(std::string_view body, std::string_view sender) {
    while (true) {
        const auto newline = body.find('\n');
        const std::string_view line = body.substr(0, newline);
        // Fields are split at single spaces and compared whole: for sender `a`, `from=ab` fails.
        // At the line's end `at` becomes size + 1, which ends the loop.
        for (std::size_t at = 0; at <= line.size();) {
            const auto end = std::min(line.find(' ', at), line.size());
            const std::string_view field = line.substr(at, end - at);
            for (std::string_view key : {"member=", "from=", "name="}) {
                if (field.substr(0, key.size()) != key) continue;
                if (field.substr(key.size()) != sender) return false;
            }
            at = end + 1;
        }
        if (newline == std::string_view::npos) return true;
        body = body.substr(newline + 1);
    }
}

} // namespace kw::server::cluster
