// What cluster mode reads from files, the command line and the bus: the credentials file, the
// --cluster list, the account keys and values, the heartbeat line. Bad input is refused with a
// reason and never half taken.
#include "server/cluster/accounts_kv.h"
#include "server/cluster/bus.h"
#include "server/cluster/member_table.h"

#include "proto/messages.h"
#include "tests/support/kwserver_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kw::server::cluster {
namespace {

// Returns void because the ASSERT macros need it. The closing chmod matters: open masks the mode
// with the umask, so a group-readable 0640 might otherwise never reach the disk.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    ::chmod(path.c_str(), mode);
}

// Pins both sides of the credentials parser: which layouts and file modes it takes, and that a
// refusal says why without quoting the password.
TEST(ClusterCredentials, FileFormats) {
    struct Case {
        const char* text;
        mode_t mode;
        bool ok;
        const char* user;      // when ok
        const char* errorPart; // when not
    };
    const Case cases[] = {
        {"user kw\npassword s3cret\n", 0600, true, "kw", ""},
        {"# cluster member\n\nuser  kw \r\npassword\ts3cret", 0400, true, "kw", ""},
        {"password s3cret\nuser kw\n", 0600, true, "kw", ""},
        {"user kw\n", 0600, false, "", "needs both"},
        {"password s3cret\n", 0600, false, "", "needs both"},
        {"user kw\npassword a\npassword b\n", 0600, false, "", "line 3"},
        {"user kw\ntoken s3cret\n", 0600, false, "", "line 2"},
        {"user\npassword s3cret\n", 0600, false, "", "line 1"},
        {"user kw\npassword s3cret\n", 0640, false, "", "chmod 600"},
        {"user kw\npassword s3cret\n", 0604, false, "", "chmod 600"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        // One path serves every case, so the previous file is removed first: an ordinary user
        // could not reopen the 0400 file for writing.
        const std::string path = dir.file("creds");
        ::unlink(path.c_str());
        writeFile(path, c.text, c.mode);
        std::string error;
        auto creds = readCredentials(path, error);
        EXPECT_EQ(creds.has_value(), c.ok) << c.text << " -> " << error;
        if (creds) {
            EXPECT_EQ(creds->user, c.user);
            EXPECT_EQ(creds->password, "s3cret");
        } else {
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
            // Error texts end up where others can read them, so even the refused line "token
            // s3cret" must be reported without its contents.
            EXPECT_EQ(error.find("s3cret"), std::string::npos) << "the secret leaked: " << error;
        }
    }
    std::string error;
    // No case wrote this name into the temporary directory, so opening it has to fail.
    EXPECT_FALSE(readCredentials(dir.file("missing"), error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

TEST(ClusterUrls, ParseList) {
    struct Case {
        const char* list;
        std::vector<std::string> urls; // empty: refused
        const char* errorPart;
    };
    // Blanks after a comma are dropped, but a trailing comma leaves an empty entry, which refuses
    // the whole list, good entries included. Ports 0 and 65536 sit just outside the valid range. A
    // user and password inside a URL get their own message, pointing to the option that takes the
    // credentials file.
    const Case cases[] = {
        {"nats://127.0.0.1:4222", {"nats://127.0.0.1:4222"}, ""},
        {"nats://a:1, nats://b:2,nats://[::1]:3",
         {"nats://a:1", "nats://b:2", "nats://[::1]:3"},
         ""},
        {"", {}, "expected nats://HOST:PORT"},
        {"nats://a:1,", {}, "expected nats://HOST:PORT"},
        {"127.0.0.1:4222", {}, "expected nats://HOST:PORT"},
        {"tls://a:1", {}, "expected nats://HOST:PORT"},
        {"nats://a", {}, "expected nats://HOST:PORT"},
        {"nats://:4222", {}, "expected nats://HOST:PORT"},
        {"nats://a:0", {}, "expected nats://HOST:PORT"},
        {"nats://a:65536", {}, "expected nats://HOST:PORT"},
        {"nats://a:12x", {}, "expected nats://HOST:PORT"},
        {"nats://a:1/path", {}, "expected nats://HOST:PORT"},
        {"nats://kw:pw@a:1", {}, "--cluster-creds"},
    };
    for (const auto& c : cases) {
        std::string error;
        auto urls = parseClusterUrls(c.list, error);
        if (c.urls.empty()) {
            EXPECT_FALSE(urls) << c.list;
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.list << ": " << error;
        } else {
            // ASSERT, not EXPECT: the next line dereferences the result.
            ASSERT_TRUE(urls) << c.list << ": " << error;
            EXPECT_EQ(*urls, c.urls);
        }
    }
}

TEST(AccountKeys, RoundTripAndCharacterSet) {
    // Names that would break a key if copied into it as they are: a space, UTF-8 bytes, a NUL, and
    // the subject characters dot, star and greater-than. The NUL name passes its length, 2,
    // because a plain C string would end at once. The last name has the greatest length allowed.
    const std::string names[] = {"alice",         "Bob Smith",
                                 "m\xc3\xbcller", std::string("\0x", 2),
                                 "a.b*c>d",       std::string(proto::kMaxName, 'z')};
    for (const auto& name : names) {
        auto key = accountKey(name);
        ASSERT_TRUE(key) << name;
        // JetStream KV keys: [-/_=.a-zA-Z0-9]+
        for (char c : *key)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '.') << *key;
        EXPECT_EQ(userOfKey(*key), name);
    }
    // Each byte becomes two lower-case hex digits after "u.": a is 61, l is 6c, i is 69, c is 63,
    // e is 65.
    EXPECT_EQ(accountKey("alice"), "u.616c696365");
    EXPECT_FALSE(accountKey(""));
    EXPECT_FALSE(accountKey(std::string(proto::kMaxName + 1, 'z')));
}

// Only keys that accountKey could have produced are taken back. Upper-case hex is refused because
// 6c and 6C would otherwise give two keys for one name. The other keys have no digits, a missing
// or different prefix, an odd digit count, letters outside hex, a second dot, or one byte more
// than the longest name.
TEST(AccountKeys, ForeignKeysRefused) {
    // clang-format off
    const std::string keys[] = {"", "u.", "616c696365", "v.616c696365", "u.616C696365",
                                "u.616c69636", "u.zz", "u.61.62", "U.61",
                                "u." + std::string((proto::kMaxName + 1) * 2, 'a')};
    // clang-format on
    for (const auto& key : keys) EXPECT_FALSE(userOfKey(key)) << key;
}

TEST(AccountValues, VerifierFormat) {
    proto::ScramVerifier v;
    // 3 must be written as 03 and 0xff as ff, so the expected salt text 010203ff checks both the
    // zero padding and the handling of bytes above 127.
    v.salt = {1, 2, 3, 0xff};
    v.iterations = 4096;
    v.storedKey.fill(0xab);
    v.serverKey.fill(0x01);
    const std::string good = encodeVerifier(v);
    std::string stored, server;
    // The comma makes both appends the loop's body: 32 rounds of two digits give the 64 digits of
    // each key.
    for (int i = 0; i < 32; ++i) stored += "ab", server += "01";
    EXPECT_EQ(good, "1 4096 010203ff " + stored + " " + server);
    auto back = decodeVerifier(good);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->salt, v.salt);
    EXPECT_EQ(back->iterations, v.iterations);
    EXPECT_EQ(back->storedKey, v.storedKey);
    EXPECT_EQ(back->serverKey, v.serverKey);

    const std::string key64(64, '0');
    // Each value departs from a well-formed one in a single place, so a refusal can be put down to
    // that flaw. 4294967296 is 2 to the power 32, which would wrap to 0 if cut to 32 bits. A plus
    // sign is refused although many number parsers accept it.
    const std::string bad[] = {
        "",
        "2 4096 0102 " + key64 + " " + key64,            // unknown version
        "1 4096 0102 " + key64,                          // a field missing
        "1 4096 0102 " + key64 + " " + key64 + " extra", // one too many
        "1 4095 0102 " + key64 + " " + key64,            // under the SCRAM minimum
        "1 4294967296 0102 " + key64 + " " + key64,      // over 32 bits
        "1 +4096 0102 " + key64 + " " + key64,
        "1 4096  " + key64 + " " + key64,                              // empty salt
        "1 4096 0102 " + key64.substr(2) + " " + key64,                // StoredKey of 31 bytes
        "1 4096 0102 " + key64 + " " + key64 + "00",                   // ServerKey of 33 bytes
        "1 4096 0102 " + key64 + " " + std::string(64, 'A'),           // upper-case hex
        "1 4096 0102 " + key64 + " " + key64 + " ",                    // trailing space
        "1 4096 " + std::string(130, '1') + " " + key64 + " " + key64, // salt of 65 bytes
    };
    for (const auto& value : bad) EXPECT_FALSE(decodeVerifier(value)) << value;
}

TEST(HeartbeatLine, RoundTrip) {
    // The numbers all differ, so two fields swapped in encoding or decoding would show up in the
    // comparisons below.
    Heartbeat h;
    h.name = "10.0.0.7:7781";
    h.boot = "0123456789abcdef";
    h.seq = 42;
    h.sessions = 118;
    h.capacity = 10000;
    h.interval = std::chrono::milliseconds(500);
    h.address = "[::1]:7782";
    const std::string line = encodeHeartbeat(h);
    EXPECT_EQ(line,
              "v=1 name=10.0.0.7:7781 boot=0123456789abcdef seq=42 sessions=118 "
              "capacity=10000 interval=500 addr=[::1]:7782");
    auto back = decodeHeartbeat(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, h.name);
    EXPECT_EQ(back->boot, h.boot);
    EXPECT_EQ(back->seq, h.seq);
    EXPECT_EQ(back->sessions, h.sessions);
    EXPECT_EQ(back->capacity, h.capacity);
    EXPECT_EQ(back->interval, h.interval);
    EXPECT_EQ(back->address, h.address);
    // An empty key is left out of the line altogether, and a line without the field decodes to an
    // empty key.
    EXPECT_TRUE(back->key.empty());
    // A later version's extra field is no reason to lose the member.
    EXPECT_TRUE(decodeHeartbeat(line + " zone=eu"));

    // The expected form is 130 lower-case hex digits beginning with 04, which is 65 bytes.
    h.key = "04" + std::string(128, 'c');
    back = decodeHeartbeat(encodeHeartbeat(h));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->key, h.key);
    // `line` was encoded before the key was set, so the appended field is its only key. The bad
    // ones start with 03, are two digits short, use upper case, or are empty: leaving the field
    // out is fine, but writing it without a value is not.
    for (const std::string& bad : {"03" + std::string(128, 'c'), "04" + std::string(126, 'c'),
                                   "04" + std::string(128, 'C'), std::string()})
        EXPECT_FALSE(decodeHeartbeat(line + " key=" + bad)) << bad;
}

TEST(HeartbeatLine, MalformedRefused) {
    const std::string good =
        "v=1 name=m1 boot=0123456789abcdef seq=1 sessions=0 capacity=10 "
        "interval=500 addr=127.0.0.1:7781";
    struct Case {
        const char* from;
        const char* to;
    };
    // Each edit breaks one field of the good line. Intervals of 49 and 60001 ms are refused, and
    // so is a capacity that needs more than 32 bits. "name=m 1" splits at the space and leaves a
    // stray "1". Edits that remove a field include its leading space, so only the missing field is
    // tested, not a doubled separator.
    const Case edits[] = {
        {"v=1", "v=2"},
        {"name=m1", "name=m 1"},
        {"name=m1", "name="},
        {"name=m1", "name=m/1"},
        {"boot=0123456789abcdef", "boot=0123456789ABCDEF"},
        {"boot=0123456789abcdef", "boot=0123"},
        {"seq=1", "seq=-1"},
        {"sessions=0", "sessions=x"},
        {"capacity=10", "capacity=4294967296"},
        {"interval=500", "interval=49"},
        {"interval=500", "interval=60001"},
        {"addr=127.0.0.1:7781", "addr=127.0.0.1"},
        {"addr=127.0.0.1:7781", "addr=127.0.0.1:0"},
        {"addr=127.0.0.1:7781", "addr=:7781"},
        {" seq=1", ""},
        {" addr=127.0.0.1:7781", ""},
        {" capacity=10", " capacity"},
    };
    // The unedited line must decode, or the refusals below would prove nothing about the edits.
    ASSERT_TRUE(decodeHeartbeat(good));
    for (const auto& e : edits) {
        std::string line = good;
        const auto at = line.find(e.from);
        // An edit whose text is not in the line would test nothing, and replace would throw at
        // that position.
        ASSERT_NE(at, std::string::npos) << e.from;
        line.replace(at, std::string_view(e.from).size(), e.to);
        EXPECT_FALSE(decodeHeartbeat(line)) << line;
    }
    // The longest member name has 64 characters; both sides of that limit are checked.
    EXPECT_FALSE(validMemberName(std::string(65, 'm')));
    EXPECT_TRUE(validMemberName(std::string(64, 'm')));
    // The name ends subjects: no empty subject token, no wildcard, no space.
    for (const char* name : {"host:7781", "m1", "a.b_c-D", "10.0.0.1:7781"})
        EXPECT_TRUE(validMemberName(name)) << name;
    for (const char* name : {"", ".m1", "m1.", "m..1", "m*", "m>", "m 1", "m/1"})
        EXPECT_FALSE(validMemberName(name)) << name;
}

} // namespace
} // namespace kw::server::cluster
