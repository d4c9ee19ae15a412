// The run state: the values that the entry, the event routing and the console control handler
// share. The event thread (the one in demoRun) and the control handler's threads run at once, so:
//  - the ping switch is atomic;
//  - the called party and the current client are read and written under one mutex, which is
//    never held across a sleep, a console read or a node call;
//  - a thread other than the event thread uses the current client only through a lease, taken
//    under the mutex while the client is still current; demoStop retires a client (it is no
//    longer current, no new lease can be taken) and waits for its leases to end before the node
//    is stopped and released, so no thread ever uses a torn-down client.
// Whoever takes the client out of the current slot (TakeClient, or demoStop of the current
// client) is the one that tears it down, once: this is how the entry and the redirect hand the
// client over without tearing it down twice.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "nodelib/kwDllNode.h"

class CDEMOClient;

class CDEMOClientLease {
public:
    CDEMOClientLease() = default;
    ~CDEMOClientLease() { Reset(); }
    CDEMOClientLease(CDEMOClientLease&& other) noexcept;
    CDEMOClientLease& operator=(CDEMOClientLease&& other) noexcept;
    CDEMOClientLease(const CDEMOClientLease&) = delete;
    CDEMOClientLease& operator=(const CDEMOClientLease&) = delete;

    CDEMOClient* Get() const { return m_pClient; }
    explicit operator bool() const { return m_pClient != nullptr; }
    // Ends the lease early (before a console read, say).
    void Reset();

private:
    friend class CDEMORunState;
    explicit CDEMOClientLease(CDEMOClient* pClient) : m_pClient(pClient) {}
    CDEMOClient* m_pClient = nullptr;
};

class CDEMORunState {
public:
    // 1 on, 0 off; written by the control handler, read by the ping chain.
    std::atomic<std::int32_t> m_iPing{1};
    // Written by the entry before any other thread starts, read-only afterwards.
    CKWCPPString m_sUser;
    CKWCPPString m_sPass;
    // Event thread only.
    CKWCPPString m_sRedirectName;
    CKWCPPString m_sRedirectAddr;

    // The called party; empty means none.
    CKWCPPString Callerd() const;
    void SetCallerd(const char* lpszCallerd);

    // Makes pClient the current client (none with null).
    void SetClient(CDEMOClient* pClient);
    // The current client, left in place. Only for the thread that owns it (the event thread).
    CDEMOClient* Client() const;
    // Removes the current client from the slot and hands it, and its teardown, to the caller.
    CDEMOClient* TakeClient();
    // A lease on the current client, empty when there is none.
    CDEMOClientLease LeaseClient();
    // pClient stops being current (if it was) and every lease on it has ended on return.
    void RetireClient(CDEMOClient* pClient);

    // Back to the values at start (ping on, everything empty, no client).
    void Reset();

private:
    friend class CDEMOClientLease;
    void EndLease(CDEMOClient* pClient);

    mutable std::mutex m_lock;
    std::condition_variable m_cvLeaseEnded;
    CKWCPPString m_sCallerd;
    CDEMOClient* m_pClient = nullptr;
};

// The process-wide run state.
CDEMORunState& demoState();
