// kwnetns_peer SERVER_HOST:PORT USER PEER [NODECFG]: a node with the console client's own settings that logs
// in as USER, asks for PEER and pings it twice a second, printing one line per event so that the
// namespace tests can see what the library reports (the console client shows no path).
//
// Every line starts with the seconds since the program started, on a monotonic clock:
//   <t> login <code> <data>         the login reply
//   <t> ext <obj> <method> <data>   OnExtRequest, e.g. (Action){1}(Path){relay}(Addr){ip:port}
//   <t> ping <code> <data>          a ping reply, e.g. (RTT){0.512}(Path){direct}(Seq){3}
//   <t> log <level> <text>          a library log line (0 error, 1 warning, 2 info, 3 debug)
// NODECFG, when given, is added to the console client's NodeCfg (PortMapping=0, ...); a key that
// it names replaces the console client's own (P2PTryTime=30: the library keeps a key's first
// value), and
// KWNETNS_SERVERCFG, when set, to its ServerCfg (";Stream=10.77.0.2:443", for instance).
// It runs until it is killed; SIGTERM stops the node first (Stop, then Release), as a program
// that ends cleanly does, and prints "<t> stopped" once Release has returned.
#include "nodelib/kwDllNode.h"

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const auto g_start = std::chrono::steady_clock::now();
std::mutex g_outLock;

double secondsSinceStart() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
}

// Log lines arrive from the library's threads while handler calls arrive on the main thread.
void emit(const char* kind, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_outLock);
    std::printf("%.6f %s %s\n", secondsSinceStart(), kind, text.c_str());
    std::fflush(stdout);
}

std::string oneLine(const char* text) {
    std::string s = text ? text : "";
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

void logHook(unsigned level, const char* text) {
    emit("log", std::to_string(level) + " " + oneLine(text));
}

// The same strings that the console client sets, so the library is tried as it ships.
// base with every key that extra names ("K=V;K=V") taken out, then extra.
std::string withKeys(const std::string& base, const std::string& extra) {
    auto keyOf = [](const std::string& item) { return item.substr(0, item.find('=')); };
    auto items = [](const std::string& text) {
        std::vector<std::string> out;
        for (std::size_t at = 0; at <= text.size();) {
            std::size_t end = text.find(';', at);
            if (end == std::string::npos) end = text.size();
            if (end > at) out.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return out;
    };
    std::vector<std::string> added = items(extra);
    std::string out;
    for (const std::string& item : items(base)) {
        bool replaced = false;
        for (const std::string& a : added) replaced = replaced || keyOf(a) == keyOf(item);
        if (!replaced) out += item + ";";
    }
    return out + extra;
}

std::string relayFor(const std::string& serverAddr) {
    std::string host = serverAddr.substr(0, serverAddr.rfind(':'));
    return "(Relay0){(Type){0}(Load){0}(Addr){" + host + ":443}}";
}

class Printer : public IKWCPPNodeProc {
public:
    Printer(IKWCPPNode* node, std::string peer) : m_node(node), m_peer(std::move(peer)) {}
    virtual ~Printer() = default;

    int OnReply(const char* obj, unsigned code, const char* data, const char* param) override {
        std::string tag = param ? param : "";
        if (tag == "login") {
            emit("login", std::to_string(code) + " " + oneLine(data));
            if (code == 0 && !m_added.exchange(true)) {
                if (!m_node->AddObject(m_peer.c_str(), "KW_CLASS_Peer", "", 0x10000))
                    emit("log", "0 AddObject for " + m_peer + " failed");
                m_pinging = true;
            }
        } else if (tag == "ping") {
            emit("ping", std::to_string(code) + " " + oneLine(data));
        } else {
            emit("reply", oneLine(obj) + " " + std::to_string(code) + " " + oneLine(data));
        }
        return 0;
    }

    int OnExtRequest(const char* obj, unsigned method, const char* data, unsigned,
                     const char* peer) override {
        emit("ext", oneLine(obj) + " " + std::to_string(method) + " " + oneLine(data) + " from " +
                        oneLine(peer));
        return 0;
    }

    bool pinging() const { return m_pinging; }

private:
    IKWCPPNode* m_node;
    std::string m_peer;
    std::atomic<bool> m_added{false};
    std::atomic<bool> m_pinging{false};
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: kwnetns_peer SERVER_HOST:PORT USER PEER [NODECFG]\n");
        return 2;
    }
    // SIGTERM is taken by a thread of its own (sigwait), so every thread blocks it from here.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    const std::string server = argv[1];
    const std::string user = argv[2];
    const std::string peer = argv[3];
    kwLogExt(logHook);
    if (!kwCPPInitialize()) return 1;
    IKWCPPNode* node = kwNewCPPNode();
    if (!node) return 1;
    Printer handler(node, peer);
    node->ControlCfg = "Type=1;LogLevel0=1;LogLevel1=1;LogLevel2=1;LogLevel3=1;Debug=1";
    const std::string nodeCfg = "Type=0;SKTBufSize2=512;P2PTryTime=1;Option=129";
    node->NodeCfg = (argc == 5 ? withKeys(nodeCfg, argv[4]) : nodeCfg).c_str();
    node->ClassCfg = "KW_CLASS_Data:4;";
    node->LocalCfg = "Addr=0:0:0:127.0.0.1:0:0";
    const char* extra = std::getenv("KWNETNS_SERVERCFG");
    node->ServerCfg =
        ("Name=kwConnectSvr;Addr=" + server + ";Digest=1" + (extra ? extra : "")).c_str();
    node->RelayCfg = relayFor(server).c_str();
    node->Handler = &handler;
    if (!node->Start(0)) return 1;
    std::string body = "(User){" + user + "}(Pass){}(Param){}";
    node->ObjectRequest("kwConnectSvr", 32, body.c_str(), "login");

    // Pings go out on a fixed beat whether or not the last one was answered, so a gap in the
    // replies shows how long the path was really down.
    // The pinger calls the node under this lock, and Release happens under it, so no ping is
    // asked of a released node.
    std::mutex nodeLock;
    bool released = false;
    std::thread pinger([&] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            std::lock_guard<std::mutex> lock(nodeLock);
            if (!released && handler.pinging())
                node->ObjectRequest(peer.c_str(), 50, "(Size){32}(Prio){2}(Timeout){1000}(Param){}",
                                    "ping");
        }
    });
    pinger.detach();
    std::atomic<bool> terminated{false};
    std::thread stopper([&] {
        int signal = 0;
        if (sigwait(&term, &signal) != 0) return;
        terminated.store(true);
        node->Stop();
    });
    stopper.detach();
    node->RunEvents(1);
    if (terminated.load()) {
        // Release waits for the I/O thread, which says goodbye (and deletes a port mapping)
        // before it ends.
        std::lock_guard<std::mutex> lock(nodeLock);
        released = true;
        node->Release();
        emit("stopped", "");
    }
    std::fflush(stdout);
    std::_Exit(0);
}
