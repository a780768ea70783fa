// The simulated module's upgrade entity: each sub-command's layout, its faults, and a whole
// upgrade into a new build.
#include <gtest/gtest.h>

#include "UpgradeExchange.h"

using namespace upgradetest;

// Each case gets a fresh fixture, so phase, gathered bytes and counters never carry over from an
// earlier case. Every reply starts with 0x5F and the sub-command byte. PREPARE replies start 0x5F,
// 0x07, then a status byte (0 accepted, 1 refused) and two more bytes.
TEST(ModuleUpgrade, AnswersEachSubCommandWithItsLayout) {
  struct Case {
    const char* what;
    // When true the loader is started first, so PREPARE is judged against flash rather than the
    // loader's memory. A WRITE is also accepted only then.
    bool inLoader;
    Bytes request;
    Bytes reply;
  };
  // The loader's memory ends at kLoadBase + 0x1000: PREPARE at kLoadBase + 0x0FFF is accepted, and
  // one byte further is refused. Firmware PREPARE accepts kFlash but not kFlash - 1, nor the
  // loader's memory. For "DATA of 26 bytes", 0x5F, 0x01 is padded with 0x11 to 28 bytes, so the
  // payload is 26 and the count echoed in the reply is 26.
  const Case cases[] = {
      {"INIT gives the load base", false, {0x5F, 0x00}, {0x5F, 0x00, 0x20, 0x01, 0x40, 0x00}},
      {"loader PREPARE inside the loader's memory", false, Prepare(kLoadBase + 0x0FFF, 0x20), {0x5F, 0x07, 0x00, 0x01, 0x40}},
      {"loader PREPARE past the loader's memory", false, Prepare(kLoadBase + 0x1000), {0x5F, 0x07, 0x01, 0x01, 0x40}},
      {"loader PREPARE into flash", false, Prepare(kFlash), {0x5F, 0x07, 0x01, 0x01, 0x40}},
      {"firmware PREPARE at the start of flash", true, Prepare(kFlash), {0x5F, 0x07, 0x00, 0x01, 0x40}},
      {"firmware PREPARE below flash", true, Prepare(kFlash - 1), {0x5F, 0x07, 0x01, 0x01, 0x40}},
      {"firmware PREPARE into the loader's memory", true, Prepare(kLoadBase), {0x5F, 0x07, 0x01, 0x01, 0x40}},
      {"DATA of one byte", false, {0x5F, 0x01, 0xAA}, {0x5F, 0x01, 0x01}},
      {"DATA of 26 bytes", true, [] { Bytes p{0x5F, 0x01}; p.resize(28, 0x11); return p; }(), {0x5F, 0x01, 26}},
      {"SUM of nothing", true, {0x5F, 0x04}, Sum(0)},
      {"WRITE while the application runs", false, Write(0), {0x5F, 0x07, 0x02}},
      {"WRITE of a piece not sent", true, Write(1), {0x5F, 0x07, 0x03}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    if (c.inLoader) f.StartLoader();
    EXPECT_EQ(One(f.core, c.request), c.reply);
  }
}

TEST(ModuleUpgrade, LeavesMalformedSubCommandsUnanswered) {
  // Each request has a length its sub-command byte does not take. Examples are INIT with a stray
  // byte, DATA with no payload, and a bare 0x07.
  const Bytes requests[] = {{0x5F, 0x00, 0x00}, {0x5F, 0x01}, {0x5F, 0x03, 0, 0, 0, 0}, {0x5F, 0x05, 0x01}, {0x5F, 0x07}};
  for (const Bytes& request : requests) {
    Fixture f;
    EXPECT_TRUE(Exchange(f.core, request).empty()) << testing::PrintToString(request);
    // The module still counts the request as received, so its silence is a refusal of the layout,
    // not a lost packet.
    EXPECT_EQ(f.core.Received().size(), 1u);
  }
}

TEST(ModuleUpgrade, SumsThePieceAndWritesItAtTheRunningAddress) {
  Fixture f;
  f.StartLoader();
  ASSERT_EQ(One(f.core, Prepare(kFlash + 0x100)), (Bytes{0x5F, 0x07, 0x00, 0x01, 0x40}));
  // 320 is the largest piece this fixture takes; 321 bytes are refused as over the block size in
  // the next test.
  Bytes first(320, 0xFF);  // 320 * 255 = 0x00013EC0: the sum needs three bytes
  SendData(f.core, first);
  EXPECT_EQ(One(f.core, {0x5F, 0x04}), Sum(0x00013EC0));
  // A count that does not match the gathered piece gets status 3, the same as writing a piece
  // never sent. The piece stays gathered, since the WRITE of 320 that follows succeeds.
  EXPECT_EQ(One(f.core, Write(319)), (Bytes{0x5F, 0x07, 0x03})) << "a count short of the piece";
  EXPECT_EQ(One(f.core, Write(320)), (Bytes{0x5F, 0x07, 0x00}));
  EXPECT_EQ(One(f.core, {0x5F, 0x04}), Sum(0)) << "written pieces are cleared";

  // No PREPARE comes before the second piece; the module goes on from where the first WRITE ended.
  const Bytes second = Pattern(88);
  SendData(f.core, second);
  EXPECT_EQ(One(f.core, {0x5F, 0x04}), Sum(ByteSum(second)));
  EXPECT_EQ(One(f.core, Write(88)), (Bytes{0x5F, 0x07, 0x00}));

  const auto& written = f.core.Upgrade().Written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].address, kFlash + 0x100);
  // The running address moved by the first piece's length: 0x100 + 320 = 0x240 past kFlash.
  EXPECT_EQ(written[1].address, kFlash + 0x100 + 320);
  EXPECT_EQ(written[1].bytes, second);
  Bytes image = first;
  image.insert(image.end(), second.begin(), second.end());
  EXPECT_EQ(f.core.Upgrade().Flash(kFlash + 0x100, image.size()), image);
  EXPECT_EQ(f.core.Upgrade().Flash(kFlash + 0xFF, 1), Bytes{0xFF});
  // Three SUMs were asked for. The three WRITEs include the refused one of 319, so refusals are
  // counted too.
  EXPECT_EQ(f.core.Upgrade().Sums(), 3u);
  EXPECT_EQ(f.core.Upgrade().Writes(), 3u);
}

