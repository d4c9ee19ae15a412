#include "runstate.h"

#include "client.h"

CDEMORunState& demoState() {
    // Never destroyed: a control handler's thread is detached and may still use the run state
    // while the process runs its exit-time destructors after main has returned.
    static CDEMORunState* s_pState = new CDEMORunState();
    return *s_pState;
}

CDEMOClientLease::CDEMOClientLease(CDEMOClientLease&& other) noexcept : m_pClient(other.m_pClient) {
    other.m_pClient = nullptr;
}

CDEMOClientLease& CDEMOClientLease::operator=(CDEMOClientLease&& other) noexcept {
    if (this != &other) {
        Reset();
        m_pClient = other.m_pClient;
        other.m_pClient = nullptr;
    }
    return *this;
}

void CDEMOClientLease::Reset() {
    if (!m_pClient) return;
    CDEMOClient* pClient = m_pClient;
    m_pClient = nullptr;
    demoState().EndLease(pClient);
}

CKWCPPString CDEMORunState::Callerd() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_sCallerd;
}

void CDEMORunState::SetCallerd(const char* lpszCallerd) {
    CKWCPPString sNew(lpszCallerd);
    std::lock_guard<std::mutex> lock(m_lock);
    m_sCallerd = sNew;
}

void CDEMORunState::SetClient(CDEMOClient* pClient) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pClient = pClient;
}

CDEMOClient* CDEMORunState::Client() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pClient;
}

CDEMOClient* CDEMORunState::TakeClient() {
    std::lock_guard<std::mutex> lock(m_lock);
    CDEMOClient* pClient = m_pClient;
    m_pClient = nullptr;
    return pClient;
}

CDEMOClientLease CDEMORunState::LeaseClient() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_pClient) return CDEMOClientLease();
    ++m_pClient->m_iLeases;
    return CDEMOClientLease(m_pClient);
}

void CDEMORunState::EndLease(CDEMOClient* pClient) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        --pClient->m_iLeases;
    }
    m_cvLeaseEnded.notify_all();
}

void CDEMORunState::RetireClient(CDEMOClient* pClient) {
    if (!pClient) return;
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_pClient == pClient) m_pClient = nullptr;
    // A lease covers only calls that return at once (the node posts them to its I/O thread),
    // so this wait is short; the mutex is released while waiting.
    m_cvLeaseEnded.wait(lock, [pClient] { return pClient->m_iLeases == 0; });
}

void CDEMORunState::Reset() {
    m_iPing.store(1);
    m_sUser.Assign("");
    m_sPass.Assign("");
    m_sRedirectName.Assign("");
    m_sRedirectAddr.Assign("");
    std::lock_guard<std::mutex> lock(m_lock);
    m_sCallerd.Assign("");
    m_pClient = nullptr;
}
