// The dialog's Program leaves the same record of the run as the command
// line, in the store that QT70OTP_DB names, under the host name; a record
// that cannot be stored (or only kept in the spool) is told in a warning
// after the run's own box and changes nothing of the run's outcome; the time
// a box waits for the operator is not counted in the run's duration.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app_rig.h"
#include "production/store.h"

namespace qt70::test {
namespace {

const MessageBoxRecord kConfirm{"This is only one time programmable.  Do you wish to proceed?",
                                "Confirm...", 0x24};

class ProductionRecord : public DialogRig {
 protected:
  void UseStore(const std::string& location) { ::setenv("QT70OTP_DB", location.c_str(), 1); }
  void TearDown() override {
    ::unsetenv("QT70OTP_DB");
    DialogRig::TearDown();
  }
  // Programs a blank chip on COM5 with a full set of settings.
  EmulatedChip& ProgramOnce() {
    EmulatedChip& chip = AddChip("COM5");
    Start();
    ChoosePort("COM5");
    FillValidSettings();
    boxes.boxes.clear();
    Click(IDC_BUTTON_PROGRAM);
    return chip;
  }
  // The run's own boxes, then a warning that begins with `told`; the run is
  // what it was: programmed, locked, shown as such.
  void ExpectToldAfterTheRun(EmulatedChip& chip, const std::string& told) {
    ASSERT_EQ(boxes.boxes.size(), 3u) << ::testing::PrintToString(boxes.boxes);
    EXPECT_EQ(boxes.boxes[0], kConfirm);
    EXPECT_EQ(boxes.boxes[1], Box("OTP successful..", "Success", 0x00));
    EXPECT_EQ(boxes.boxes[2].caption, "Warning");
    EXPECT_EQ(boxes.boxes[2].style, 0x30u);
    EXPECT_EQ(boxes.boxes[2].text.rfind(told, 0), 0u) << boxes.boxes[2].text;
    EXPECT_EQ(Text(IDC_STATIC_STATUS), "OTP STATUS: Successfully programmed.");
    ExpectState(State::Programmed);
    EXPECT_EQ(dlg->m_device.IsOTPProgrammed(), 1);
    EXPECT_GT(OtpWrites(chip), 0u);
  }
};

TEST_F(ProductionRecord, ProgramLeavesARecordOfWhatWentIntoTheChip) {
  const std::string db = scratch.Path() + "/line.sqlite3";
  UseStore(db);
  EmulatedChip& chip = ProgramOnce();
  EXPECT_EQ(boxes.boxes,
            (std::vector<MessageBoxRecord>{kConfirm, Box("OTP successful..", "Success", 0x00)}));

  const std::vector<prod::BurnRecord> records = prod::Store::Open(db)->Records({});
  ASSERT_EQ(records.size(), 1u);
  const prod::BurnRecord& r = records[0];
  EXPECT_EQ(r.station, prod::HostName());
  EXPECT_EQ(r.target_kind, "port");
  EXPECT_EQ(r.target, "COM5");
  EXPECT_EQ(r.config_sha256, prod::Sha256Hex(ReadFile(workDir + "/" + kXmlFileName)));
  EXPECT_EQ(r.result, prod::RunOutcome::Success);
  EXPECT_EQ(r.verification, prod::Verification::Match);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_FALSE(r.serial.has_value());
  ASSERT_TRUE(r.image_after.has_value());
  for (unsigned a = 0; a < kOtpSize; ++a) ASSERT_EQ((*r.image_after)[a], chip.CombinedOtp(a)) << a;
  EXPECT_GT(r.requests, 512u);
}

// A run that fails keeps its reason in its record: the first error box it
// showed, as the command line's runs do.
TEST_F(ProductionRecord, AFailedRunsRecordSaysWhyInTheWordsOfItsBox) {
  const std::string db = scratch.Path() + "/line.sqlite3";
  UseStore(db);
  // A bit of the vendor ID (0x2f4a) that takes in neither bank.
  AddChip("COM5", {"stuck=0x00C.1", "stuck2=0x00C.1"});
  Start();
  ChoosePort("COM5");
  FillValidSettings();
  boxes.boxes.clear();
  Click(IDC_BUTTON_PROGRAM);
  ASSERT_GE(boxes.boxes.size(), 2u);
  const MessageBoxRecord& shown = boxes.boxes[1];
  EXPECT_EQ(shown.caption, "Error");

  const std::vector<prod::BurnRecord> records = prod::Store::Open(db)->Records({});
  ASSERT_EQ(records.size(), 1u);
  const prod::BurnRecord& r = records[0];
  EXPECT_EQ(r.result, prod::RunOutcome::BitsFailed);
  EXPECT_EQ(r.reason.rfind("ERROR: Some bits were not programmed correctly.\n", 0), 0u) << r.reason;
  EXPECT_NE(r.reason.find("\n00c = 4a m1 = 02 m2 = 02"), std::string::npos) << r.reason;
  EXPECT_EQ(r.reason, prod::RecordReason(shown.text));
}

TEST_F(ProductionRecord, TheDurationLeavesOutTheTimeTheOutcomeBoxStaysOpen) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  using std::chrono::steady_clock;
  const std::string db = scratch.Path() + "/line.sqlite3";
  UseStore(db);
  // The operator reads the outcome for a while before answering it.
  constexpr auto kHeld = std::chrono::milliseconds(1500);
  boxes.whileOpen = [&](const MessageBoxRecord& box) {
    if (box.text == "OTP successful..") std::this_thread::sleep_for(kHeld);
  };
  AddChip("COM5");
  Start();
  ChoosePort("COM5");
  FillValidSettings();
  const auto clicked = steady_clock::now();
  Click(IDC_BUTTON_PROGRAM);
  const auto command = steady_clock::now() - clicked;
  ASSERT_GT(command, kHeld);

