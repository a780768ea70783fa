/*
 * Keeps czmq's process-wide beacon interface setting behind one mutex. The set, backupSet and
 * AndLock functions take the lock and return with it held, and unlock or restoreAndUnlock release
 * it, so calls must come in those pairs. A setting is checked before the lock is taken, so a
 * refused setting leaves the lock free. backupSetAndLock copies the setting in force into a buffer
 * of this file, and restoreAndUnlock sets it back from there.
 */
#include "tessaloom/api/zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <mutex>

#include "tessaloom/common/aZmq.h"

namespace {

constexpr size_t kBackupSize = 101;

std::mutex _interfaceLock;
char _backupInterface[kBackupSize] = "";

bool valid(const char* setting) {
  if (setting == nullptr) return false;
  // The empty text and "*" are accepted as they are; anything else must parse as a dotted IPv4
  // address.
  if (setting[0] == '\0' || std::strcmp(setting, "*") == 0) return true;
  in_addr address{};
  return inet_pton(AF_INET, setting, &address) == 1;
}

}  // namespace

bool zBeaconInterface_setAndLock(const char* setting) {
  if (!valid(setting)) return false;
  aZmq_Prepare();
  _interfaceLock.lock();
  zsys_set_interface(setting);
  return true;
}

void zBeaconInterface_unlock() { _interfaceLock.unlock(); }

bool zBeaconInterface_backupSetAndLock(const char* setting) {
  if (!valid(setting)) return false;
  aZmq_Prepare();
  _interfaceLock.lock();
  // At most 100 characters are copied. The last byte is never written, so it stays the terminator
  // even when a longer setting is cut short.
  std::strncpy(_backupInterface, zsys_interface(), kBackupSize - 1);
  zsys_set_interface(setting);
  return true;
}

void zBeaconInterface_restoreAndUnlock() {
  zsys_set_interface(_backupInterface);
  _interfaceLock.unlock();
}

const char* zBeaconInterface_get() {
  aZmq_Prepare();
  return zsys_interface();
}

const char* zBeaconInterface_getAndLock() {
  aZmq_Prepare();
  _interfaceLock.lock();
  return zsys_interface();
}

const char* zBeaconInterface_getBackup() { return _backupInterface; }

const char* zBeaconInterface_getBackupAndLock() {
  _interfaceLock.lock();
  return _backupInterface;
}
