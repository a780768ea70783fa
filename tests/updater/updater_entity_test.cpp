// The upgrade entity's host side against a simulated module on loopback: what the module sees,
// what it writes, and how faulty answers end a step.
#include "updater/UpdaterEntity.h"

#include <chrono>
#include <thread>

#include "support/CaptureDisplay.h"
#include "tessaloom/api/ModuleFixture.h"
#include "tessaloom/common/aLinkRecord.h"

namespace objecttest {
namespace {

using modulesim::ModuleCore;
using modulesim::UpgradeEntity;

// A block as the flow hands it over: the 4-byte big-endian load address, then the data.
Bytes block(uint32_t address, size_t length, uint8_t seed) {
  Bytes b{uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
  for (size_t i = 0; i < length; ++i) b.push_back(uint8_t(seed + i * 7));
  return b;
}

class Upgrade : public ConnectedModule {
 protected:
  void SetUp() override {
    ConnectedModule::SetUp();
    entity.init(module.get(), 0, true, true);
  }
  template <class F>
  auto sim_upgrade(F f) {
    return sim->With([&](ModuleCore& core) { return f(core.Upgrade()); });
  }
  // Loader phase done: the module runs its loader and takes firmware.
  void startLoader() {
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    const Bytes loader = block(0x10000000, 40, 1);
    uint16_t size = 0;
    ASSERT_EQ(entity.TransferPrepare(loader.data(), uint32_t(loader.size()), 0, size), aErrNone);
    ASSERT_EQ(entity.LoaderTransfer(loader.data(), uint32_t(loader.size())), aErrNone);
    ASSERT_EQ(entity.LoaderStart(), aErrNone);
  }
  UpdaterEntity entity;
  CaptureDisplay display;
};

TEST_F(Upgrade, DataGoesInChunksOf26AndPiecesOfTheBlockSizeEachWritten) {
  startLoader();
  const Bytes firmware = block(0x00001000, 600, 9);
  uint16_t size = 0;
  ASSERT_EQ(entity.TransferPrepare(firmware.data(), uint32_t(firmware.size()), 0, size), aErrNone);
  EXPECT_EQ(size, 256);
  ASSERT_EQ(entity.FirmwareTransfer(firmware.data(), uint32_t(firmware.size()), size, display), aErrNone);
  const auto written = sim_upgrade([](UpgradeEntity& u) { return u.Written(); });
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].bytes.size(), 256u);
  EXPECT_EQ(written[1].bytes.size(), 256u);
  EXPECT_EQ(written[2].bytes.size(), 88u);
  EXPECT_EQ(sim_upgrade([](UpgradeEntity& u) { return u.Flash(0x1000, 600); }), Bytes(firmware.begin() + 4, firmware.end()));
  EXPECT_EQ(sim_upgrade([](UpgradeEntity& u) { return u.Sums(); }), 1u + 3u);  // the loader's, then one a piece
  // The last piece: 88 bytes as 26, 26, 26 and 10.
  const auto chunks = sim_upgrade([](UpgradeEntity& u) { return u.DataChunks(); });
  ASSERT_GE(chunks.size(), 4u);
  EXPECT_EQ(std::vector<size_t>(chunks.end() - 4, chunks.end()), (std::vector<size_t>{26, 26, 26, 10}));
}

TEST_F(Upgrade, ChunksAckedShortAreSentAgainAndBadSumsFailTheBlock) {
  startLoader();
  const Bytes piece = block(0x00002000, 60, 3);
  uint16_t size = 0;
  ASSERT_EQ(entity.TransferPrepare(piece.data(), uint32_t(piece.size()), 0, size), aErrNone);
  sim_upgrade([](UpgradeEntity& u) { u.MiscountData(1); });
  uint32_t blocks = 0;
  ASSERT_EQ(entity._block_transfer(piece.data() + 4, 56, blocks), aErrNone);
  const auto chunks = sim_upgrade([](UpgradeEntity& u) { return u.DataChunks(); });
  EXPECT_EQ(std::vector<size_t>(chunks.end() - 4, chunks.end()), (std::vector<size_t>{26, 26, 26, 4}));
  EXPECT_EQ(entity.FirmwareWrite(56), aErrNone);

  ASSERT_EQ(entity.TransferPrepare(piece.data(), uint32_t(piece.size()), 0, size), aErrNone);
  sim_upgrade([](UpgradeEntity& u) { u.InflateSum(1); });
  EXPECT_EQ(entity._block_transfer(piece.data() + 4, 56, blocks), aErrInvalidOption);

  // The right sum with a status that is not 0 fails the block all the same: the module says
  // the piece is not good, whatever its sum.
  ASSERT_EQ(entity.TransferPrepare(piece.data(), uint32_t(piece.size()), 0, size), aErrNone);
  const size_t sumsBefore = sim_upgrade([](UpgradeEntity& u) { return u.Sums(); });
  sim_upgrade([&](UpgradeEntity& u) {
    u.AddFault(modulesim::UpgradeFault{modulesim::upgrade::kSum, sumsBefore + 1, modulesim::FaultAction::Status});
  });
  EXPECT_EQ(entity._block_transfer(piece.data() + 4, 56, blocks), aErrInvalidOption);
  EXPECT_EQ(sim_upgrade([](UpgradeEntity& u) { return u.Sums(); }), sumsBefore + 1);

  // Without validation no SUM goes out.
  UpdaterEntity quiet;
  quiet.init(module.get(), 0, false, true);
  const size_t sums = sim_upgrade([](UpgradeEntity& u) { return u.Sums(); });
  ASSERT_EQ(quiet._block_transfer(piece.data() + 4, 56, blocks), aErrNone);
  EXPECT_EQ(sim_upgrade([](UpgradeEntity& u) { return u.Sums(); }), sums);

  // A module that never takes a chunk whole cannot hold the transfer.
  sim_upgrade([](UpgradeEntity& u) { u.MiscountData(1000); });
  EXPECT_EQ(entity._block_transfer(piece.data() + 4, 56, blocks), aErrPacket);
}

TEST_F(Upgrade, FaultyAnswersEndTheirStep) {
  sim_upgrade([](UpgradeEntity& u) { u.SetShortInitReply(true); });
  EXPECT_EQ(entity.LoaderInit(), aErrPacket);
  sim_upgrade([](UpgradeEntity& u) { u.SetShortInitReply(false); });
  startLoader();

  const Bytes piece = block(0x00003000, 30, 5);
  uint16_t size = 7;
  sim_upgrade([](UpgradeEntity& u) { u.FailPrepare(1); });
  EXPECT_EQ(entity.TransferPrepare(piece.data(), uint32_t(piece.size()), 0, size), aErrInvalidOption);
  EXPECT_EQ(size, 7);
  // A block size of 0 could never move a byte.
  sim_upgrade([](UpgradeEntity& u) {
    auto o = u.Options();
    o.blockSize = 0;
    u.SetOptions(o);
  });
  EXPECT_EQ(entity.TransferPrepare(piece.data(), uint32_t(piece.size()), 0, size), aErrInvalidOption);
  sim_upgrade([](UpgradeEntity& u) {
    auto o = u.Options();
    o.blockSize = 256;
    u.SetOptions(o);
  });

  // A stale "status 0" waiting in the queue does not answer a WRITE that fails.
  ASSERT_EQ(entity.TransferPrepare(piece.data(), uint32_t(piece.size()), 0, size), aErrNone);
  uint32_t blocks = 0;
  ASSERT_EQ(entity._block_transfer(piece.data() + 4, 30, blocks), aErrNone);
  inject({0x5F, 0x07, 0x00, 0, 0, 0, 0});
  ASSERT_TRUE(Eventually([&] { return aPacketFifo_GetLength(aLink_GetRecord(link().getLinkId())->inFifo) > 0; }));
  sim_upgrade([](UpgradeEntity& u) { u.FailWrite(1); });
  EXPECT_EQ(entity.FirmwareWrite(30), aErrInvalidOption);
}

TEST_F(Upgrade, UEIDataAndPooledWritesWhenTheModuleOffersThem) {
  ASSERT_EQ(entity.CheckUEIDataSupport(), aErrNone);
  EXPECT_TRUE(entity.UsesUEIData());
  ASSERT_EQ(entity.CheckPooledPacketsSupport(), aErrNone);
  EXPECT_TRUE(aLink_GetRecord(link().getLinkId())->pooled.load());
  startLoader();
  const Bytes firmware = block(0x00004000, 1000, 11);
  uint16_t size = 0;
  ASSERT_EQ(entity.TransferPrepare(firmware.data(), uint32_t(firmware.size()), 0, size), aErrNone);
  ASSERT_EQ(entity.FirmwareTransfer(firmware.data(), uint32_t(firmware.size()), size, display), aErrNone);
  EXPECT_EQ(sim_upgrade([](UpgradeEntity& u) { return u.Flash(0x4000, 1000); }), Bytes(firmware.begin() + 4, firmware.end()));
  const auto seen = sim_upgrade([](UpgradeEntity& u) { return u.SubCommands(); });
  EXPECT_NE(std::find(seen.begin(), seen.end(), uint8_t{10}), seen.end());
}

// A piece sent as one UEI bytes value of far more packets than the send queue holds, while the
// module is slow to read, still arrives whole: the sender waits for room instead of letting the
// queue drop what it cannot hold.
TEST_F(Upgrade, AUeiBytesValueLongerThanTheSendQueueArrivesWhole) {
  sim_upgrade([](UpgradeEntity& u) {
    auto o = u.Options();
    o.ueiDataCapacity = 0x10000;
    u.SetOptions(o);
  });
  startLoader();
  ASSERT_EQ(entity.CheckUEIDataSupport(), aErrNone);
  const Bytes firmware = block(0x00000000, 60000, 5);  // 2500 packets; the queue holds 1000
  uint16_t size = 0;
  ASSERT_EQ(entity.TransferPrepare(firmware.data(), uint32_t(firmware.size()), 0, size), aErrNone);
  sim->StopReading(true);
  std::thread slowReader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sim->StopReading(false);
  });
  uint32_t blocks = 0;
  const aErr sent = entity._block_transfer(firmware.data() + 4, 60000, blocks);
  slowReader.join();
  EXPECT_EQ(sent, aErrNone);  // the module's sum matches: nothing was lost
  EXPECT_EQ(sim_upgrade([](UpgradeEntity& u) { return u.Piece(); }), Bytes(firmware.begin() + 4, firmware.end()));
}