  const std::vector<prod::BurnRecord> records = prod::Store::Open(db)->Records({});
  ASSERT_EQ(records.size(), 1u);
  const prod::BurnRecord& r = records[0];
  EXPECT_EQ(r.result, prod::RunOutcome::Success);
  // The whole command took the box's time and the run's: the record counts
  // the run's alone (which includes its verification).
  EXPECT_GT(r.duration_us, 0);
  EXPECT_LE(r.duration_us, duration_cast<microseconds>(command - kHeld).count());
  EXPECT_GE(r.ended_ms, r.started_ms);
}

TEST_F(ProductionRecord, ARecordTheStoreCannotTakeNowWaitsInTheSpool) {
  const std::string db = scratch.Path() + "/later/line.sqlite3";
  UseStore(db);
  EmulatedChip& chip = ProgramOnce();
  ExpectToldAfterTheRun(
      chip, "The production store could not be reached: the record of this programming run is kept in ");
  // Once the store can be opened, the record is stored in it.
  std::filesystem::create_directories(scratch.Path() + "/later");
  auto store = prod::Store::Open(db);
  EXPECT_EQ(store->SpoolReplayed().stored, 1u);
  ASSERT_EQ(store->Records({}).size(), 1u);
  EXPECT_EQ(store->Records({})[0].result, prod::RunOutcome::Success);
}

TEST_F(ProductionRecord, ARecordThatCannotBeStoredIsToldAfterTheRunsOwnBox) {
  // A location that names no store: nowhere to keep the record for.
  UseStore("host=line password=Secret9");
  EmulatedChip& chip = ProgramOnce();
  ExpectToldAfterTheRun(chip,
                        "The record of this programming run could not be stored: the production "
                        "store cannot be used: the production store given is refused: ");
  EXPECT_EQ(boxes.boxes.back().text.find("Secret9"), std::string::npos);
}

}  // namespace
}  // namespace qt70::test
