/*
 * Drives an i.MX boot ROM in serial download mode through the transport handed to setLoader. Each
 * command is a report-numbered packet built by CommandPacket and sent by sendCommand once stale
 * input is drained; answers come back through the transport's readData and getDataFromBuffer.
 * writeLoader first makes sure the chip answers a status command, then sends a write-file command
 * and the image as data reports, and succeeds only on a final complete status. startLoader then
 * jumps to the written image, and getFingerprint joins two register reads into one 64-bit value.
 */
#include "recovery/SDPLoader.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "ui/Log.h"

namespace {

constexpr uint8_t kFormat32 = 0x20;

// Big-endian: 0x12345678 written at 3 fills bytes 3 to 6 with 12 34 56 78.
void put32(std::vector<uint8_t>& packet, size_t at, uint32_t value) {
  packet[at] = uint8_t(value >> 24);
  packet[at + 1] = uint8_t(value >> 16);
  packet[at + 2] = uint8_t(value >> 8);
  packet[at + 3] = uint8_t(value);
}

// hex holds at most two digits, a space and the terminator, so each byte fits.
void dump(const std::vector<uint8_t>& bytes) {
  if (!Log::IsActive(DEBUG_iMXSerial)) return;
  std::string text;
  char hex[4];
  for (const uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%X ", b);
    text += hex;
  }
  Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

}  // namespace

// Layout: report number, the command twice, address big-endian at 3, format at 7, count big-endian
// at 8, and zeros up to 17 bytes; the first byte is what the transport's wireLength may leave off
// the wire.
std::vector<uint8_t> SDPLoader::CommandPacket(uint8_t command, uint32_t address, uint8_t format, uint32_t count) {
  std::vector<uint8_t> packet(COMMAND_PACKET_SIZE, 0);
  packet[0] = REPORT_COMMAND;
  packet[1] = command;
  packet[2] = command;
  put32(packet, 3, address);
  packet[7] = format;
  put32(packet, 8, count);
  return packet;
}

bool SDPLoader::setLoader(std::unique_ptr<SDPLoader_Interface> transport) {
  if (!transport || loader) return false;
  loader = std::move(transport);
  return true;
}

int SDPLoader::init() {
  if (!loader) return SDP_NO_TRANSPORT;
  return loader->init() ? SDP_OK : SDP_INIT_FAILED;
}

// Whatever a previous exchange left behind must not pass for the answer to the next command.
void SDPLoader::discardStaleInput() {
  std::vector<uint8_t> stale;
  // A time-out of 0 takes only what has already arrived, so draining never waits.
  const int64_t n = loader->readData(stale, 0);
  if (n > 0) {
    Log::log(DEBUG_iMXSerial, "Discarded stale input: %zd\n", static_cast<ssize_t>(n));
    dump(stale);
  }
}

bool SDPLoader::sendCommand(const std::vector<uint8_t>& packet) {
  discardStaleInput();
  const int64_t written = loader->writeData(packet);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(written));
  dump(packet);
  // Compared with wireLength, not packet size, because a transport without reports sends one byte
  // fewer.
  return written == loader->wireLength(packet);
}

bool SDPLoader::isConnectionAlive() {
  const std::vector<uint8_t> packet = CommandPacket(CMD_ERROR_STATUS, 0, 0, 0);
  // Any well-formed reply within CONNECTION_ATTEMPTS tries counts as alive; the status value
  // itself is not looked at.
  for (int attempt = 0; attempt < CONNECTION_ATTEMPTS; ++attempt) {
    discardStaleInput();
    const int64_t written = loader->writeData(packet);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written < 0 ? 0 : written));
    dump(packet);
    if (written != loader->wireLength(packet)) continue;
    std::vector<uint8_t> reply;
    const int64_t read = loader->readData(reply, REPLY_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(read));
    dump(reply);
    uint32_t status = 0;
    if (loader->getDataFromBuffer(reply, 0, status)) return true;
  }
  Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
  return false;
}

