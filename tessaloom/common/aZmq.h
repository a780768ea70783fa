#pragma once
// The one way into ZeroMQ for the library. Only link sharing uses it, so a process that never
// shares a link never starts ZeroMQ at all.
//
// Ctrl+C and SIGTERM stay the application's: the messaging library would otherwise catch them
// for itself and only raise a flag, so a process holding just a server or a past discovery
// would no longer stop, and every client stream would have to pass the signal on again at
// each wake-up. Before the first socket is made its handler is switched off, and the signals
// reach the application once, as they would without link sharing.
//
// At exit the messaging library closes every socket it still knows of, while the threads of
// links still shared would go on using theirs. The link engine therefore hands in what releases
// the links still shared (their servers and client streams with them), as their owners forgot
// to: it runs at exit before the messaging library's own handler.
#include <czmq.h>

void aZmq_Prepare(void (*releaseAtExit)() = nullptr);

// Unbinds a listening socket's endpoint and returns once its descriptor is closed (an ipc
// socket's file stays where it was). The messaging library closes listeners in a thread of its
// own, after unbind or close have returned; without this wait a port just given up would still
// take connections for a moment, and the next listener given the same port would share them.
// False when the endpoint was not bound here, or its close was not seen within waitMs.
bool aZmq_Unbind(zsock_t* socket, const char* endpoint, int waitMs);
