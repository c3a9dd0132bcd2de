// Burn records apart from any store: how a run's end maps to a result and
// to its serial number's end, and the CSV and JSON forms. (SHA-256 and ISO
// times are tested in tests/base.)

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "production/burn_record.h"
#include "production/store_error.h"

namespace qt70::prod {
namespace {

using R = COtpEngine::RunResult;

TEST(RunEnd, ResultAndNumberEndFollowTheRun) {
  struct Case {
    R run;
    Verification verification;
    bool write_sent;
    RunOutcome outcome;
    NumberEnd end;
  } cases[] = {
      {R::Success, Verification::Match, true, RunOutcome::Success, NumberEnd::Burnt},
      {R::Success, Verification::Skipped, true, RunOutcome::Success, NumberEnd::Burnt},
      // A run that completed but left the chip unlike the file: the number may be in it.
      {R::Success, Verification::Differs, true, RunOutcome::Differs, NumberEnd::Failed},
      {R::BitsFailed, Verification::Differs, true, RunOutcome::BitsFailed, NumberEnd::Failed},
      {R::Interrupted, Verification::NotRun, true, RunOutcome::Interrupted, NumberEnd::Failed},
      {R::DeviceError, Verification::NotRun, true, RunOutcome::DeviceError, NumberEnd::Failed},
      // Ended before any OTP write: the number goes back.
      {R::DeviceError, Verification::NotRun, false, RunOutcome::DeviceError, NumberEnd::Released},
      {R::Locked, Verification::NotRun, false, RunOutcome::Locked, NumberEnd::Released},
      {R::Rejected, Verification::NotRun, false, RunOutcome::Rejected, NumberEnd::Released},
      {R::NoFit, Verification::NotRun, false, RunOutcome::NoFit, NumberEnd::Released},
      {R::Interrupted, Verification::NotRun, false, RunOutcome::Interrupted, NumberEnd::Released},
      {R::NotRun, Verification::NotRun, false, RunOutcome::DeviceError, NumberEnd::Released},
  };
  for (const Case& c : cases) {
    const RunOutcome outcome = OutcomeForRun(c.run, c.verification);
    EXPECT_EQ(outcome, c.outcome) << static_cast<int>(c.run);
    EXPECT_EQ(EndForRun(outcome, c.write_sent), c.end) << static_cast<int>(c.run);
  }
}

TEST(RunEnd, NamesRoundTrip) {
  for (int i = 0; i <= static_cast<int>(RunOutcome::Differs); ++i) {
    const auto o = static_cast<RunOutcome>(i);
    EXPECT_EQ(OutcomeFromName(OutcomeName(o)), o);
  }
  for (int i = 0; i <= static_cast<int>(Verification::Differs); ++i) {
    const auto v = static_cast<Verification>(i);
    EXPECT_EQ(VerificationFromName(VerificationName(v)), v);
  }
  EXPECT_EQ(std::string(OutcomeName(RunOutcome::BitsFailed)), "bits-failed");
  EXPECT_EQ(std::string(OutcomeName(RunOutcome::NoFit)), "no-fit");
  EXPECT_FALSE(OutcomeFromName("Success"));
  EXPECT_FALSE(VerificationFromName(""));
}

BurnRecord SampleRecord() {
  BurnRecord r;
  r.id = 17;
  r.started_ms = 1714558830123;
  r.ended_ms = 1714558830456;
  r.station = "line 1, \"east\"";  // a comma and quotes for the CSV
  r.target_kind = "port";
  r.target = "COM5";
  r.tool_version = "1.1.0.3";
  r.config_sha256 = Sha256Hex("<Data/>");
  r.pool = "lot-7";
  r.serial = "QT00000042";
  OtpImage before{}, after{};
  for (size_t i = 0; i < after.size(); ++i) after[i] = static_cast<uint8_t>(i * 7);
  r.image_before = before;
  r.image_after = after;
  r.write_entries = 68;
  r.failed_bytes = 2;
  r.verification = Verification::Differs;
  r.result = RunOutcome::BitsFailed;
  r.exit_status = 5;
  r.requests = 1471;
  r.duration_us = 333000;
  r.reason = "ERROR: Some bits were not programmed correctly.\n032 = 01 m1 = 01 m2 = 01";
  return r;
}

TEST(RecordForms, CsvRoundTripWithQuotingAndAbsentValues) {
  BurnRecord full = SampleRecord();
  full.target = "/tmp/a b\nc.bin";  // a line break inside a field
  full.target_kind = "image";
  full.reason = "=HYPERLINK(\"http://x\")\nwas in the file's name";  // a formula to a spreadsheet
  BurnRecord bare = SampleRecord();
  bare.id = 18;
  bare.pool.reset();
  bare.serial.reset();
  bare.image_before.reset();
  bare.image_after.reset();
  bare.verification = Verification::NotRun;
  bare.result = RunOutcome::Locked;
  bare.reason.clear();

  std::ostringstream out;
  WriteCsvHeader(out);
  WriteCsvRow(out, full);
  WriteCsvRow(out, bare);
  const std::string text = out.str();
  EXPECT_EQ(text.substr(0, text.find("\r\n")),
            "id,started,ended,station,target_kind,target,tool_version,config_sha256,pool,serial,"
            "image_before,image_after,write_entries,failed_bytes,verification,result,exit_status,"
            "requests,duration_us,reason");
  EXPECT_NE(text.find("\"line 1, \"\"east\"\"\""), std::string::npos) << text;
  EXPECT_NE(text.find(",\"'=HYPERLINK(\"\"http://x\"\")\nwas in the file's name\"\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("2024-05-01T10:20:30.123Z"), std::string::npos);

  std::istringstream in(text);
  const auto rows = ReadCsv(in);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(RecordFromCsvRow(rows[1]), full);
  EXPECT_EQ(RecordFromCsvRow(rows[2]), bare);
}

// Exports made before records kept reasons: CSV without the last column
// (under the old header), JSON without the member. They read as records
// without a reason.
TEST(RecordForms, ExportsWithoutTheReasonReadBack) {
  BurnRecord r = SampleRecord();
  std::ostringstream out;
  WriteCsvHeader(out);
  WriteCsvRow(out, r);
  std::istringstream in(out.str());
  auto rows = ReadCsv(in);
  ASSERT_EQ(rows.size(), 2u);
  for (auto& row : rows) row.pop_back();
  EXPECT_EQ(rows[0].back(), "duration_us");
  r.reason.clear();
  EXPECT_EQ(RecordFromCsvRow(rows[1]), r);

  nlohmann::json json = RecordToJson(r);
  EXPECT_TRUE(json["reason"].is_null()) << "no reason: null, as every absent value";
  json.erase("reason");
  EXPECT_EQ(RecordFromJson(json), r);
}

// A reason as a record keeps it: UTF-8, no NUL, no blank space around it,
// at most kMaxReasonBytes (never cut inside a character).
TEST(RecordForms, AReasonIsBoundedAndKeptAsTheStoreKeepsText) {
  const std::string long_ascii(5000, 'x');
  // One byte too long, and the cut for "..." falls on the second byte of an é.
  const std::string long_utf8 = std::string(kMaxReasonBytes - 4, 'y') + "\xC3\xA9\xC3\xA9z";
  struct Case {
    std::string text, reason;
  } cases[] = {
      {"", ""},
      {" \r\n\t", ""},
      {"\nThe port is not free\n", "The port is not free"},
      {"first\nsecond\tcolumn\x1b[2J", "first\nsecond\tcolumn\x1b[2J"},
      {std::string("a\0b", 3), "ab"},
      {"Caf\xE9", "Caf\xC3\xA9"},
      {long_ascii, std::string(kMaxReasonBytes - 3, 'x') + "..."},
      {long_utf8, std::string(kMaxReasonBytes - 4, 'y') + "..."},
  };
  for (const Case& c : cases) {
    const std::string reason = RecordReason(c.text);
    EXPECT_EQ(reason, c.reason) << c.text.substr(0, 40);
    EXPECT_LE(reason.size(), kMaxReasonBytes);
    BurnRecord r = SampleRecord();
    r.reason = reason;
    EXPECT_EQ(CheckRecord(r), "");
  }
}

TEST(RecordForms, JsonRoundTripAndTypes) {
  const BurnRecord r = SampleRecord();
  const nlohmann::json json = RecordToJson(r);
  EXPECT_TRUE(json["id"].is_number_integer());
  EXPECT_TRUE(json["requests"].is_number_integer());
  EXPECT_EQ(json["started"], "2024-05-01T10:20:30.123Z");
  EXPECT_EQ(json["result"], "bits-failed");
  EXPECT_EQ(json["image_before"].get<std::string>().size(), 1024u);
  EXPECT_EQ(RecordFromJson(nlohmann::json::parse(json.dump())), r);

  BurnRecord bare = r;
  bare.serial.reset();
  bare.image_after.reset();
  const nlohmann::json bare_json = RecordToJson(bare);
  EXPECT_TRUE(bare_json["serial"].is_null());
  EXPECT_EQ(RecordFromJson(bare_json), bare);
}

TEST(RecordForms, ReadersNameWhatIsWrong) {
  nlohmann::json json = RecordToJson(SampleRecord());
  struct Case {
    const char* member;
    nlohmann::json value;
    const char* reason;
  } cases[] = {
      {"result", "exploded", "result \"exploded\" is not known"},
      {"verification", "maybe", "verification \"maybe\" is not known"},
      {"started", "noon", "started: \"noon\" is not an ISO 8601 time"},
      {"exit_status", 300, "exit_status \"300\" is not a whole number from 0 to 255"},
      {"requests", -1, "requests \"-1\""},
      {"image_after", "00FF", "image_after is not 1024 hexadecimal digits"},
      {"station", nullptr, "has no station"},
      {"write_entries", 1.5, "neither a text nor a whole number"},
  };
  for (const Case& c : cases) {
    nlohmann::json broken = json;
    broken[c.member] = c.value;
    try {
      RecordFromJson(broken);
      ADD_FAILURE() << c.member << " accepted";
    } catch (const StoreError& e) {
      EXPECT_EQ(e.GetKind(), StoreError::Kind::BadInput);
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
  nlohmann::json missing = json;
  missing.erase("duration_us");
  EXPECT_THROW(RecordFromJson(missing), StoreError);

  std::istringstream unclosed("id,started\r\n\"1,2\r\n");
  EXPECT_THROW(ReadCsv(unclosed), StoreError);
  EXPECT_THROW(RecordFromCsvRow({"1", "2"}), StoreError);
}

TEST(RecordForms, CheckRefusesIncompleteRecords) {
  struct Case {
    void (*spoil)(BurnRecord&);
    const char* reason;
  } cases[] = {
      {[](BurnRecord& r) { r.station.clear(); }, "no station"},
      {[](BurnRecord& r) { r.target_kind = "usb"; }, "neither port nor image"},
      {[](BurnRecord& r) { r.target.clear(); }, "names no port or image"},
      {[](BurnRecord& r) { r.tool_version.clear(); }, "no tool version"},
      {[](BurnRecord& r) { r.config_sha256 = "abc"; }, "SHA-256"},
      {[](BurnRecord& r) { r.config_sha256[3] = 'g'; }, "SHA-256"},
      {[](BurnRecord& r) { r.ended_ms = r.started_ms - 1; }, "ends before it starts"},
      {[](BurnRecord& r) { r.exit_status = 256; }, "exit status"},
      {[](BurnRecord& r) { r.serial = ""; }, "serial number is empty"},
      {[](BurnRecord& r) { r.station = std::string("a\0b", 3); }, "NUL"},
      {[](BurnRecord& r) { r.reason = std::string("a\0b", 3); }, "NUL"},
      {[](BurnRecord& r) { r.reason = std::string(kMaxReasonBytes + 1, 'x'); }, "reason is longer"},
  };
  EXPECT_EQ(CheckRecord(SampleRecord()), "");
  for (const Case& c : cases) {
    BurnRecord r = SampleRecord();
    c.spoil(r);
    EXPECT_NE(CheckRecord(r).find(c.reason), std::string::npos) << c.reason << ": " << CheckRecord(r);
  }
}

}  // namespace
}  // namespace qt70::prod
