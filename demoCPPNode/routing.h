// Event routing: every reply and notification of a client's node arrives here, on the thread
// that runs demoRun.
#pragma once

class CDEMOClient;

// The most redirects followed in a row. Each one nests a whole client life inside the login
// reply of the one before it, so a server that keeps redirecting would otherwise grow the stack
// without bound.
constexpr int kDemoMaxRedirects = 4;

// Replies to the client's own requests: the login route (server object), the ping route (called
// party), and 1 for anything else.
int OnReply(CDEMOClient* pClient, const char* lpszObj, unsigned uErrCode, const char* lpszData,
            const char* lpszParam);
// Requests and notifications for the client's objects: a path to the called party came up.
int OnExtRequest(CDEMOClient* pClient, const char* lpszObj, unsigned uMethod, const char* lpszData,
                 unsigned uHandle, const char* lpszPeer);
// Replaces pClient by a new client against the server of the last redirect (run state) and runs
// the new client's whole life on this thread. 0 when the library cannot be initialised again.
int demoRedirect(CDEMOClient* pClient);
