/*
 * Tests the unix layer's aFile wrapper, together with aMutex, aThread and aTime. The aFile tests
 * cover refused opens, aFile_OpenRegular's checks on what a name points at, mode-checked reading,
 * writing and seeking on handles from aFile_Open, forged handles, line reading, and a close that
 * reports a failed flush. Each test makes its files in its own TempDir. The OpenRegular refusals
 * run in a child with a time limit, so an open that blocks fails the test instead of hanging it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/Process.h"
#include "tessaloom/unix/aFile.h"
#include "tessaloom/unix/aMutex.h"
#include "tessaloom/unix/aThread.h"
#include "tessaloom/unix/aTime.h"

namespace {

// umask can only be read by setting it, so the old mask is put back at once; the created file's
// mode is later compared against 0600 with these bits cleared.
mode_t GetUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

TEST(aFile, OpenRefusals) {
  TempDir tmp;
  // A null path, an empty path, the unknown mode value 3 and a 4097-character path are each
  // refused without a handle.
  EXPECT_EQ(aFile_Open(nullptr, aFileModeRead), nullptr);
  EXPECT_EQ(aFile_Open("", aFileModeRead), nullptr);
  EXPECT_EQ(aFile_Open((tmp / "x").c_str(), 3), nullptr);
  EXPECT_EQ(aFile_Open(std::string(4097, 'a').c_str(), aFileModeWrite), nullptr);
  // A missing file is refused with errno left as ENOENT.
  EXPECT_EQ(aFile_Open((tmp / "missing").c_str(), aFileModeRead), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(aFile_Exists(nullptr));
  EXPECT_FALSE(aFile_Exists(tmp.path().c_str()));  // a directory
  // Delete tells a missing file, a null path and an over-long name apart by three different error
  // codes.
  EXPECT_EQ(aFile_Delete((tmp / "missing").c_str()), aErrNotFound);
  EXPECT_EQ(aFile_Delete(nullptr), aErrParam);
  EXPECT_EQ(aFile_Delete(std::string(4097, 'a').c_str()), aErrFileNameLength);
}

// A file from outside is opened only when it is a regular file standing in its own place: never
// through a link (not even to create one's target), never a FIFO, a device, a socket or a
// folder, and never with a wait. What is answered is an ordinary blocking descriptor.
TEST(aFile, OpenRegularTakesOnlyARegularFileInItsPlace) {
  // Each kind of entry is made beside a real file: a link to it, a link whose target does not
  // exist, a FIFO, a bound Unix socket, and the folder itself, opened as a descriptor for the
  // relative lookups.
  TempDir tmp;
  WriteFile(tmp / "file", "content");
  ASSERT_EQ(symlink((tmp / "file").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "made").c_str(), (tmp / "dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (tmp / "socket").c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int folder = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  struct Case {
    const char* name;
    int flags;
    uint32_t found;
    const char* why;
  };
  // Each row gives the flags tried, the file type aFile_OpenRegular must report through found, and
  // the text aFile_RefusalText must give for that errno and type; a missing name reports type 0
  // and gets the system's text for its errno.
  const Case refused[] = {
      {"link", O_RDONLY, S_IFLNK, "it is a symbolic link, which is not followed"},
      {"dangling", O_WRONLY | O_CREAT, S_IFLNK, "it is a symbolic link, which is not followed"},
      {"fifo", O_RDONLY, S_IFIFO, "it is a FIFO, not a regular file"},
      {"fifo", O_WRONLY | O_APPEND, S_IFIFO, "it is a FIFO, not a regular file"},
      {"socket", O_RDONLY, S_IFSOCK, "it is a socket, not a regular file"},
      {".", O_RDONLY, S_IFDIR, "it is a folder, not a regular file"},
      {"missing", O_RDONLY, 0, "No such file or directory"},
  };
  // Run where a wait would be a failure, not a hang.
  const int status = RunInChild(
      [&] {
        int failed = 0;
        for (const Case& c : refused) {
          // found starts at 99, so a call that never sets it cannot pass for any expected type,
          // including 0.
          uint32_t found = 99;
          const int fd = aFile_OpenRegular(folder, c.name, c.flags, 0600, &found);
          // errno is saved at once, before strcmp or any later call can change it.
          const int error = errno;
          if (fd >= 0 || found != c.found || std::strcmp(aFile_RefusalText(error, found), c.why) != 0) ++failed;
        }
        uint32_t found = 0;
        // A character device given by absolute path with AT_FDCWD is refused and reported as
        // S_IFCHR.
        if (aFile_OpenRegular(AT_FDCWD, "/dev/null", O_WRONLY, 0, &found) >= 0 || found != S_IFCHR) ++failed;
        return failed;
      },
      10000);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(std::filesystem::exists(tmp / "made")) << "a file was made through a link";

  uint32_t found = 0;
  const int fd = aFile_OpenRegular(folder, "file", O_RDONLY, 0, &found);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(found, static_cast<uint32_t>(S_IFREG));
  // An accepted descriptor must come back blocking, even though opening never waits, and
  // close-on-exec.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // The descriptor is wrapped as a read-mode handle, and from here on it is used only through that
  // handle until aFile_Close.
  aFileHandle handle = aFile_FromDescriptor(fd, aFileModeRead);
  ASSERT_NE(handle, nullptr);
  uint8_t buffer[16] = {};
  uint64_t count = 0;
  EXPECT_EQ(aFile_Read(handle, buffer, sizeof buffer, &count), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), "content");
  EXPECT_EQ(aFile_Close(&handle), aErrNone);

  // Exclusive creation relative to the folder descriptor works, and the mode given is applied
  // under the process umask: with umask 022, 0600 & ~022 stays 0600.
  const int created = aFile_OpenRegular(folder, "new", O_WRONLY | O_CREAT | O_EXCL, 0600, &found);
  ASSERT_GE(created, 0);
  close(created);
  struct stat st;
  ASSERT_EQ(stat((tmp / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u & ~GetUmask());
  close(folder);
  close(listener);
}

TEST(aFile, ModesReadWriteSeekAndSize) {
  TempDir tmp;
  const std::string path = tmp / "f";
  aFileHandle w = aFile_Open(path.c_str(), aFileModeWrite);
  ASSERT_NE(w, nullptr);
  uint64_t count = 99;
  uint8_t buffer[16];
  // A write-mode handle refuses reads with aErrMode.
  EXPECT_EQ(aFile_Read(w, buffer, 4, &count), aErrMode);
  EXPECT_EQ(aFile_Write(w, reinterpret_cast<const uint8_t*>("hello"), 5, &count), aErrNone);
  EXPECT_EQ(count, 5u);
  // The file now holds "hello 42", eight bytes, which the size check below expects.
  EXPECT_EQ(aFile_Printf(w, " %d", 42), aErrNone);
  EXPECT_EQ(aFile_SetUnbuffered(w), aErrNone);
  EXPECT_EQ(aFile_Close(&w), aErrNone);
  EXPECT_EQ(w, nullptr);
  // Close nulls the caller's pointer, so a second close sees null and answers aErrParam.
  EXPECT_EQ(aFile_Close(&w), aErrParam);
  EXPECT_TRUE(aFile_Exists(path.c_str()));

  aFileHandle r = aFile_Open(path.c_str(), aFileModeRead);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(aFile_Write(r, buffer, 1, &count), aErrMode);
  EXPECT_EQ(aFile_Printf(r, "x"), aErrMode);
  EXPECT_EQ(aFile_SetUnbuffered(r), aErrMode);
  EXPECT_EQ(aFile_Read(r, nullptr, 1, &count), aErrParam);
  uint64_t size = 0;
  EXPECT_EQ(aFile_GetSize(r, &size), aErrNone);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(aFile_GetSize(r, nullptr), aErrParam);

  uint64_t position = 1234;
  EXPECT_EQ(aFile_GetPosition(r, &position), aErrNone);
  EXPECT_EQ(position, 1234u);  // left alone at the start of the file
  // Seeking is bounded by the size: 8 is allowed and lands at end of file, while 9 and the wrapped
  // -1 are out of range.
  EXPECT_EQ(aFile_Seek(r, 9, aSeekStart), aErrRange);
  EXPECT_EQ(aFile_Seek(r, static_cast<uint64_t>(-1), aSeekStart), aErrRange);
  EXPECT_EQ(aFile_Seek(r, 8, aSeekStart), aErrNone);
  // At end of file a read answers aErrEOF with a count of 0.
  EXPECT_EQ(aFile_Read(r, buffer, 4, &count), aErrEOF);
  EXPECT_EQ(count, 0u);
  // Negative offsets are passed as wrapped uint64_t values: -3 from the end of 8 bytes lands at 5,
  // leaving " 42" to read.
  EXPECT_EQ(aFile_Seek(r, static_cast<uint64_t>(-3), aSeekEnd), aErrNone);
  EXPECT_EQ(aFile_GetPosition(r, &position), aErrNone);
  EXPECT_EQ(position, 5u);
  EXPECT_EQ(aFile_Read(r, buffer, sizeof buffer, &count), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), " 42");
  // After reading to the end at 8, stepping back 2 reaches 6, where '4' sits in "hello 42".
  EXPECT_EQ(aFile_Seek(r, static_cast<uint64_t>(-2), aSeekCurrent), aErrNone);
  EXPECT_EQ(aFile_Read(r, buffer, 1, &count), aErrNone);
  EXPECT_EQ(buffer[0], '4');
  // An origin other than the three aSeek values is refused.
  EXPECT_EQ(aFile_Seek(r, 0, 7), aErrParam);
  EXPECT_EQ(aFile_Close(&r), aErrNone);

  aFileHandle a = aFile_Open(path.c_str(), aFileModeAppend);
  ASSERT_NE(a, nullptr);
  // An append-mode handle both writes and reads, and it accepts a null count; after a seek to 0,
  // all nine bytes read back.
  EXPECT_EQ(aFile_Write(a, reinterpret_cast<const uint8_t*>("!"), 1, nullptr), aErrNone);
  EXPECT_EQ(aFile_Seek(a, 0, aSeekStart), aErrNone);
  EXPECT_EQ(aFile_Read(a, buffer, sizeof buffer, &count), aErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), "hello 42!");
  EXPECT_EQ(aFile_Close(&a), aErrNone);
  EXPECT_EQ(aFile_Delete(path.c_str()), aErrNone);
  EXPECT_FALSE(aFile_Exists(path.c_str()));
}

TEST(aFile, ForgedHandleIsRefused) {
  // A zeroed, aligned block passed as a handle is not one aFile made, so calls refuse it with
  // aErrParam instead of using it, and Close still nulls the pointer.
  alignas(16) unsigned char junk[64] = {};
  auto forged = reinterpret_cast<aFileHandle>(junk);
  uint8_t b;
  EXPECT_EQ(aFile_Read(forged, &b, 1, nullptr), aErrParam);
  EXPECT_EQ(aFile_Close(&forged), aErrParam);
  EXPECT_EQ(forged, nullptr);
  EXPECT_EQ(aFile_Close(nullptr), aErrParam);
}

TEST(aFile, ReadLine) {
  TempDir tmp;
  // The first line is ten bytes with its newline, one more than a 10-byte buffer holds next to its
  // terminator.
  WriteFile(tmp / "lines", "abcdefghi\nabcdefgh\n\nlast");
  aFileHandle f = aFile_Open((tmp / "lines").c_str(), aFileModeRead);
  char line[10];
  uint64_t length = 0;
  // An over-long line fills the buffer with nine characters, terminates it and answers
  // aErrOverrun; the rest of that line comes on the next call.
  EXPECT_EQ(aFile_ReadLine(f, line, sizeof line, &length), aErrOverrun);
  EXPECT_EQ(length, 9u);
  EXPECT_STREQ(line, "abcdefghi");
  EXPECT_EQ(aFile_ReadLine(f, line, sizeof line, &length), aErrNone);  // the rest: "\n"
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(aFile_ReadLine(f, line, sizeof line, &length), aErrNone);
  EXPECT_EQ(length, 9u);
  EXPECT_STREQ(line, "abcdefgh\n");
  // The empty line comes back as its newline alone, length 1.
  EXPECT_EQ(aFile_ReadLine(f, line, sizeof line, &length), aErrNone);
  EXPECT_EQ(length, 1u);
  // A last line without a newline is returned as it is; only the next call reports aErrEOF, with
  // an empty string and length 0.
  EXPECT_EQ(aFile_ReadLine(f, line, sizeof line, &length), aErrNone);
  EXPECT_STREQ(line, "last");
  EXPECT_EQ(aFile_ReadLine(f, line, sizeof line, &length), aErrEOF);
  EXPECT_EQ(length, 0u);
  EXPECT_STREQ(line, "");
  aFile_Close(&f);

  aFileHandle w = aFile_Open((tmp / "w").c_str(), aFileModeWrite);
  // ReadLine checks the handle's mode just as Read does.
  EXPECT_EQ(aFile_ReadLine(w, line, sizeof line, &length), aErrMode);
  aFile_Close(&w);
}

TEST(aFile, FailedCloseIsReported) {
  // /dev/full accepts the open and fails when the buffered data is flushed.
  aFileHandle f = aFile_Open("/dev/full", aFileModeWrite);
  if (f == nullptr) GTEST_SKIP() << "/dev/full is not available";
  EXPECT_EQ(aFile_Write(f, reinterpret_cast<const uint8_t*>("data"), 4, nullptr), aErrNone);
  // The write is only buffered and succeeds; the flush at close fails, and close still frees the
  // handle and nulls the pointer.
  EXPECT_EQ(aFile_Close(&f), aErrIO);
  EXPECT_EQ(f, nullptr);
}

TEST(aMutex, NamesLockingAndErrors) {
  // Names may have up to 255 characters, and 256 is refused.
  EXPECT_EQ(aMutex_Create(std::string(256, 'm').c_str()), nullptr);
  aMutexHandle m = aMutex_Create(std::string(255, 'm').c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::strlen(aMutex_Identifier(m)), 255u);
  aMutex_Destroy(&m);

  // A null name is allowed and gives an empty identifier.
  m = aMutex_Create(nullptr);
  EXPECT_STREQ(aMutex_Identifier(m), "");
  EXPECT_EQ(aMutex_Lock(m), aErrNone);
  std::atomic<int> try_result{-1};
  std::pair<aMutexHandle, std::atomic<int>*> shared{m, &try_result};
  // TryLock from another thread while this one holds the lock must answer aErrBusy at once instead
  // of waiting.
  aThreadHandle t = aThread_Create(
      [](void* arg) -> void* {
        auto* pair = static_cast<std::pair<aMutexHandle, std::atomic<int>*>*>(arg);
        pair->second->store(aMutex_TryLock(pair->first));
        return nullptr;
      },
      &shared);
  ASSERT_NE(t, nullptr);
  // try_result is read only after aThread_Destroy returns 0, so Destroy must wait for the thread
  // to finish.
  EXPECT_EQ(aThread_Destroy(&t), 0);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(try_result.load(), aErrBusy);
  EXPECT_EQ(aMutex_Unlock(m), aErrNone);
  // Once the lock is released, TryLock succeeds on the same thread.
  EXPECT_EQ(aMutex_TryLock(m), aErrNone);
  EXPECT_EQ(aMutex_Unlock(m), aErrNone);
  EXPECT_EQ(aMutex_Destroy(&m), aErrNone);
  EXPECT_EQ(m, nullptr);
  // Destroy and each lock call refuse null with aErrParam, including after Destroy has nulled the
  // handle.
  EXPECT_EQ(aMutex_Destroy(&m), aErrParam);
  EXPECT_EQ(aMutex_Lock(nullptr), aErrParam);
  EXPECT_EQ(aMutex_TryLock(nullptr), aErrParam);
  EXPECT_EQ(aMutex_Unlock(nullptr), aErrParam);
}

TEST(aThread, RunsEntryWithArgumentAndJoins) {
  int value = 1;
  // The entry writes through its argument, so value being 42 after Destroy returns 0 shows the
  // entry ran to its end first.
  aThreadHandle t = aThread_Create([](void* arg) -> void* { *static_cast<int*>(arg) = 42; return nullptr; }, &value);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(aThread_Destroy(&t), 0);
  EXPECT_EQ(value, 42);
  // A null entry gives no thread.
  EXPECT_EQ(aThread_Create(nullptr, nullptr), nullptr);
}

TEST(aTime, TicksFollowTheClockAndSleepLastsAtLeastItsLength) {
  // aTime_GetMSTicks counts milliseconds since the Unix epoch, as the lower bound below requires.
  const uint64_t start = aTime_GetMSTicks();
  EXPECT_GT(start, 1600000000000u);  // after 2020
  // A zero-length sleep succeeds, and a 25 ms sleep advances the ticks by at least 25.
  EXPECT_EQ(aTime_MSSleep(0), aErrNone);
  EXPECT_EQ(aTime_MSSleep(25), aErrNone);
  EXPECT_GE(aTime_GetMSTicks() - start, 25u);
}
