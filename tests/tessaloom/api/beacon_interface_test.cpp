// The process-wide beacon interface and its lock: what it accepts, that it is held until let
// go, and that a saved setting comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tessaloom/api/zBeaconInterface.h"

namespace {

TEST(BeaconInterface, OnlyAddressesStarAndEmptyAreTakenAndOnlyThoseLock) {
  // Refused: an interface name, an address that is short or out of range, a pattern other than a
  // bare "*", and a leading space.
  for (const char* refused : {"eth0", "10.0.0", "10.0.0.256", "*.*", " 10.0.0.1"})
    EXPECT_FALSE(zBeaconInterface_setAndLock(refused)) << refused;
  EXPECT_FALSE(zBeaconInterface_setAndLock(nullptr));
  EXPECT_FALSE(zBeaconInterface_backupSetAndLock("eth0"));
  for (const char* taken : {"10.199.0.1", "*", ""}) {
    ASSERT_TRUE(zBeaconInterface_setAndLock(taken)) << taken;
    EXPECT_EQ(std::string(zBeaconInterface_get()), taken);
    // Each accepted value leaves the lock held, so it is let go before the next call tries to take
    // it.
    zBeaconInterface_unlock();
  }
}

TEST(BeaconInterface, TheLockIsHeldUntilLetGoAndTheSavedSettingComesBack) {
  ASSERT_TRUE(zBeaconInterface_setAndLock("10.1.2.3"));
  zBeaconInterface_unlock();
  ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.9.9.9"));
  EXPECT_EQ(std::string(zBeaconInterface_getBackup()), "10.1.2.3");
  std::atomic<bool> got{false};
  std::thread other([&] {
    ASSERT_TRUE(zBeaconInterface_setAndLock("10.5.5.5"));
    got = true;
    zBeaconInterface_unlock();
  });
  // Gives the other thread time to block on the lock. got still being false shows the lock was not
  // free.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(got.load());
  EXPECT_EQ(std::string(zBeaconInterface_get()), "10.9.9.9");
  zBeaconInterface_restoreAndUnlock();
  other.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(std::string(zBeaconInterface_getAndLock()), "10.5.5.5");
  zBeaconInterface_unlock();
}

}  // namespace
