#pragma once
// Link sharing for this user only. Such servers listen on sockets in a folder that only this
// user can enter (mode 0700), so the kernel turns every other user away at the folder before
// anything of ours runs, and a client that finds a socket there knows the server is this
// user's too. Each server keeps the specifier it advertises next to its socket, in a file it
// holds locked while it lives: discovery lists the folder instead of asking the network.
//
// The folder is "tessaloom-share" in $XDG_RUNTIME_DIR when that is a folder of this user's that
// only it can enter, else /tmp/tessaloom-share-UID. It is made when missing, and used only while
// it is a folder (not a link) owned by this user with no access for anybody else.
#include <cstddef>
#include <cstdint>

#include "tessaloom/common/aError.h"
#include "tessaloom/common/aLinkSpec.h"

// Servers of one user at once, in slots 1 to this (a slot is never 0, as a port is not).
constexpr uint16_t aSHARE_FOLDER_SLOTS = 1024;

// The folder's path. aErrPermission when it is not as it must be, aErrFileNameLength when the
// path of a socket in it would not fit a socket address, aErrIO when it cannot be made.
aErr aShareFolder_Path(char* path, size_t size);
// The endpoint of the server in slot n: "ipc://FOLDER/share-n".
aErr aShareFolder_Endpoint(uint16_t slot, char* endpoint, size_t size);

// A server's place in the folder: a slot and its locked specifier file.
struct aShareSlot;
// A free slot, held until released; null when the folder cannot be used or every slot is taken.
aShareSlot* aShareFolder_Claim();
uint16_t aShareFolder_Slot(const aShareSlot* slot);
// What discovery reports for the slot; a specifier whose model is 0 is not reported.
aErr aShareFolder_Publish(aShareSlot* slot, const linkSpec& specifier);
// Removes the slot's socket file and specifier file, then lets the slot go (once the server's
// listener is closed). Nulls the pointer.
void aShareFolder_Release(aShareSlot** slot);

// Calls `each` for every live server's specifier with a known model, as the server published
// it but with ipAddress 0 and ipPort its slot, until `each` answers false. Files that are not
// regular, not this user's, not a specifier's size or not held by a live server are skipped.
void aShareFolder_Enumerate(bool (*each)(const linkSpec& specifier, void* reference), void* reference);
