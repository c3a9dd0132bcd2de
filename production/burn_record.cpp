// Burn records: names of verifications, the checks before a record is stored,
// and the CSV and JSON forms of a record.

#include "burn_record.h"

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/csv.h"
#include "base/escape.h"
#include "base/hex.h"
#include "base/iso_time.h"
#include "base/latin1.h"
#include "base/sha256.h"
#include "store_error.h"

namespace qt70::prod {

namespace {

// Indexed by the value of Verification, so the order must stay NotRun, Skipped, Match, Differs;
// VerificationName and VerificationFromName both rely on it.
constexpr std::array<const char*, 4> kVerificationNames = {"not-run", "skipped", "match", "differs"};

// The CSV and JSON column order. Fields, FromFields and RecordToJson address columns by their
// index here, so a column moved in this list must move in all three.
const std::array<const char*, 20> kColumns = {
    "id",          "started",      "ended",         "station",      "target_kind",
    "target",      "tool_version", "config_sha256", "pool",         "serial",
    "image_before", "image_after", "write_entries", "failed_bytes", "verification",
    "result",      "exit_status",  "requests",      "duration_us",  "reason"};
// Exports made before records kept reasons have every column but the last.
constexpr size_t kColumnsBeforeReason = 19;

// Each parsing and checking failure of an import leaves through here as a BadInput StoreError
// carrying the message.
[[noreturn]] void Bad(const std::string& what) {
  throw StoreError(StoreError::Kind::BadInput, what);
}

// An empty text counts as hexadecimal; callers check the length first.
bool IsHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A whole decimal number in [lo, hi]; nothing for anything else.
std::optional<int64_t> Integer(std::string_view text, int64_t lo, int64_t hi) {
  // No number from INT64_MIN to INT64_MAX needs more than 20 characters when written plainly
  // ("-9223372036854775808" has 20).
  if (text.empty() || text.size() > 20) return std::nullopt;
  const std::string s(text);
  // strtoll sets errno only on overflow and never clears it, so an earlier ERANGE would otherwise
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(s.c_str(), &end, 10);
  // The end pointer must reach the end of the text, so "12x" and a sign with no digits are
  // rejected.
  if (errno != 0 || end != s.c_str() + s.size() || n < lo || n > hi) return std::nullopt;
  // strtoll accepts a leading '+' or leading space; those are refused here, so "+5" and " 5" are
  // not numbers.
  if (s[0] == '+' || s[0] == ' ') return std::nullopt;
  return n;
}

// Every field of a record as text, in column order; nothing for an absent value.
std::vector<std::optional<std::string>> Fields(const BurnRecord& r) {
  auto image = [](const std::optional<OtpImage>& i) -> std::optional<std::string> {
    if (!i) return std::nullopt;
    return ImageHex(*i);
  };
  // One element per column of kColumns, in the same order. Pool, serial, the images and an empty
  // reason come out absent.
  return {std::to_string(r.id),
          FormatIsoTime(r.started_ms),
          FormatIsoTime(r.ended_ms),
          r.station,
          r.target_kind,
          r.target,
          r.tool_version,
          r.config_sha256,
          r.pool,
          r.serial,
          image(r.image_before),
          image(r.image_after),
          std::to_string(r.write_entries),
          std::to_string(r.failed_bytes),
          std::string(VerificationName(r.verification)),
          std::string(OutcomeName(r.result)),
          std::to_string(r.exit_status),
          std::to_string(r.requests),
          std::to_string(r.duration_us),
          r.reason.empty() ? std::nullopt : std::optional<std::string>(r.reason)};
}

// The record of its fields as text (absent values as nothing); without
// the last field, the record has no reason.
BurnRecord FromFields(const std::vector<std::optional<std::string>>& f) {
  auto text = [&](size_t i) -> const std::string& {
    // An absent field is an error wherever a text is required, so only pool, serial, the images
    // and the reason may be empty.
    if (!f[i]) Bad(std::string("the record has no ") + kColumns[i]);
    return *f[i];
  };
  auto number = [&](size_t i, int64_t lo, int64_t hi) {
    const auto n = Integer(text(i), lo, hi);
    if (!n) Bad(std::string("the record's ") + kColumns[i] + " \"" + EscapeControls(text(i)) +
                "\" is not a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return *n;
  };
  auto time = [&](size_t i) {
    std::string problem;
    const auto ms = ParseIsoTime(text(i), &problem);
    if (!ms) Bad(std::string("the record's ") + kColumns[i] + ": " + problem);
    return *ms;
  };
  auto image = [&](size_t i) -> std::optional<OtpImage> {
    if (!f[i]) return std::nullopt;
    auto img = ImageFromHex(*f[i]);
    // Both upper- and lower-case digits are accepted, since IsHex and base-16 stoul take either.
    if (!img) Bad(std::string("the record's ") + kColumns[i] + " is not 1024 hexadecimal digits");
    return img;
  };
  BurnRecord r;
  r.id = number(0, 0, INT64_MAX);
  r.started_ms = time(1);
  r.ended_ms = time(2);
  r.station = text(3);
  r.target_kind = text(4);
  r.target = text(5);
  r.tool_version = text(6);
  r.config_sha256 = text(7);
  r.pool = f[8];
  r.serial = f[9];
  r.image_before = image(10);
  r.image_after = image(11);
  r.write_entries = static_cast<uint32_t>(number(12, 0, UINT32_MAX));
  r.failed_bytes = static_cast<uint32_t>(number(13, 0, UINT32_MAX));
  const auto verification = VerificationFromName(text(14));
  if (!verification) Bad("the record's verification \"" + EscapeControls(text(14)) + "\" is not known");
  r.verification = *verification;
  const auto outcome = OutcomeFromName(text(15));
  if (!outcome) Bad("the record's result \"" + EscapeControls(text(15)) + "\" is not known");
  r.result = *outcome;
  r.exit_status = static_cast<int>(number(16, 0, 255));
  r.requests = static_cast<uint64_t>(number(17, 0, INT64_MAX));
  r.duration_us = number(18, 0, INT64_MAX);
  // A row from an export made before reasons has only 19 fields. The size check keeps index 19
  // from being read.
  if (f.size() > 19 && f[19]) r.reason = *f[19];
  return r;
}

// A cell that a spreadsheet would take for a formula (it begins with =, +,
// -, @, a tab or a carriage return) is written with a ' in front, which
// makes it text; so is one that begins with ' itself, so that reading the
// file back (RecordFromCsvRow) takes exactly one ' off again.
bool CsvNeedsQuoteMark(std::string_view field) {
  // Example: "-5" is written as "'-5", and "'abc" as "''abc". Reading strips one mark only when
  // what follows would itself need one, so "''abc" reads back as "'abc".
  return !field.empty() && std::string_view("=+-@\t\r'").find(field[0]) != std::string_view::npos;
}

}  // namespace

const char* VerificationName(Verification verification) {
  return kVerificationNames[static_cast<size_t>(verification)];
}

std::optional<Verification> VerificationFromName(std::string_view name) {
  for (size_t i = 0; i < kVerificationNames.size(); ++i) {
    if (name == kVerificationNames[i]) return static_cast<Verification>(i);
  }
  return std::nullopt;
}

const char* NumberEndName(NumberEnd end) {
  switch (end) {
    case NumberEnd::Burnt: return "burnt";
    case NumberEnd::Failed: return "failed";
    case NumberEnd::Released: return "released";
  }
  // Reached only for a value outside the three enumerators, for example one cast from a stored
  // integer.
  return "failed";
}

std::optional<NumberEnd> NumberEndFromName(std::string_view name) {
  for (NumberEnd end : {NumberEnd::Burnt, NumberEnd::Failed, NumberEnd::Released}) {
    if (name == NumberEndName(end)) return end;
  }
  return std::nullopt;
}

RunOutcome OutcomeForRun(COtpEngine::RunResult result, Verification verification) {
  // A run the engine counts as a success still gets the Differs outcome when its verification
  // found the chip different. Any result with no outcome of its own becomes DeviceError.
  if (result == COtpEngine::RunResult::Success && verification == Verification::Differs)
    return RunOutcome::Differs;
  return OutcomeOfRun(result).value_or(RunOutcome::DeviceError);
}

NumberEnd EndForRun(RunOutcome outcome, bool otp_write_sent) {
  if (outcome == RunOutcome::Success) return NumberEnd::Burnt;
  return otp_write_sent ? NumberEnd::Failed : NumberEnd::Released;
}

std::string RecordReason(std::string_view text) {
  std::string reason = AsUtf8(text);
  // Text read as ISO-8859-1 can hold NUL bytes; they are dropped before trimming.
  std::erase(reason, '\0');
  constexpr std::string_view kBlank = " \t\r\n";
  const size_t first = reason.find_first_not_of(kBlank);
  // A text of blanks only gives "", the same as no reason.
  if (first == std::string::npos) return "";
  reason = reason.substr(first, reason.find_last_not_of(kBlank) + 1 - first);
  if (reason.size() <= kMaxReasonBytes) return reason;
  // Cut before a character's first byte (never inside a UTF-8 sequence).
  constexpr std::string_view kCut = "...";
  // Example: for a 1200-byte reason, end starts at 997. If byte 997 continues a two-byte character
  // that begins at 996, end steps back to 996. The result is 996 bytes plus "...", which is 999
  // and stays within kMaxReasonBytes.
  size_t end = kMaxReasonBytes - kCut.size();
  while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
  reason.resize(end);
  return reason += kCut;
}

std::string CheckRecord(const BurnRecord& r) {
  // The checks run in order and only the first problem found is reported.
  if (r.station.empty()) return "the record has no station name";
  if (r.target_kind != "port" && r.target_kind != "image") {
    return "the record's target kind \"" + EscapeControls(r.target_kind) + "\" is neither port nor image";
  }
  if (r.target.empty()) return "the record names no port or image";
  if (r.tool_version.empty()) return "the record has no tool version";
  for (const std::string* text : {&r.station, &r.target, &r.tool_version}) {
    if (text->find('\0') != std::string::npos) return "a text of the record holds a NUL character";
  }
  if (r.config_sha256.size() != 64 || !IsHex(r.config_sha256)) {
    return "the record's configuration SHA-256 is not 64 hexadecimal digits";
  }
  // A negative start time is reported with the same message as an end before the start.
  if (r.started_ms < 0 || r.ended_ms < r.started_ms) return "the record ends before it starts";
  if (r.duration_us < 0) return "the record's duration is negative";
  if (r.exit_status < 0 || r.exit_status > 255) return "the record's exit status is not from 0 to 255";
  // Keeps the count within what FromFields reads back (0 to INT64_MAX), so a stored record can be
  // imported again.
  if (r.requests > static_cast<uint64_t>(INT64_MAX)) return "the record's request count is too large";
  // An empty serial or pool would be written as an empty CSV field and read back as absent, so
  // only absent values are allowed, not empty ones.
  if (r.serial && r.serial->empty()) return "the record's serial number is empty";
  if (r.pool && r.pool->empty()) return "the record's pool name is empty";
  for (const auto* text : {&r.serial, &r.pool}) {
    if (*text && (*text)->find('\0') != std::string::npos) return "a text of the record holds a NUL character";
  }
  if (r.reason.find('\0') != std::string::npos) return "a text of the record holds a NUL character";
  if (r.reason.size() > kMaxReasonBytes) {
    return "the record's reason is longer than " + std::to_string(kMaxReasonBytes) + " bytes";
  }
  return "";
}

std::string Sha256Hex(std::string_view bytes) {
  // The qualified name calls the digest in namespace qt70 rather than this function. Its absent
  // result becomes an Unavailable StoreError.
  if (std::optional<std::string> hex = qt70::Sha256Hex(bytes)) return *hex;
  throw StoreError(StoreError::Kind::Unavailable, "SHA-256 is not available");
}

std::string ImageHex(const OtpImage& image) {
  return HexText(image.data(), image.size(), HexLetters::Upper);
}

std::optional<OtpImage> ImageFromHex(std::string_view hex) {
  OtpImage image{};
  // Exactly two digits per byte of the image. Any other length fails before any byte is converted.
  if (hex.size() != image.size() * 2 || !IsHex(hex)) return std::nullopt;
  for (size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<uint8_t>(std::stoul(std::string(hex.substr(i * 2, 2)), nullptr, 16));
  }
  return image;
}

std::optional<ExportFormat> ExportFormatFromName(std::string_view name) {
  if (name == "csv") return ExportFormat::Csv;
  if (name == "json") return ExportFormat::Json;
  return std::nullopt;
}

const std::array<const char*, 20>& RecordColumns() { return kColumns; }

void WriteCsvHeader(std::ostream& out) {
  // The header goes through the same CSV writer as the rows, with every name present.
  WriteCsvLine(out, std::vector<std::optional<std::string>>(kColumns.begin(), kColumns.end()));
}

void WriteCsvRow(std::ostream& out, const BurnRecord& record) {
  std::vector<std::optional<std::string>> fields = Fields(record);
  for (std::optional<std::string>& field : fields) {
    // Absent fields stay absent and are written as empty fields, so they never get the mark.
    if (field && CsvNeedsQuoteMark(*field)) field->insert(0, 1, '\'');
  }
  WriteCsvLine(out, fields);
}

std::vector<std::vector<std::string>> ReadCsv(std::istream& in) {
  std::string problem;
  auto lines = ReadCsvLines(in, &problem);
  if (!lines) Bad(problem);
  return std::move(*lines);
}

BurnRecord RecordFromCsvRow(const std::vector<std::string>& fields) {
  // Both the current 20-column layout and the 19-column layout without the reason are accepted.
  if (fields.size() != kColumns.size() && fields.size() != kColumnsBeforeReason) {
    Bad("a CSV record has " + std::to_string(fields.size()) + " fields, not " +
        std::to_string(kColumns.size()) + " (or " + std::to_string(kColumnsBeforeReason) +
        " without the reason)");
  }
  std::vector<std::optional<std::string>> f;
  for (const std::string& field : fields) {
    // An empty CSV field reads as absent. A required text that was empty therefore fails in
    // FromFields with "has no" that column.
    if (field.empty()) f.emplace_back();
    else if (field[0] == '\'' && CsvNeedsQuoteMark(std::string_view(field).substr(1))) f.emplace_back(field.substr(1));
    else f.emplace_back(field);
  }
  return FromFields(f);
}

// Columns are named as in the CSV export. Absent values become JSON null.
nlohmann::json RecordToJson(const BurnRecord& record) {
  const auto fields = Fields(record);
  nlohmann::json json = nlohmann::json::object();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i]) {
      json[kColumns[i]] = nullptr;
      continue;
    }
    // Numeric columns are written as JSON numbers taken from the record itself rather than as
    // their text. Times, images and names stay strings.
    switch (i) {
      case 0: json[kColumns[i]] = record.id; break;
      case 12: json[kColumns[i]] = record.write_entries; break;
      case 13: json[kColumns[i]] = record.failed_bytes; break;
      case 16: json[kColumns[i]] = record.exit_status; break;
      case 17: json[kColumns[i]] = record.requests; break;
      case 18: json[kColumns[i]] = record.duration_us; break;
      default: json[kColumns[i]] = *fields[i]; break;
    }
  }
  return json;
}

BurnRecord RecordFromJson(const nlohmann::json& json) {
  if (!json.is_object()) Bad("a JSON record is not an object");
  std::vector<std::optional<std::string>> f;
  for (const char* name : kColumns) {
    const auto it = json.find(name);
    // A missing member is tolerated only when it is "reason", since that is the only name reached
    // with 19 fields collected.
    if (it == json.end() && f.size() == kColumnsBeforeReason) break;  // written before reasons
    if (it == json.end()) Bad(std::string("the JSON record has no member \"") + name + "\"");
    // Integers are turned back into their decimal text so that FromFields parses them exactly like
    // CSV fields. A fractional number or a boolean is rejected.
    if (it->is_null()) f.emplace_back();
    else if (it->is_string()) f.emplace_back(it->get<std::string>());
    else if (it->is_number_integer()) f.emplace_back(it->dump());
    else Bad(std::string("the JSON record's \"") + name + "\" is neither a text nor a whole number");
  }
  return FromFields(f);
}

}  // namespace qt70::prod
