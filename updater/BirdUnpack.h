#pragma once
// The reading half of a BIRD file's load: the file read in pieces and its packed image unpacked
// as it comes, so that the file itself is never held whole. Unpacking answers exactly what zlib's
// uncompress() answers for the same bytes and the same room (8 times the packed image).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tessaloom/unix/aFile.h"

namespace bird {

// The next piece of packed input: its length, with *at pointing at it; 0 when there is no more.
using Source = std::function<size_t(const uint8_t** at)>;
// Unpacked bytes as a window fills, in order.
using Sink = std::function<void(const uint8_t* bytes, size_t length)>;

// Unpacks into room[0, capacity), all of it kept; *produced is the image's length.
int Unpack(const Source& next, uint8_t* room, uint32_t capacity, uint32_t* produced);
// Unpacks within the same capacity but through a small window handed to take as it fills, so the
// image is never held; *produced is the image's length all the same.
int Unpack(const Source& next, uint32_t capacity, const Sink& take, uint32_t* produced);

// False (and logged) for what is no plain file: opening a FIFO or a device for reading can block
// for ever. A path that cannot be looked at passes; its open tells what is wrong.
bool RegularFile(const char* path);

// Opens a BIRD file for reading: null, with the reason in words, when it cannot be.
using Opener = std::function<aFileHandle(std::string* why)>;
// The file at path as given (the operator's own file: links in it are followed); a path that
// names nothing, or no regular file, is not opened.
Opener PathOpener(const std::string& path);

// A BIRD file opened for one read from start to end. Each failure to open is logged and told in
// words through problem, as a load tells it.
class PackedFile {
 public:
  static constexpr size_t kHeaderSize = 6;

  // path is what messages name; open opens it.
  PackedFile(const std::string& path, const Opener& open, const std::function<void(const std::string&)>& problem);
  ~PackedFile();
  PackedFile(const PackedFile&) = delete;
  PackedFile& operator=(const PackedFile&) = delete;

  bool IsOpen() const { return handle_ != nullptr; }
  uint64_t Size() const { return size_; }
  uint64_t PackedSize() const { return size_ - kHeaderSize; }
  const uint8_t* Header() const { return header_; }
  // The packed image, piece by piece.
  Source Pieces();
  // Reads whatever the unpacking left unread; true when every byte of the file could be read,
  // else logged and told through problem.
  bool ReadWhole();

 private:
  size_t next(const uint8_t** at);

  std::string path_;
  std::function<void(const std::string&)> problem_;
  aFileHandle handle_ = nullptr;
  uint64_t size_ = 0;
  uint64_t got_ = 0;
  bool cut_ = false;
  uint8_t header_[kHeaderSize] = {};
  std::unique_ptr<uint8_t[]> piece_;
};

// Follows the block headers of an image as it streams by, with the rule a load applies: an image
// is unusable when a loader or firmware block is too short for its load address, or the last
// block runs past the image's end.
class BlockWalk {
 public:
  void Take(const uint8_t* bytes, size_t length);
  bool Usable() const { return !unusable_ && (!walked_ || next_ <= seen_); }

 private:
  uint64_t seen_ = 0;
  uint64_t next_ = 4;  // where the next block header begins, after the block count
  uint8_t header_[5] = {};
  size_t have_ = 0;
  bool walked_ = false;  // a whole block header went by
  bool unusable_ = false;
};

}  // namespace bird