TEST(ModuleUpgrade, RefusesWritesBeyondTheBlockSizeOrTheFlash) {
  struct Case {
    const char* what;
    uint32_t address;
    size_t size;
    uint8_t status;
  };
  // Flash ends at kFlash + 0x4000. Ten bytes starting ten below the end fit exactly, while eleven
  // run one byte over and get status 4, the same status as a piece over the block size.
  const Case cases[] = {
      {"one byte over the block size", kFlash, 321, 0x04},
      {"running past the end of flash", kFlash + 0x4000 - 10, 11, 0x04},
      {"ending at the end of flash", kFlash + 0x4000 - 10, 10, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.StartLoader();
    // PREPARE must accept the address, so any refusal seen below comes from WRITE alone.
    ASSERT_EQ(One(f.core, Prepare(c.address)).at(2), 0);
    SendData(f.core, Pattern(c.size));
    EXPECT_EQ(One(f.core, Write(c.size)), (Bytes{0x5F, 0x07, c.status}));
    // A refused WRITE leaves no record in Written.
    EXPECT_EQ(f.core.Upgrade().Written().size(), c.status == 0 ? 1u : 0u);
  }
}

// Before LOAD, DATA fills a loader segment rather than a flash piece. The segment keeps PREPARE's
// address and flags (0x40 here), and nothing lands in Written.
TEST(ModuleUpgrade, TakesLoaderSegmentsBeforeTheLoaderStarts) {
  Fixture f;
  const Bytes segment = Pattern(60);
  ASSERT_EQ(One(f.core, {0x5F, 0x00}).size(), 6u);
  ASSERT_EQ(One(f.core, Prepare(kLoadBase, 0x40)).at(2), 0);
  SendData(f.core, segment);
  EXPECT_EQ(One(f.core, {0x5F, 0x04}), Sum(ByteSum(segment)));
  ASSERT_EQ(One(f.core, {0x5F, 0x02}), (Bytes{0x5F, 0x02}));

  const auto& u = f.core.Upgrade();
  ASSERT_EQ(u.LoaderSegments().size(), 1u);
  EXPECT_EQ(u.LoaderSegments()[0].address, kLoadBase);
  EXPECT_EQ(u.LoaderSegments()[0].flags, 0x40);
  EXPECT_EQ(u.LoaderSegments()[0].bytes, segment);
  // SendData splits the 60 bytes into DATA requests of at most 26 bytes: 26 + 26 + 8.
  EXPECT_EQ(u.DataChunks(), (std::vector<size_t>{26, 26, 8}));
  // The log holds one byte per request, in order: INIT 0, PREPARE 3, DATA 1 three times, SUM 4,
  // LOAD 2.
  EXPECT_EQ(u.SubCommands(), (Bytes{0, 3, 1, 1, 1, 4, 2}));
  EXPECT_TRUE(u.Written().empty());
}

TEST(ModuleUpgrade, TakesAPieceAsOneUeiBytesTransfer) {
  Fixture f;
  f.StartLoader();
  ASSERT_EQ(One(f.core, Prepare(kFlash)).at(2), 0);
  const Bytes piece = Pattern(300, 9);  // 13 packets
  const auto packets = UeiDataPackets(piece);
  // Every packet but the last goes unanswered. ASSERT stops at the first packet that draws a reply
  // and names its index.
  for (size_t i = 0; i + 1 < packets.size(); ++i) ASSERT_TRUE(Exchange(f.core, packets[i]).empty()) << "packet " << i;
  EXPECT_EQ(One(f.core, packets.back()), (Bytes{0x5F, 0xCA, 0x00}));
  EXPECT_EQ(One(f.core, {0x5F, 0x04}), Sum(ByteSum(piece)));
  EXPECT_EQ(One(f.core, Write(300)), (Bytes{0x5F, 0x07, 0x00}));
  EXPECT_EQ(f.core.Upgrade().Flash(kFlash, 300), piece);
  // The whole UEI transfer counts as one chunk of 300 and one log entry (10), unlike DATA, which
  // logs a chunk per request.
  EXPECT_EQ(f.core.Upgrade().DataChunks(), std::vector<size_t>{300});
  EXPECT_EQ(f.core.Upgrade().SubCommands(), (Bytes{3, 10, 4, 5}));
}

TEST(ModuleUpgrade, OffersUeiDataOnlyWhenToldTo) {
  for (const bool offered : {true, false}) {
    SCOPED_TRACE(offered);
    UpgradeOptions o = Options();
    o.ueiData = offered;
    Fixture f(o);
    // hasUEI: class 95, option 10, index 0, set.
    const Bytes answer = One(f.core, {73, 1, 0x5F, 10, 0, 0x80});
    ASSERT_EQ(answer.size(), 6u);
    // The hasUEI answer's last byte is zero exactly when UEI data is offered.
    EXPECT_EQ(answer[5] == 0, offered);
    const Bytes reply = One(f.core, UeiDataPackets({1, 2, 3})[0]);
    if (offered) {
      EXPECT_EQ(reply, (Bytes{0x5F, 0xCA, 0x00}));
    } else {
      // When UEI data is not offered, the packet gets a different three-byte reply and nothing is
      // added to the piece.
      EXPECT_EQ(reply, (Bytes{0x5F, 0xCA, 0x80, 29}));
    }
    EXPECT_EQ(f.core.Upgrade().Piece().size(), offered ? 3u : 0u);
  }
}

TEST(ModuleUpgrade, InjectsEachFaultForAsManyRequestsAsAsked) {
  struct Case {
    const char* what;
    void (*arm)(UpgradeEntity&);
    Bytes request;  // sent twice after a PREPARE that the loader accepts (one ahead of it faulted)
    Bytes faulted;
    Bytes healthy;
  };
  // Each fault spoils one request only. DATA of 3 bytes is reported as 2, SUM of the empty piece
  // as 1, and WRITE and PREPARE get status 0x0F. The same request sent again gets its usual reply.
  const Case cases[] = {
      {"DATA miscounted", [](UpgradeEntity& u) { u.MiscountData(1); }, {0x5F, 0x01, 5, 6, 7}, {0x5F, 0x01, 2}, {0x5F, 0x01, 3}},
      {"SUM one too high", [](UpgradeEntity& u) { u.InflateSum(1); }, {0x5F, 0x04}, Sum(1), Sum(0)},
      {"WRITE failing", [](UpgradeEntity& u) { u.FailWrite(1); }, Write(0), {0x5F, 0x07, 0x0F}, {0x5F, 0x07, 0x00}},
      {"PREPARE failing", [](UpgradeEntity& u) { u.FailPrepare(1); }, Prepare(kFlash), {0x5F, 0x07, 0x0F, 0x01, 0x40}, {0x5F, 0x07, 0x00, 0x01, 0x40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.StartLoader();
    ASSERT_EQ(One(f.core, Prepare(kFlash)).at(2), 0);
    // Arming comes after the fixture's PREPARE, so that PREPARE is never the one spoiled.
    c.arm(f.core.Upgrade());
    EXPECT_EQ(One(f.core, c.request), c.faulted);
    EXPECT_EQ(One(f.core, c.request), c.healthy);
  }
}

// A fault armed for the n-th request of a sub-command spoils exactly that request: the ones
// before and after it are answered as usual.
TEST(ModuleUpgrade, SpoilsOnlyTheOrdinalRequestAFaultNames) {
  using modulesim::FaultAction;
  struct Case {
    const char* what;
    uint8_t sub;
    FaultAction action;
    Bytes request;
    Bytes healthy;
    Bytes faulted;  // empty: no reply at once
  };
  const Case cases[] = {
      {"WRITE dropped", 5, FaultAction::Drop, Write(0), {0x5F, 0x07, 0x00}, {}},
      {"SUM late", 4, FaultAction::Late, {0x5F, 0x04}, Sum(0), {}},
      {"SUM short", 4, FaultAction::Short, {0x5F, 0x04}, Sum(0), {0x5F, 0x07, 0x00, 0, 0, 0}},
      {"SUM failing", 4, FaultAction::Status, {0x5F, 0x04}, Sum(0), {0x5F, 0x07, 0x0F, 0, 0, 0, 0}},
      {"SUM one too high", 4, FaultAction::BadSum, {0x5F, 0x04}, Sum(0), Sum(1)},
      {"DATA short", 1, FaultAction::Short, {0x5F, 0x01, 0}, {0x5F, 0x01, 1}, {0x5F, 0x01}},
      {"PREPARE failing", 3, FaultAction::Status, Prepare(kFlash), {0x5F, 0x07, 0x00, 0x01, 0x40},
       {0x5F, 0x07, 0x0F, 0x01, 0x40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.StartLoader();
    // The first PREPARE is the fixture's own, so a PREPARE fault counts it.
    ASSERT_EQ(One(f.core, Prepare(kFlash)).at(2), 0);
    // The fault names the second request of the sub-command. 1500 is the time a Late reply is
    // released at, as the check on late output shows.
    f.core.Upgrade().AddFault({c.sub, 2, c.action, 1500});
    // For PREPARE, the one sent above is already the first, so the request below is the second and
    // is spoiled. Every other sub-command first sends one healthy request.
    if (c.sub != 3) {
      EXPECT_EQ(One(f.core, c.request), c.healthy);
    }
    const auto replies = Exchange(f.core, c.request);
    if (c.faulted.empty()) {
      EXPECT_TRUE(replies.empty());
    } else {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0], c.faulted);
    }
    const auto late = f.core.TakeLateOutput();
    if (c.action == FaultAction::Late) {
      ASSERT_EQ(late.size(), 1u);
      EXPECT_EQ(late[0].first, 1500);
      // A late reply goes out framed as the module address, then the payload length, then the
      // usual reply.
      Bytes wire{kAddress, uint8_t(c.healthy.size())};
      wire.insert(wire.end(), c.healthy.begin(), c.healthy.end());
      EXPECT_EQ(late[0].second, wire);
    } else {
      EXPECT_TRUE(late.empty());
    }
    // The fault is spent, so a third request is answered as usual.
    EXPECT_EQ(One(f.core, c.request), c.healthy);
  }
}

// A module that vanishes during a DATA request answers nothing, asks its transport to drop the
// link for the time the fault gives, and comes back still running its loader, without the
// piece it was gathering.
TEST(ModuleUpgrade, VanishesDuringTheDataRequestAFaultNames) {
  Fixture f;
  f.StartLoader();
  ASSERT_EQ(One(f.core, Prepare(kFlash)).at(2), 0);
  f.core.Upgrade().AddFault({1, 2, modulesim::FaultAction::Vanish, 300});
  // The first DATA request (two bytes) is answered. The fault takes the second, whose byte is
  // never gathered.
  EXPECT_EQ(One(f.core, {0x5F, 0x01, 1, 2}), (Bytes{0x5F, 0x01, 2}));
  EXPECT_TRUE(Exchange(f.core, {0x5F, 0x01, 3}).empty());
  const auto restart = f.core.TakeLinkRestart();
  ASSERT_TRUE(restart.has_value());
  EXPECT_EQ(restart->reason, UpgradeEntity::Event::Vanished);
  EXPECT_EQ(restart->awayMs, 300);
  EXPECT_EQ(restart->serial, kSerial);
  EXPECT_EQ(f.core.Upgrade().CurrentPhase(), UpgradeEntity::Phase::Loader);
  // The two bytes gathered before the vanishing are gone as well.
  EXPECT_TRUE(f.core.Upgrade().Piece().empty());
  EXPECT_EQ(One(f.core, Write(2)), (Bytes{0x5F, 0x07, 0x03}));  // nothing left to write
}

TEST(ModuleUpgrade, DropsAMiscountedChunkSoTheResendIsSummedOnce) {
  Fixture f;
  f.StartLoader();
  ASSERT_EQ(One(f.core, Prepare(kFlash)).at(2), 0);
  // The count of 2 covers two requests. Each gets a reply one short (25 for 26) and its chunk is
  // not kept.
  f.core.Upgrade().MiscountData(2);
  const Bytes chunk = Pattern(26);
  Bytes request{0x5F, 0x01};
  request.insert(request.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(One(f.core, request), (Bytes{0x5F, 0x01, 25}));
  EXPECT_EQ(One(f.core, request), (Bytes{0x5F, 0x01, 25}));
  EXPECT_EQ(One(f.core, request), (Bytes{0x5F, 0x01, 26}));
  // DataChunks lists all three arrivals, yet SUM equals one chunk's sum, so only the third,
  // correctly counted request was kept.
  EXPECT_EQ(One(f.core, {0x5F, 0x04}), Sum(ByteSum(chunk)));
  EXPECT_EQ(f.core.Upgrade().DataChunks(), (std::vector<size_t>{26, 26, 26}));
}

TEST(ModuleUpgrade, ShortInitReplyLosesTheLastByte) {
  Fixture f;
  f.core.Upgrade().SetShortInitReply(true);
  // The INIT reply loses its last byte: five bytes instead of six.
  EXPECT_EQ(One(f.core, {0x5F, 0x00}), (Bytes{0x5F, 0x00, 0x20, 0x01, 0x40}));
}

TEST(ModuleUpgrade, AnswersLoadAsItsKnobSays) {
  struct Case {
    LoadAnswer answer;
    bool before;  // replied at once
    bool after;   // replied after the link dropped and the host synchronised
  };
  const Case cases[] = {
      {LoadAnswer::Immediately, true, false}, {LoadAnswer::Never, false, false}, {LoadAnswer::AfterReturning, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.answer));
    UpgradeOptions o = Options();
    o.loadAnswer = c.answer;
    Fixture f(o);
    f.GiveLoader();
    EXPECT_EQ(Exchange(f.core, {0x5F, 0x02}).size(), c.before ? 1u : 0u);
    // A magic packet on the same link does not release a held reply.
    EXPECT_EQ(Exchange(f.core, {}, 0xAD), std::vector<Bytes>{Bytes{}});
    f.core.ResetLink();
    std::vector<Bytes> expected{Bytes{}};
    if (c.after) expected.push_back({0x5F, 0x02});
    EXPECT_EQ(Exchange(f.core, {}, 0xAD), expected);
    EXPECT_EQ(Exchange(f.core, {}, 0xAD), std::vector<Bytes>{Bytes{}}) << "the held reply goes out once";
    // The loader runs in every case, even when LOAD is never answered.
    EXPECT_EQ(f.core.Upgrade().CurrentPhase(), UpgradeEntity::Phase::Loader);
  }
}

TEST(ModuleUpgrade, AsksTheTransportToRestartTheLinkOnlyWhenToldTo) {
  struct Case {
    bool leaveOnLoad, leaveOnReboot, defaultSerial;
    bool restartAfterLoad, restartAfterReboot;
    uint32_t loaderSerial;
  };
  // The loader's serial is kSerial unless loaderUsesDefaultSerial is set; then it is the case's
  // default serial. No restart is asked for after LOAD unless leaveOnLoad is set, so in the last
  // case the default-serial setting has no visible effect. A restart after REBOOT always carries
  // kSerial.
  const Case cases[] = {
      {false, false, false, false, false, 0},
      {true, false, false, true, false, kSerial},
      {true, true, true, true, true, 0xDEADDEAD},
      {false, true, true, false, true, 0},
  };
  for (const Case& c : cases) {
    UpgradeOptions o = Options();
    o.leaveOnLoad = c.leaveOnLoad;
    o.leaveOnReboot = c.leaveOnReboot;
    o.loaderUsesDefaultSerial = c.defaultSerial;
    o.awayMs = 250;
    Fixture f(o);
    f.GiveLoader();
    Exchange(f.core, {0x5F, 0x02});
    const auto load = f.core.TakeLinkRestart();
    ASSERT_EQ(load.has_value(), c.restartAfterLoad);
    if (load) {
      EXPECT_EQ(load->reason, UpgradeEntity::Event::LoaderStarted);
      EXPECT_EQ(load->serial, c.loaderSerial);
      EXPECT_EQ(load->awayMs, 250);
    }
    // TakeLinkRestart hands the request over once; a second call finds nothing.
    EXPECT_FALSE(f.core.TakeLinkRestart()) << "taking it clears it";
    EXPECT_TRUE(Exchange(f.core, {0x5F, 0x06}).empty()) << "REBOOT has no reply";
    const auto reboot = f.core.TakeLinkRestart();
    ASSERT_EQ(reboot.has_value(), c.restartAfterReboot);
    if (reboot) {
      EXPECT_EQ(reboot->reason, UpgradeEntity::Event::Rebooted);
      EXPECT_EQ(reboot->serial, kSerial) << "the new firmware has the module's own serial";
    }
  }
}

// Loader blocks, LOAD, the link dropping, firmware blocks in pieces of the block size with SUM
// and WRITE each, then REBOOT into the new build.
TEST(ModuleUpgrade, RunsAWholeUpgradeIntoTheNewBuild) {
  UpgradeOptions o = Options();
  o.blockSize = 256;
  o.leaveOnLoad = true;
  o.leaveOnReboot = true;
  o.rebootBuild = 0x00010203;
  o.rebootVersion = 0x2F030001;
  Fixture f(o);
  // This first build query is compared after REBOOT, when the same query reports the new build.
  ASSERT_EQ(One(f.core, {73, 0xFF}), (Bytes{73, 0xFF, 0, 0, 0x05, 0x14}));

  ASSERT_EQ(One(f.core, {0x5F, 0x00}).size(), 6u);
  const Bytes loader[] = {Pattern(40, 1), Pattern(30, 2)};
  uint32_t at = kLoadBase;
  for (const Bytes& block : loader) {
    ASSERT_EQ(One(f.core, Prepare(at)).at(2), 0);
    SendData(f.core, block);
    ASSERT_EQ(One(f.core, {0x5F, 0x04}), Sum(ByteSum(block)));
    at += uint32_t(block.size());
  }
  ASSERT_EQ(One(f.core, {0x5F, 0x02}), (Bytes{0x5F, 0x02}));
  // leaveOnLoad asks for a link restart after LOAD. ResetLink stands for the transport
  // reconnecting before firmware is sent.
  ASSERT_TRUE(f.core.TakeLinkRestart());
  f.core.ResetLink();

  const Bytes firmware = Pattern(600, 5);
  // The reply's last two bytes follow blockSize: 0x01, 0x00 is 256 here, where the default options
  // give 0x01, 0x40.
  ASSERT_EQ(One(f.core, Prepare(kFlash + 0x200)), (Bytes{0x5F, 0x07, 0x00, 0x01, 0x00}));
  // 600 bytes go out as pieces of 256, 256 and 88, each summed and written. No further PREPARE is
  // sent, so the pieces land at 0x200, 0x300 and 0x400 past kFlash.
  for (size_t done = 0; done < firmware.size(); done += 256) {
    const Bytes piece(firmware.begin() + long(done), firmware.begin() + long(std::min<size_t>(done + 256, firmware.size())));
    SendData(f.core, piece);
    ASSERT_EQ(One(f.core, {0x5F, 0x04}), Sum(ByteSum(piece)));
    ASSERT_EQ(One(f.core, Write(piece.size())), (Bytes{0x5F, 0x07, 0x00}));
  }
  EXPECT_TRUE(Exchange(f.core, {0x5F, 0x06}).empty());
  const auto restart = f.core.TakeLinkRestart();
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->reason, UpgradeEntity::Event::Rebooted);

  const auto& u = f.core.Upgrade();
  EXPECT_EQ(u.Flash(kFlash + 0x200, 600), firmware);
  std::vector<uint32_t> addresses;
  std::vector<size_t> sizes;
  for (const auto& w : u.Written()) {
    addresses.push_back(w.address);
    sizes.push_back(w.bytes.size());
  }
  EXPECT_EQ(addresses, (std::vector<uint32_t>{kFlash + 0x200, kFlash + 0x300, kFlash + 0x400}));
  EXPECT_EQ(sizes, (std::vector<size_t>{256, 256, 88}));
  ASSERT_EQ(u.LoaderSegments().size(), 2u);
  EXPECT_EQ(u.LoaderSegments()[1].address, kLoadBase + 40);
  EXPECT_EQ(u.LoaderSegments()[1].bytes, loader[1]);
  EXPECT_EQ(u.Reboots(), 1u);
  EXPECT_EQ(u.CurrentPhase(), UpgradeEntity::Phase::Application);
  const Bytes tail = Bytes(u.SubCommands().end() - 4, u.SubCommands().end());
  // The log ends with the last DATA (1), its SUM (4), its WRITE (5) and REBOOT (6).
  EXPECT_EQ(tail, (Bytes{1, 4, 5, 6}));

  // The module now reports the new build through the build query and the system entity.
  EXPECT_EQ(One(f.core, {73, 0xFF}), (Bytes{73, 0xFF, 0x00, 0x01, 0x02, 0x03}));
  // The system entity reports rebootBuild 0x00010203 as bytes 00 01 02 03. It reports
  // rebootVersion 0x2F030001 as 2F 03 00 01.
  EXPECT_EQ(One(f.core, {3, 0x40 | 43, 0}), (Bytes{3, 43, 0, 0x00, 0x01, 0x02, 0x03}));
  EXPECT_EQ(One(f.core, {3, 0x40 | 7, 0}), (Bytes{3, 7, 0, 0x2F, 0x03, 0x00, 0x01}));
  // After REBOOT the application runs again, so WRITE gets status 2, as it does before LOAD.
  EXPECT_EQ(One(f.core, Write(0)), (Bytes{0x5F, 0x07, 0x02})) << "the loader no longer runs";
}
