// A fake of platform.h for the client's unit tests: the trace is recorded line by line, sleeps
// are recorded and return at once, console input comes from a scripted queue, and threads and
// control handlers are recorded instead of started.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fakeplat {

struct Input {
    DemoReadResult result;
    std::string text;
};
// A typed line; the fake refuses it as the real console does when it does not fit the buffer.
Input line(const std::string& text);
Input endOfInput();

void reset();
// Console input, consumed in order; end of input once it is used up.
void setInput(std::vector<Input> lines);
std::size_t inputLeft();
// Runs at every console read, before the line is handed out (e.g. to tear a client down
// while the control handler waits at its prompt).
void onRead(std::function<void()> hook);
// The bEcho flag of every read so far.
std::vector<bool> readEchoes();

std::vector<std::string> traces();
std::vector<unsigned> sleeps();
// Runs at every sleep with the number of sleeps so far (1-based), after it is recorded.
void onSleep(std::function<void(int)> hook);

struct CreatedThread {
    DemoThreadRoutine routine;
    void* param;
};
std::vector<CreatedThread> createdThreads();

void setCtrlHandlerResult(bool result);
std::vector<DemoCtrlRoutine> ctrlHandlers();

} // namespace fakeplat
