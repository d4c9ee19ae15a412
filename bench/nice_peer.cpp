// nice_peer CONTROLLING STUN_HOST STUN_PORT: one libnice agent (ICE, RFC 8445; one stream of one
// UDP component), the reference beside connect_bench across the NATs (bench/netns_connect.py).
// CONTROLLING is 1 for the side that nominates (as the caller), 0 for the other.
//
// It gathers its candidates (host, and server-reflexive through the STUN server), then prints
//   local <ufrag> <pwd> <foundation>,<priority>,<ip>,<port>,<host|srflx|prflx|relay> ...
// reads the other agent's line of the same shape on standard input, hands it to the agent (the
// checks start), and prints
//   connected <ms>    when its component is CONNECTED: a pair has passed its check and carries
//                     data (RFC 8445 section 7.2.5.3.1, a valid pair)
//   ready <ms>        when it is READY: the checks are over and a pair is nominated
// ms counted from the moment the other side's line was read. It then runs until its standard
// input ends.
#include <nice/agent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Peer {
    NiceAgent* agent = nullptr;
    GMainLoop* loop = nullptr;
    guint stream = 0;
    Clock::time_point remoteAt{};
    bool connected = false, ready = false;
    std::string pending; // standard input not yet a whole line
};

const char* typeName(NiceCandidateType t) {
    switch (t) {
    case NICE_CANDIDATE_TYPE_HOST: return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
    }
    return "host";
}

bool typeFrom(const std::string& name, NiceCandidateType& t) {
    if (name == "host")
        t = NICE_CANDIDATE_TYPE_HOST;
    else if (name == "srflx")
        t = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
    else if (name == "prflx")
        t = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
    else if (name == "relay")
        t = NICE_CANDIDATE_TYPE_RELAYED;
    else
        return false;
    return true;
}

void onGatheringDone(NiceAgent* agent, guint stream, gpointer) {
    gchar *ufrag = nullptr, *pwd = nullptr;
    if (!nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd)) {
        std::fprintf(stderr, "nice_peer: no local credentials\n");
        std::exit(1);
    }
    std::string line = std::string("local ") + ufrag + " " + pwd;
    g_free(ufrag);
    g_free(pwd);
    GSList* cands = nice_agent_get_local_candidates(agent, stream, 1);
    for (GSList* i = cands; i; i = i->next) {
        auto* c = static_cast<NiceCandidate*>(i->data);
        if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
        gchar ip[NICE_ADDRESS_STRING_LEN];
        nice_address_to_string(&c->addr, ip);
        line += std::string(" ") + c->foundation + "," + std::to_string(c->priority) + "," + ip +
                "," + std::to_string(nice_address_get_port(&c->addr)) + "," + typeName(c->type);
    }
    g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void onState(NiceAgent*, guint, guint, guint state, gpointer data) {
    auto* p = static_cast<Peer*>(data);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - p->remoteAt).count();
    if (state == NICE_COMPONENT_STATE_CONNECTED && !p->connected) {
        p->connected = true;
        std::printf("connected %.3f\n", ms);
    } else if (state == NICE_COMPONENT_STATE_READY && !p->ready) {
        p->ready = true;
        std::printf("ready %.3f\n", ms);
    } else if (state == NICE_COMPONENT_STATE_FAILED) {
        std::printf("failed\n");
    }
    std::fflush(stdout);
}

void onReceive(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}

// The other agent's "local ..." line: its credentials and candidates, which start the checks.
bool takeRemote(Peer& p, const std::string& line) {
    std::istringstream in(line);
    std::string word, ufrag, pwd;
    if (!(in >> word >> ufrag >> pwd) || word != "local") return false;
    GSList* cands = nullptr;
    while (in >> word) {
        std::vector<std::string> f;
        std::stringstream parts(word);
        for (std::string x; std::getline(parts, x, ',');) f.push_back(x);
        NiceCandidateType type;
        if (f.size() != 5 || !typeFrom(f[4], type)) continue;
        NiceCandidate* c = nice_candidate_new(type);
        c->component_id = 1;
        c->stream_id = p.stream;
        c->transport = NICE_CANDIDATE_TRANSPORT_UDP;
        std::strncpy(c->foundation, f[0].c_str(), NICE_CANDIDATE_MAX_FOUNDATION - 1);
        c->priority = static_cast<guint32>(std::strtoul(f[1].c_str(), nullptr, 10));
        if (!nice_address_set_from_string(&c->addr, f[2].c_str())) {
            nice_candidate_free(c);
            continue;
        }
        nice_address_set_port(&c->addr, static_cast<guint>(std::atoi(f[3].c_str())));
        cands = g_slist_prepend(cands, c);
    }
    p.remoteAt = Clock::now();
    const bool ok = nice_agent_set_remote_credentials(p.agent, p.stream, ufrag.c_str(),
                                                      pwd.c_str()) &&
                    nice_agent_set_remote_candidates(p.agent, p.stream, 1, cands) > 0;
    g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    return ok;
}

gboolean onStdin(GIOChannel*, GIOCondition, gpointer data) {
    auto* p = static_cast<Peer*>(data);
    // One read of what is there: GIOChannel's own reads wait to fill the whole buffer.
    char buf[4096];
    const ssize_t got = ::read(0, buf, sizeof buf);
    if (got <= 0) {
        g_main_loop_quit(p->loop);
        return FALSE;
    }
    const auto n = static_cast<std::size_t>(got);
    p->pending.append(buf, n);
    for (auto nl = p->pending.find('\n'); nl != std::string::npos; nl = p->pending.find('\n')) {
        const std::string line = p->pending.substr(0, nl);
        p->pending.erase(0, nl + 1);
        if (!takeRemote(*p, line)) {
            std::fprintf(stderr, "nice_peer: not a candidate line: %s\n", line.c_str());
            g_main_loop_quit(p->loop);
            return FALSE;
        }
    }
    return TRUE;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: nice_peer CONTROLLING STUN_HOST STUN_PORT\n");
        return 2;
    }
    // GLib writes debug lines (G_MESSAGES_DEBUG=all) to stdout, which carries the lines above.
    g_log_writer_default_set_use_stderr(TRUE);
    Peer p;
    p.loop = g_main_loop_new(nullptr, FALSE);
    p.agent = nice_agent_new(g_main_loop_get_context(p.loop), NICE_COMPATIBILITY_RFC5245);
    g_object_set(p.agent, "stun-server", argv[2], "stun-server-port", std::atoi(argv[3]),
                 "controlling-mode", std::atoi(argv[1]) != 0, "ice-tcp", FALSE, "upnp", FALSE,
                 nullptr);
    g_signal_connect(p.agent, "candidate-gathering-done", G_CALLBACK(onGatheringDone), &p);
    g_signal_connect(p.agent, "component-state-changed", G_CALLBACK(onState), &p);
    p.stream = nice_agent_add_stream(p.agent, 1);
    nice_agent_attach_recv(p.agent, p.stream, 1, g_main_loop_get_context(p.loop), onReceive,
                           nullptr);
    if (!nice_agent_gather_candidates(p.agent, p.stream)) {
        std::fprintf(stderr, "nice_peer: gathering failed\n");
        return 1;
    }
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), onStdin, &p);
    g_main_loop_run(p.loop);
    g_io_channel_unref(in);
    g_object_unref(p.agent);
    g_main_loop_unref(p.loop);
    return 0;
}
