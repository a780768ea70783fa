#include "sim/FactoryData.h"

#include <algorithm>
#include <stdexcept>

#include "tessaloom/common/aError.h"

namespace modulesim {
namespace {

constexpr uint8_t kIndexMask = 0x0F;
constexpr uint8_t kWrite = 0x10;
constexpr uint8_t kClose = 0x20;
constexpr uint8_t kFirst = 0x40;
constexpr uint8_t kError = 0x80;

Payload error(uint8_t byte1, uint8_t code) { return {kFactoryDataCommand, uint8_t(byte1 | kError), code}; }

}  // namespace

const std::vector<uint8_t>& FactoryData::Data(uint8_t index) const { return data_.at(index); }

void FactoryData::SetData(uint8_t index, std::vector<uint8_t> bytes) {
  if (bytes.size() > kCapacity) throw std::out_of_range("factory data beyond its capacity");
  data_.at(index) = std::move(bytes);
}

std::optional<Payload> FactoryData::Handle(const uint8_t* p, size_t length) {
  if (length < 2 || p[0] != kFactoryDataCommand || (p[1] & kError) != 0) return std::nullopt;
  const uint8_t byte1 = p[1];
  if ((byte1 & kClose) != 0) {
    if (byte1 != kClose || length != 4) return std::nullopt;
    return close(p);
  }
  const uint8_t index = byte1 & kIndexMask;
  const bool writing = (byte1 & kWrite) != 0;
  const bool first = (byte1 & kFirst) != 0;
  if (first) transfer_ = Transfer{index, writing, 0, {}};
  // A piece that continues no transfer of its kind for this index.
  if (!transfer_ || transfer_->index != index || transfer_->writing != writing) return error(byte1, aErrPacket);
  Transfer& t = *transfer_;
  if (writing) {
    if (length - 2 > kChunk || t.bytes.size() + (length - 2) > kCapacity) {
      transfer_.reset();
      return error(byte1, aErrOverrun);
    }
    t.bytes.insert(t.bytes.end(), p + 2, p + length);
    return Payload{kFactoryDataCommand, byte1};
  }
  if (length != 2) return std::nullopt;
  const std::vector<uint8_t>& record = data_[index];
  const size_t at = std::min(t.position, record.size());
  const size_t n = std::min(kChunk, record.size() - at);
  Payload reply{kFactoryDataCommand, byte1};
  reply.insert(reply.end(), record.begin() + long(at), record.begin() + long(at + n));
  t.position = at + n;
  return reply;
}

Payload FactoryData::close(const uint8_t* p) {
  const size_t total = size_t(p[2]) << 8 | p[3];
  if (!transfer_) return error(kClose, aErrNotReady);
  const Transfer t = std::move(*transfer_);
  transfer_.reset();
  const size_t moved = t.writing ? t.bytes.size() : t.position;
  if (total != moved) return error(kClose, aErrSize);
  if (t.writing) data_[t.index] = t.bytes;
  return Payload{kFactoryDataCommand, kClose};
}

}  // namespace modulesim
