/*
 * Reads a packed BIRD file in bounded pieces and inflates its image with zlib, either into a
 * caller's buffer or through a small window handed to a sink. PackedFile opens the file through an
 * Opener, checks its size and reads the 6-byte header when it is built. Its Pieces() source then
 * feeds the rest to Unpack, and ReadWhole drains whatever the unpacking left unread. The source
 * captures the PackedFile, so it must not outlive it. BlockWalk::Take accepts unpacked bytes in
 * pieces of any size and gathers each 5-byte block header across piece boundaries.
 */
#include "updater/BirdUnpack.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ui/Log.h"
#include "updater/BirdFile.h"

namespace bird {

namespace {

// Each file read asks for at most this many bytes, so inflate never gets more input than this at
// once.
constexpr size_t kReadPiece = 64 * 1024;
// In sink mode, take sees at most this many bytes per call.
constexpr size_t kWindow = 64 * 1024;

// uncompress()'s own loop, with its input in pieces and its output either in one room or
// through a window: the same answers for the same bytes. Z_BUF_ERROR only when the image
// outgrows the capacity; a stream cut short is Z_DATA_ERROR.
int unpack(const Source& next, uint8_t* room, uint32_t capacity, const Sink* take, uint32_t* produced) {
  *produced = 0;
  uint8_t scratch[1];
  std::unique_ptr<uint8_t[]> window;
  // The output room not yet given to inflate; it counts down from capacity in window mode too, so
  // capacity bounds the image either way.
  uLong left = capacity;
  uint8_t* out = room;
  uLong room_size = capacity;
  if (capacity == 0) {
    // As uncompress() does: one byte of scratch tells an empty image from one that does not fit.
    left = 1;
    out = scratch;
    room_size = 1;
  } else if (take != nullptr) {
    window = std::make_unique_for_overwrite<uint8_t[]>(kWindow);
    out = window.get();
    room_size = kWindow;
  }
  z_stream stream{};
  int err = inflateInit(&stream);
  if (err != Z_OK) return err;
  // Passes on what inflate wrote since the window's start; nothing goes out in buffer or scratch
  // mode, or when nothing is new.
  const auto hand_on = [&] {
    if (take != nullptr && out != scratch && stream.next_out != out) (*take)(out, stream.next_out - out);
  };
  stream.next_out = out;
  // Zero so that the first pass through the loop sets up the output room.
  stream.avail_out = 0;
  do {
    // With capacity 150 KiB and a 64 KiB window, avail_out is set to 64, 64 and 22 KiB; once left
    // is 0 it stays 0, and inflate answers Z_BUF_ERROR if the image wants more.
    if (stream.avail_out == 0) {
      if (take != nullptr) {
        hand_on();
        stream.next_out = out;
      }
      stream.avail_out = static_cast<uInt>(std::min(left, room_size));
      left -= stream.avail_out;
    }
    // A Source answering 0 leaves avail_in at 0, so inflate can make no progress and returns
    // Z_BUF_ERROR, which ends the loop.
    if (stream.avail_in == 0) {
      const uint8_t* at = nullptr;
      stream.avail_in = static_cast<uInt>(next(&at));
      stream.next_in = const_cast<Bytef*>(at);
    }
    err = inflate(&stream, Z_NO_FLUSH);
  } while (err == Z_OK);
  // Flushes the last, partly filled window.
  hand_on();
  // In scratch mode produced stays 0; a byte of output together with a buffer error sets left to
  // 1, which the mapping below turns into Z_DATA_ERROR.
  if (out != scratch)
    *produced = static_cast<uint32_t>(stream.total_out);
  else if (stream.total_out != 0 && err == Z_BUF_ERROR)
    left = 1;
  inflateEnd(&stream);
  // Z_BUF_ERROR with output room still unused means the input ran out, giving Z_DATA_ERROR; with
  // none left it stays Z_BUF_ERROR, for example a 150-byte image and a capacity of 100.
  return err == Z_STREAM_END                             ? Z_OK
         : err == Z_NEED_DICT                            ? Z_DATA_ERROR
         : err == Z_BUF_ERROR && left + stream.avail_out ? Z_DATA_ERROR
                                                         : err;
}

}  // namespace

// A null path, or one stat cannot look at, returns true so that the later open reports the
// problem.
bool RegularFile(const char* file) {
  struct stat st;
  if (file == nullptr || stat(file, &st) != 0) return true;
  if (S_ISREG(st.st_mode)) return true;
  Log::log(DEBUG_BirdFile, "BIRDFILE: Error - '%s' is not a regular file\n", file);
  return false;
}

int Unpack(const Source& next, uint8_t* room, uint32_t capacity, uint32_t* produced) {
  return unpack(next, room, capacity, nullptr, produced);
}

int Unpack(const Source& next, uint32_t capacity, const Sink& take, uint32_t* produced) {
  return unpack(next, nullptr, capacity, &take, produced);
}

Opener PathOpener(const std::string& path) {
  return [path](std::string* why) -> aFileHandle {
    const char* file = path.c_str();
    if (!aFile_Exists(file)) {
      Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", file);
      *why = "the file does not exist";
      return nullptr;
    }
    if (!RegularFile(file)) {
      *why = "it is not a regular file";
      return nullptr;
    }
    // On failure, the reason is built from errno before the log call runs.
    aFileHandle handle = aFile_Open(file, aFileModeRead);
    if (handle == nullptr) {
      *why = std::string("it cannot be opened (") + std::strerror(errno) + ")";
      Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", file);
    }
    return handle;
  };
}

// When any step fails, handle_ stays null, so IsOpen is false, and each error path closes the
// handle it opened.
PackedFile::PackedFile(const std::string& path, const Opener& open,
                       const std::function<void(const std::string&)>& problem)
    : path_(path), problem_(problem) {
  const char* file = path_.c_str();
  std::string why;
  aFileHandle handle = open(&why);
  if (handle == nullptr) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - not reading [%s]: %s\n", file, why.c_str());
    problem_(why);
    return;
  }
  const aErr err = aFile_GetSize(handle, &size_);
  if (err != aErrNone) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", static_cast<int>(err), file);
    problem_("its size cannot be read");
    aFile_Close(&handle);
    return;
  }
  if (size_ < kHeaderSize) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s is %llu bytes, too short for a bird file\n", file,
             static_cast<unsigned long long>(size_));
    problem_("it has " + std::to_string(size_) + " bytes, too few for the 6-byte header");
    aFile_Close(&handle);
    return;
  }
  handle_ = handle;
  // got_ counts the header's bytes too; a short header read sets cut_, after which next() answers
  // 0.
  aFile_Read(handle_, header_, kHeaderSize, &got_);
  cut_ = got_ < kHeaderSize;
  piece_ = std::make_unique_for_overwrite<uint8_t[]>(kReadPiece);
}

