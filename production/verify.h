// Verification of a chip against a configuration, writing nothing: every
// field the configuration requests is compared with the value the chip uses
// at power-up, decoded from one 512-byte image of its OTP memory, together
// with the valid flag of each requested group and the lock bit.
//
// The value the chip uses is the field's primary copy, or, when stored
// address/value pairs override the field, what those pairs give as the
// settings readback decodes them (later pairs win; a string runs until a
// zero value; a multi-byte field takes consecutive pairs). Register fields
// without a pair read 0. The two configuration bytes compare in their masks
// only (0x02 and 0x0F). A bit the chip holds that the request lacks, in a
// field that no pair can override, is a conflict: programming can never
// reach the request.
//
// Use: the caller reads the 512 bytes once, loads the configuration into
// an engine whose reader is the configuration files (LoadVerifyRequest),
// calls VerifyImage, prints RenderVerifyTable or VerifyJson, and exits with
// VerifyExitStatus. After a programming run the run's engine holds the
// request already: VerifyImage on the image read after the run needs no
// second parse.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/run_outcome.h"
#include "engine/config_reader.h"
#include "engine/otp_engine.h"
#include "engine/otp_types.h"

namespace qt70::prod {

// Exit statuses of a verification: everything matches and the chip is
// locked, or the chip does not hold what the configuration asks.
constexpr int kVerifyExitMatches = kExitOk;
constexpr int kVerifyExitDiffers = kExitDiffers;

enum class VerifyOutcome {
  Match,
  Differs,   // programming could still reach the request
  Conflict,  // the chip holds a bit the request lacks, in a field no pair can override
};

enum class VerifyRowKind {
  Field,      // one field of the field table
  Pair,       // one register the file's ADDRESS_VALUE pairs set
  ValidFlag,  // the valid flag of a group the file requests
  Lock,       // the lock bit
};

// Where the chip's value of a row comes from.
enum class ChipSource {
  PrimaryCopy,  // the field's bytes at its OTP address
  Pairs,        // stored address/value pairs that override the field
  NoPair,       // a register with no stored pair: it reads 0 (or, for a
                // requested ADDRESS_VALUE register, has no value at all)
  ControlByte,  // the valid flags (0x004) or the lock bit (0x003)
};

struct VerifyRow {
  VerifyRowKind kind = VerifyRowKind::Field;
  std::string field;      // "USB_VENDOR_ID", "ADDRESS_VALUE[0x300]", "USB valid flag", "lock bit"
  std::string chip;       // the chip's value as the table shows it
  std::string requested;  // the requested value as the table shows it
  VerifyOutcome outcome = VerifyOutcome::Match;
  ChipSource source = ChipSource::PrimaryCopy;
  // For a conflict: the bits the chip holds that the request lacks.
  uint8_t conflictBits = 0;
  // The same values for the JSON form: numbers, text (UTF-8), the line
  // coding as an object, flags as booleans; null for a register that the
  // chip has no pair for.
  nlohmann::json chipValue;
  nlohmann::json requestedValue;
};

struct VerifyOptions {
  // An unlocked chip passes (e.g. a chip to be completed by a later run).
  bool unlockedOk = false;
};

struct VerifyReport {
  // Field rows in field-table order (the ADDRESS_VALUE registers at the
  // table's ADDRESS_VALUE entry), then the valid-flag rows, then the lock.
  std::vector<VerifyRow> rows;
  // Field, pair and valid-flag rows whose outcome is not Match; the lock
  // row is not counted here.
  unsigned differing = 0;
  bool locked = false;
  bool unlockedOk = false;

  // The chip is unlocked and that was not accepted.
  bool LockMissing() const { return !locked && !unlockedOk; }
  bool Passed() const { return differing == 0 && !LockMissing(); }
};

// Clears the requested part of the engine's records and its three request
// flags, then has `reader` parse `path` into them. False when the reader
// rejected the file (it has told the operator why) or met an unsupported
// version; the caller exits with status 1 then.
bool LoadVerifyRequest(COtpEngine& engine, IConfigReader& reader, const char* path);

// Decodes `image` into the engine's device part (the `dev` members, the
// stored pairs, the valid flags and the lock bit; what eval_all_otp sets)
// and compares it with the request the engine holds. Sends no request to
// the chip; the requested part and the write list stay as they are.
VerifyReport VerifyImage(COtpEngine& engine, std::span<const uint8_t, kOtpSize> image,
                         const VerifyOptions& options = {});

// "chip matches CONFIG" or "chip differs from CONFIG in N field(s)", with
// "; the chip is not locked" added when LockMissing(). `config` is the name
// the caller shows for the configuration (the path as given).
std::string VerifyVerdict(const VerifyReport& report, std::string_view config);

// The fields (field, pair and valid-flag rows) that do not match, by
// name, in the report's order; the lock row is not one. With
// `serial_own` the serial number is left out too: a chip of a serial pool
// holds the number it was given, the request the number just taken.
std::vector<std::string> DifferingFields(const VerifyReport& report, bool serial_own);

// `first_line`, followed by a line that names `fields` (", " between
// them) when there are any: a reason with its details.
std::string WithFieldNames(std::string first_line, const std::vector<std::string>& fields);

// Why a locked chip that holds another configuration fails:
// "locked with another configuration: N field(s) differ" (`count` is N as
// text), with the fields that differ on a second line when any are named.
std::string LockedWithAnotherConfiguration(std::string_view count,
                                           const std::vector<std::string>& fields);

// The table (field, chip, requested, outcome; a header line and one line a
// row, columns aligned) followed by the verdict line. Texts from the chip
// and the file are printed with their control characters escaped.
std::string RenderVerifyTable(const VerifyReport& report, std::string_view config);

// One JSON document: config, verdict, differing, locked, unlocked_ok,
// exit_status and the rows (field, kind, chip, requested, outcome, source,
// and conflict_bits for a conflict).
nlohmann::json VerifyJson(const VerifyReport& report, std::string_view config);

// kVerifyExitMatches when everything matches and the chip is locked (or an
// unlocked chip was accepted), else kVerifyExitDiffers.
int VerifyExitStatus(const VerifyReport& report);

// The outcome as the table shows it: "match", "DIFFERS", "conflict".
const char* OutcomeText(VerifyOutcome outcome);

}  // namespace qt70::prod
