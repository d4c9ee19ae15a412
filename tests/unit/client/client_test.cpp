#include "client_test.h"

#include <unistd.h>

StdoutCapture::StdoutCapture() {
    std::fflush(stdout);
    m_file = std::tmpfile();
    m_savedFd = dup(STDOUT_FILENO);
    if (m_file) dup2(fileno(m_file), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() { finish(); }

std::string StdoutCapture::finish() {
    std::string out;
    if (m_savedFd < 0) return out;
    std::fflush(stdout);
    dup2(m_savedFd, STDOUT_FILENO);
    close(m_savedFd);
    m_savedFd = -1;
    if (m_file) {
        std::rewind(m_file);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0) out.append(buf, n);
        std::fclose(m_file);
        m_file = nullptr;
    }
    return out;
}

void ClientTest::SetUp() {
    fake::reset();
    fakeplat::reset();
    demoState().Reset();
}

void ClientTest::TearDown() {
    // A test that leaves a client current gets it torn down here, once.
    captureStdout([] { demoStop(demoState().TakeClient()); });
    EXPECT_EQ(fake::violations(), std::vector<std::string>{});
    demoState().Reset();
}

CDEMOClient* ClientTest::startCurrent(const char* lpszUser, const char* lpszType,
                                      const char* lpszAddress) {
    CDEMOClient* pClient = nullptr;
    captureStdout([&] { pClient = demoStart(lpszAddress, lpszUser, lpszType); });
    demoState().SetClient(pClient);
    fake::clearCalls();
    fakeplat::reset();
    return pClient;
}

std::vector<std::string> callsOf(const std::vector<std::string>& calls, const std::string& node) {
    std::vector<std::string> out;
    std::string prefix = node + ".";
    for (const std::string& call : calls)
        if (call.rfind(prefix, 0) == 0) out.push_back(call.substr(prefix.size()));
    return out;
}