PackedFile::~PackedFile() {
  if (handle_ != nullptr) aFile_Close(&handle_);
}

Source PackedFile::Pieces() {
  return [this](const uint8_t** at) { return next(at); };
}

// The request is bounded by what the file has left: for a size of 100006, reads of 65536 and 34464
// bytes follow the header, then 0. A closed file or an earlier short read also gives 0.
size_t PackedFile::next(const uint8_t** at) {
  const uint64_t want = std::min<uint64_t>(kReadPiece, size_ - got_);
  if (handle_ == nullptr || cut_ || want == 0) return 0;
  uint64_t count = 0;
  aFile_Read(handle_, piece_.get(), want, &count);
  got_ += count;
  cut_ = count < want;
  *at = piece_.get();
  return static_cast<size_t>(count);
}

// Returns true only when got_ reaches the size found at open; it is logged as aErrEOF only when
// nothing at all was read.
bool PackedFile::ReadWhole() {
  for (const uint8_t* ignored = nullptr; next(&ignored) > 0;) {
  }
  const char* file = path_.c_str();
  const aErr err = got_ == 0 ? aErrEOF : aErrNone;
  if (err != aErrNone) Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", static_cast<int>(err), file);
  if (got_ < size_)
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", file,
             static_cast<size_t>(got_), static_cast<size_t>(size_));
  if (err == aErrNone && got_ == size_) return true;
  problem_("it could not be read whole (" + std::to_string(got_) + " of " + std::to_string(size_) + " bytes)");
  return false;
}

// seen_ counts image bytes so far, and bytes before next_ are skipped. The index maps seen_ into
// this piece: with seen_ 0 and a 10-byte piece, skipping to 4 reads bytes[4] to bytes[8] as a
// header ending at seen_ 9, so next_ becomes 9 plus the block length.
void BlockWalk::Take(const uint8_t* bytes, size_t length) {
  const uint64_t end = seen_ + length;
  while (seen_ < end) {
    if (seen_ < next_) {
      seen_ = std::min(end, next_);
      continue;
    }
    header_[have_++] = bytes[length - (end - seen_)];
    ++seen_;
    if (have_ < sizeof header_) continue;
    have_ = 0;
    walked_ = true;
    const uint8_t type = header_[0] & BirdFile::BIRD_FILE_TYPE_MASK;
    const uint32_t block = GetInt(header_ + 1);
    if ((type == BLOCK_LOADER || type == BLOCK_FIRMWARE) && block < 4) unusable_ = true;
    next_ = seen_ + block;
  }
}

}  // namespace bird
