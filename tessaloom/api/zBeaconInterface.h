#pragma once
// The network interface that beacons use is one setting for the whole process, read when a
// beacon is configured. Every user of beacons (discovery across a network, a sharing server's
// beacon) takes this lock around setting it and configuring its beacon, so that one never
// configures its beacon on another's interface.
//
// A setting is valid when it is a dotted IPv4 address, "*" (every interface) or "" (the
// messaging library's own choice). An invalid one is refused (false) and takes no lock.
bool zBeaconInterface_setAndLock(const char* setting);
void zBeaconInterface_unlock();
// The same, saving the setting in force first; restoreAndUnlock puts it back.
bool zBeaconInterface_backupSetAndLock(const char* setting);
void zBeaconInterface_restoreAndUnlock();
// The setting in force and the saved one; the AndLock forms take the lock first and leave it
// held. The texts are the process's and stay valid until the setting changes.
const char* zBeaconInterface_get();
const char* zBeaconInterface_getAndLock();
const char* zBeaconInterface_getBackup();
const char* zBeaconInterface_getBackupAndLock();
