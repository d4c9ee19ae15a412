#include "fake_platform.h"

#include <cstring>
#include <mutex>

namespace fakeplat {

namespace {

struct State {
    std::mutex lock;
    std::deque<Input> input;
    std::function<void()> readHook;
    std::vector<bool> echoes;
    std::vector<std::string> traces;
    std::vector<unsigned> sleeps;
    std::function<void(int)> sleepHook;
    std::vector<CreatedThread> threads;
    bool ctrlResult = true;
    std::vector<DemoCtrlRoutine> ctrlHandlers;
};

State& state() {
    static State s;
    return s;
}

} // namespace

Input line(const std::string& text) { return {DEMO_READ_LINE, text}; }
Input endOfInput() { return {DEMO_READ_EOF, ""}; }

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    s.input.clear();
    s.readHook = nullptr;
    s.echoes.clear();
    s.traces.clear();
    s.sleeps.clear();
    s.sleepHook = nullptr;
    s.threads.clear();
    s.ctrlResult = true;
    s.ctrlHandlers.clear();
}

void setInput(std::vector<Input> lines) {
    std::lock_guard<std::mutex> lock(state().lock);
    state().input.assign(lines.begin(), lines.end());
}

std::size_t inputLeft() {
    std::lock_guard<std::mutex> lock(state().lock);
    return state().input.size();
}

void onRead(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(state().lock);
    state().readHook = std::move(hook);
}

std::vector<bool> readEchoes() {
    std::lock_guard<std::mutex> lock(state().lock);
    return state().echoes;
}

std::vector<std::string> traces() {
    std::lock_guard<std::mutex> lock(state().lock);
    return state().traces;
}

std::vector<unsigned> sleeps() {
    std::lock_guard<std::mutex> lock(state().lock);
    return state().sleeps;
}

void onSleep(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> lock(state().lock);
    state().sleepHook = std::move(hook);
}

std::vector<CreatedThread> createdThreads() {
    std::lock_guard<std::mutex> lock(state().lock);
    return state().threads;
}

void setCtrlHandlerResult(bool result) {
    std::lock_guard<std::mutex> lock(state().lock);
    state().ctrlResult = result;
}

std::vector<DemoCtrlRoutine> ctrlHandlers() {
    std::lock_guard<std::mutex> lock(state().lock);
    return state().ctrlHandlers;
}

} // namespace fakeplat

using fakeplat::state;

void demoLayoutConsole() {}

void demoDebugOutput(const char* lpszLine) {
    std::lock_guard<std::mutex> lock(state().lock);
    state().traces.push_back(lpszLine ? lpszLine : "(null)");
}

void demoSleep(unsigned uMilliseconds) {
    std::function<void(int)> hook;
    int count;
    {
        std::lock_guard<std::mutex> lock(state().lock);
        state().sleeps.push_back(uMilliseconds);
        count = static_cast<int>(state().sleeps.size());
        hook = state().sleepHook;
    }
    if (hook) hook(count);
}

bool demoCreateThread(DemoThreadRoutine routine, void* lpParam) {
    std::lock_guard<std::mutex> lock(state().lock);
    state().threads.push_back({routine, lpParam});
    return true;
}

bool demoSetCtrlHandler(DemoCtrlRoutine routine) {
    std::lock_guard<std::mutex> lock(state().lock);
    if (!state().ctrlResult) return false;
    state().ctrlHandlers.push_back(routine);
    return true;
}

DemoReadResult demoReadConsoleLine(char* lpszBuf, std::size_t uSize, bool bEcho) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(state().lock);
        state().echoes.push_back(bEcho);
        hook = state().readHook;
    }
    if (hook) hook();
    std::memset(lpszBuf, 0, uSize);
    fakeplat::Input next{DEMO_READ_EOF, ""};
    {
        std::lock_guard<std::mutex> lock(state().lock);
        if (!state().input.empty()) {
            next = state().input.front();
            state().input.pop_front();
        }
    }
    if (next.result != DEMO_READ_LINE) return next.result;
    if (next.text.size() + 1 > uSize) return DEMO_READ_TOO_LONG;
    std::memcpy(lpszBuf, next.text.data(), next.text.size());
    return DEMO_READ_LINE;
}
