// The record of one programming run that reached the chip, and its export
// as CSV or JSON. A record says what went into which unit: the station,
// the chip's port or image file, the configuration's SHA-256, the serial
// number, the OTP image before and after, and how the run ended.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/run_outcome.h"
#include "engine/otp_engine.h"
#include "engine/otp_types.h"

namespace qt70::prod {

// How a run ended, its name and its exit status: the table's
// (base/run_outcome.h).
using qt70::OutcomeFromName;
using qt70::OutcomeName;
using qt70::RunOutcome;

// The verification after the run.
enum class Verification {
  NotRun,   // the run ended before it
  Skipped,  // the operator asked for none
  Match,    // the chip holds what the file asked
  Differs,  // it does not
};
// "not-run", "skipped", "match", "differs".
const char* VerificationName(Verification verification);
std::optional<Verification> VerificationFromName(std::string_view name);

// The end of a serial number's reservation.
enum class NumberEnd {
  Burnt,     // the run and its verification succeeded: the number is in the chip
  Failed,    // an OTP write was sent and the run did not succeed: never issued again
  Released,  // the run ended before any OTP write: the number is issued again
};
const char* NumberEndName(NumberEnd end);
std::optional<NumberEnd> NumberEndFromName(std::string_view name);

// The record's outcome of an engine run followed by `verification`.
RunOutcome OutcomeForRun(COtpEngine::RunResult result, Verification verification);
// What becomes of a run's serial number: burnt only after a successful run,
// failed once any OTP write request was sent, released otherwise.
NumberEnd EndForRun(RunOutcome outcome, bool otp_write_sent);

using OtpImage = std::array<uint8_t, kOtpSize>;

struct BurnRecord {
  int64_t id = 0;          // given by the store
  int64_t started_ms = 0;  // start and end, milliseconds since 1970-01-01 UTC
  int64_t ended_ms = 0;
  std::string station;
  std::string target_kind;  // "port" or "image"
  std::string target;       // the port name or the image file
  std::string tool_version;
  std::string config_sha256;  // 64 lower-case hexadecimal digits
  std::optional<std::string> pool;    // the serial pool, when the run took a number
  // The serial number, only when it ended burnt or failed with this run
  // (never issued again); a number given back (released) is another
  // chip's, and is left out.
  std::optional<std::string> serial;
  std::optional<OtpImage> image_before;
  std::optional<OtpImage> image_after;
  uint32_t write_entries = 0;
  uint32_t failed_bytes = 0;
  Verification verification = Verification::NotRun;
  RunOutcome result = RunOutcome::DeviceError;
  int exit_status = 0;
  uint64_t requests = 0;
  int64_t duration_us = 0;
  // Why the unit did not simply pass, as the run told the operator (its
  // first error box, the verification's verdict, ...): a first line that
  // says it, details on the next lines; "" for none (a clean success, or a
  // record made before records kept reasons). See RecordReason.
  std::string reason;

  bool operator==(const BurnRecord&) const = default;
};

// The reason of a chip found locked that holds the configuration: the
// unit is skipped.
inline constexpr const char* kReasonAlreadyProgrammed = "already programmed";
// The first line of the reason of a run that was stopped before it ended:
// the chip is not locked, and the same run finishes it.
inline constexpr const char* kReasonInterrupted = "interrupted: not locked, program it again";

// The longest reason a record keeps, in bytes.
constexpr size_t kMaxReasonBytes = 1000;
// `text` as a record's reason: UTF-8 (8-bit text read as ISO-8859-1, as
// the store keeps every text), without NUL characters (which no database
// text holds) and without blank space around it, cut to kMaxReasonBytes
// at a character boundary ("..." at its end says so). Line breaks and the
// other control characters stay: they are escaped where they are shown.
std::string RecordReason(std::string_view text);

// "" when the record can be stored, else what is wrong with it.
std::string CheckRecord(const BurnRecord& record);

// SHA-256 of `bytes`, as 64 lower-case hexadecimal digits (base/sha256.h).
// Throws StoreError (Unavailable) when the digest is not available.
std::string Sha256Hex(std::string_view bytes);

// An image as 1024 upper-case hexadecimal digits, and back (nothing when
// the text is not 1024 hexadecimal digits).
std::string ImageHex(const OtpImage& image);
std::optional<OtpImage> ImageFromHex(std::string_view hex);

// Export: a CSV file with a header line (RFC 4180 quoting, base/csv.h;
// times as ISO 8601 UTC, base/iso_time.h; images as hexadecimal; an absent
// value as an empty field; a cell that begins with =, +, -, @, a tab, a
// carriage return or ' gets a ' in front, so that no spreadsheet runs it as
// a formula) or one JSON array of objects with the same names (texts as
// they are).
enum class ExportFormat { Csv, Json };
std::optional<ExportFormat> ExportFormatFromName(std::string_view name);

// The column names, in their order; "reason" is the last, so that a
// reader of the columns before it reads every export alike.
const std::array<const char*, 20>& RecordColumns();

void WriteCsvHeader(std::ostream& out);
void WriteCsvRow(std::ostream& out, const BurnRecord& record);

// Reads CSV text as written by WriteCsvHeader and WriteCsvRow (RFC 4180):
// the rows, each a list of fields. Throws StoreError (BadInput) on a quote
// that is never closed.
std::vector<std::vector<std::string>> ReadCsv(std::istream& in);
// The record of one CSV row (fields in the order of RecordColumns; the '
// put in front of a cell is taken off again). A row of an export made
// before records kept reasons (without the last column) has no reason.
// Throws StoreError (BadInput) naming the column that is wrong.
BurnRecord RecordFromCsvRow(const std::vector<std::string>& fields);

nlohmann::json RecordToJson(const BurnRecord& record);
// Throws StoreError (BadInput) naming the member that is missing or wrong;
// "reason" may be missing (a record written before records kept reasons).
BurnRecord RecordFromJson(const nlohmann::json& json);

}  // namespace qt70::prod