int SDPLoader::writeLoader(const std::vector<uint8_t>& data, uint32_t address) {
  if (!loader) return SDP_NO_TRANSPORT;
  if (!isConnectionAlive()) return SDP_NO_ANSWER;
  // The count is the whole data size, so the chip expects exactly the bytes the loop below sends.
  const std::vector<uint8_t> command = CommandPacket(CMD_WRITE_FILE, address, kFormat32, uint32_t(data.size()));
  if (!sendCommand(command)) return SDP_WRITE_FAILED;

  size_t position = 0;
  int total = 0;
  int loop = 0;
  std::vector<uint8_t> packet;
  packet.reserve(MAX_DATA_PER_PACKET + 1);
  while (position < data.size()) {
    std::vector<uint8_t> early;
    // The chip says nothing until all data has arrived; anything already waiting between packets
    // means it gave up early.
    const int64_t read = loader->readData(early, 0);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(read));
    if (read > 0) {
      dump(early);
      Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      return SDP_ABORTED;
    }
    // For 2500 bytes the packets carry 1024, 1024 and 452 bytes.
    const size_t size = std::min(MAX_DATA_PER_PACKET, data.size() - position);
    // Each data packet starts with its report number; the reserve covers that byte plus a full
    // slice.
    packet.assign(1, REPORT_DATA);
    packet.insert(packet.end(), data.begin() + std::ptrdiff_t(position), data.begin() + std::ptrdiff_t(position + size));
    const int64_t written = loader->writeData(packet);
    // Only a whole packet moves the transfer on: a short write would leave a hole in the
    // chip's copy, and counting the report byte would skip data.
    if (written != loader->wireLength(packet)) {
      Log::log(DEBUG_iMXSerial, "Write Res: %zd of %zu bytes. Aborting\n", static_cast<ssize_t>(written),
               static_cast<size_t>(loader->wireLength(packet)));
      return SDP_WRITE_FAILED;
    }
    position += size;
    total += int(size);
    ++loop;
    Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
             static_cast<ssize_t>(written), total, loop, static_cast<long>(position), static_cast<ssize_t>(size));
  }

  Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
  std::vector<uint8_t> reply;
  // The reply to the whole transfer is the security word and then the status word, which must
  // equal STATUS_COMPLETE.
  loader->readData(reply, REPLY_TIMEOUT_MS);
  Log::log(DEBUG_iMXSerial, "Data Read: \n");
  dump(reply);
  uint32_t status = 0;
  if (loader->getDataFromBuffer(reply, 0, status) && status == STATUS_COMPLETE) {
    Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
    return SDP_OK;
  }
  Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
  return SDP_NOT_COMPLETE;
}

void SDPLoader::startLoader(uint32_t address) {
  if (!loader) return;
  // The jump's reply is only read and logged: startLoader reports nothing to its caller.
  sendCommand(CommandPacket(CMD_JUMP_ADDRESS, address, 0, 0));
  std::vector<uint8_t> reply;
  loader->readData(reply, REPLY_TIMEOUT_MS);
  dump(reply);
}

int SDPLoader::readRegister(uint32_t address, uint32_t& value) {
  if (!sendCommand(CommandPacket(CMD_READ_REGISTER, address, kFormat32, 4)))
    return SDP_WRITE_FAILED;
  std::vector<uint8_t> reply;
  const int64_t read = loader->readData(reply, REPLY_TIMEOUT_MS);
  Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(read));
  dump(reply);
  // No answer at all is told apart from an answer that fails to parse.
  if (reply.empty()) return SDP_NO_ANSWER;
  // Cleared first because getDataFromBuffer ORs the word into value.
  value = 0;
  return loader->getDataFromBuffer(reply, 0, value) ? SDP_OK : SDP_MALFORMED;
}

int SDPLoader::getFingerprint(uint64_t& value) {
  if (!loader) return SDP_NO_TRANSPORT;
  uint32_t low = 0, high = 0;
  // The high register is read only after the low one succeeded; on any failure value is left as it
  // was.
  int result = readRegister(FINGERPRINT_LOW_REGISTER, low);
  if (result == SDP_OK) result = readRegister(FINGERPRINT_HIGH_REGISTER, high);
  if (result != SDP_OK) return result;
  value |= uint64_t{low} | (uint64_t{high} << 32);
  return SDP_OK;
}