TEST(UpgradeFeatures, PooledWritesOnlyWhenTheTopBitSays) {
  for (const uint32_t features : {0x7FFFFFFFu, 0x80000000u}) {
    modulesim::ModuleIdentity identity;
    identity.serial = 0x77000000 | (features >> 28);
    identity.protocolFeatures = features;
    modulesim::TcpModule sim(identity);
    Module m(2, true, 0);
    ASSERT_EQ(m.setConfig(directOnly()), aErrNone);
    ASSERT_EQ(m.connectFromSpec(tcpSpecifier(identity.serial, sim.Port())), aErrNone);
    UpdaterEntity entity;
    entity.init(&m, 0, true, true);
    ASSERT_EQ(entity.CheckPooledPacketsSupport(), aErrNone);
    EXPECT_EQ(aLink_GetRecord(m.getLink()->getLinkId())->pooled.load(), features == 0x80000000u) << features;
  }
}

TEST_F(Upgrade, RebootGoesOutAndWaitsOnceWhenToldNotToWait) {
  startLoader();
  ASSERT_EQ(entity.LoaderReboot(display), aErrNone);
  EXPECT_TRUE(Eventually([&] { return sim_upgrade([](UpgradeEntity& u) { return u.Reboots(); }) == 1u; }));
}

}  // namespace
}  // namespace objecttest
