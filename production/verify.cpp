// Comparing the value the chip uses at power-up for every requested field
// with the request, on one OTP image. The image is decoded by the engine
// (fields, pairs, override test, compatibility rule) and the stored pairs by
// the settings readback's walk, so that verification sees the chip exactly
// as programming and the readback do.

#include "verify.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/escape.h"
#include "base/latin1.h"
#include "device/readback.h"
#include "serial_config.h"

namespace qt70::prod {

namespace {

using nlohmann::json;

std::string Hex(const char* format, unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The text of `size` bytes up to the first NUL.
std::string TextUpToNul(const char* bytes, size_t size) {
  size_t n = 0;
  while (n < size && bytes[n] != 0) ++n;
  return std::string(bytes, n);
}

// JSON holds UTF-8 only: a text that is not UTF-8 (a path, say) is taken as
// 8-bit text, as the tool's messages take it.
std::string JsonText(std::string_view text) {
  std::string utf8(text);
  try {
    (void)json(utf8).dump();
  } catch (const json::exception&) {
    utf8 = Latin1ToUtf8(text);
  }
  return utf8;
}

std::string Quoted(const std::string& text) { return QuoteEscaped(text); }

std::string WithSource(std::string text, ChipSource source) {
  if (source == ChipSource::Pairs) text += " (pairs)";
  if (source == ChipSource::NoPair) text += " (no pair)";
  return text;
}

// The seven line-coding items as stored: bytes 0-3 the data rate, then the
// char format, parity and data bits. From pairs the last three are whole
// 12-bit values, as the readback takes them.
struct LineItems {
  uint16_t item[7] = {};
};

uint32_t Baud(const LineItems& line) {
  return line.item[0] | line.item[1] << 8 | line.item[2] << 16 |
         static_cast<uint32_t>(line.item[3]) << 24;
}

std::string LineText(const LineItems& line) {
  char text[96];
  std::snprintf(text, sizeof text, "%u bit/s, format %u, parity %u, %u data bits", Baud(line),
                line.item[4], line.item[5], line.item[6]);
  return text;
}

json LineJson(const LineItems& line) {
  return json{{"baud", Baud(line)},
              {"char_format", line.item[4]},
              {"parity", line.item[5]},
              {"data_bits", line.item[6]}};
}

// The mask of the bits of a configuration byte that the field holds; the
// whole byte for every other 8-bit field.
uint8_t FieldMask(uint32_t address) {
  if (address == kOtpConfig0) return 0x02;
  if (address == kOtpConfig3) return 0x0F;
  return 0xFF;
}

// What the pairs give for the 8- and 16-bit field at register `reg`.
std::optional<uint16_t> PairNumber(const PairFieldValues& f, uint32_t reg) {
  switch (reg) {
    case kPairRegVendorId: return f.vendorId;
    case kPairRegProductId: return f.productId;
    case kPairRegAttributes:
      return f.attributes ? std::optional<uint16_t>(*f.attributes) : std::nullopt;
    case kPairRegMaxPower:
      return f.maxPower ? std::optional<uint16_t>(*f.maxPower) : std::nullopt;
    default: return std::nullopt;
  }
}

const std::optional<std::string>* PairString(const PairFieldValues& f, uint32_t reg) {
  switch (reg) {
    case kPairRegManufacturer: return &f.manufacturer;
    case kPairRegProduct: return &f.product;
    case kPairRegSerialNumber: return &f.serialNumber;
    default: return nullptr;
  }
}

class Comparer {
 public:
  Comparer(COtpEngine& engine, VerifyReport& report) : m_engine(engine), m_report(report) {
    const mlc_av& stored = engine.m_devAddressValues;
    const unsigned count = stored.count < kMaxPairs ? stored.count : kMaxPairs;
    for (unsigned i = 0; i < count; ++i) m_pairs[i] = {stored.address[i], stored.value[i]};
    m_fromPairs = DecodePairFields(m_pairs, count);
    m_pairCount = count;
  }

  void Field(mlc_tag& tag) {
    switch (tag.type) {
      case TYPE_MLC8: Number(tag, 8); break;
      case TYPE_MLC16: Number(tag, 16); break;
      case TYPE_STRING: String(tag); break;
      case TYPE_LINE: Line(tag); break;
      case TYPE_AV: RequestedPairs(tag); break;
      case TYPE_GEN: Register(tag); break;
      default: break;
    }
  }

  void Flags() {
    const struct {
      const char* name;
      int requested, chip;
    } groups[] = {
        {"USB valid flag", m_engine.m_bXmlUsbValid, m_engine.m_bDevUsbValid},
        {"strings valid flag", m_engine.m_bXmlStringsValid, m_engine.m_bDevStringsValid},
        {"line coding valid flag", m_engine.m_bXmlLineValid, m_engine.m_bDevLineValid},
    };
    for (const auto& g : groups) {
      if (!g.requested) continue;
      VerifyRow row;
      row.kind = VerifyRowKind::ValidFlag;
      row.field = g.name;
      row.source = ChipSource::ControlByte;
      row.chip = g.chip ? "set" : "clear";
      row.requested = "set";
      row.chipValue = g.chip != 0;
      row.requestedValue = true;
      // A clear flag can still be set by programming.
      Add(std::move(row), g.chip ? VerifyOutcome::Match : VerifyOutcome::Differs);
    }
  }

  void Lock(bool unlockedOk) {
    const bool locked = m_engine.m_bDevLocked != 0;
    VerifyRow row;
    row.kind = VerifyRowKind::Lock;
    row.field = "lock bit";
    row.source = ChipSource::ControlByte;
    row.chip = locked ? "locked" : "unlocked";
    row.requested = unlockedOk ? "any" : "locked";
    row.chipValue = locked;
    row.requestedValue = unlockedOk ? json(nullptr) : json(true);
    row.outcome = locked || unlockedOk ? VerifyOutcome::Match : VerifyOutcome::Differs;
    m_report.locked = locked;
    m_report.unlockedOk = unlockedOk;
    m_report.rows.push_back(std::move(row));
  }

 private:
  void Add(VerifyRow row, VerifyOutcome outcome) {
    row.outcome = outcome;
    if (outcome != VerifyOutcome::Match) ++m_report.differing;
    m_report.rows.push_back(std::move(row));
  }

  // USB identifiers, attributes, power and the two configuration bytes.
  void Number(mlc_tag& tag, int bits) {
    unsigned requested, chip;
    if (bits == 8) {
      const auto* rec = static_cast<const mlc_8*>(tag.record);
      if (rec->req == 0) return;
      const uint8_t mask = FieldMask(tag.address);
      requested = rec->xml & mask;
      chip = rec->dev;  // already masked by the decoding
    } else {
      const auto* rec = static_cast<const mlc_16*>(tag.record);
      if (rec->req == 0) return;
      requested = rec->xml;
      chip = rec->dev;
    }
    ChipSource source = ChipSource::PrimaryCopy;
    if (m_engine.is_overridden(&tag)) {
      // A pair inside the field's range that the readback does not decode
      // as this field (say one for the high byte alone) leaves the primary
      // copy standing, as the readback shows it.
      if (const std::optional<uint16_t> value = PairNumber(m_fromPairs, tag.override)) {
        chip = *value;
        source = ChipSource::Pairs;
      }
    }
    const char* format = bits == 8 ? "0x%02X" : "0x%04X";
    VerifyRow row;
    row.field = tag.name;
    row.source = source;
    row.chip = WithSource(Hex(format, chip), source);
    row.requested = Hex(format, requested);
    row.chipValue = chip;
    row.requestedValue = requested;
    if (chip == requested) return Add(std::move(row), VerifyOutcome::Match);
    // Without an override register nothing but the primary copy can carry
    // the field, and a bit it holds can never leave it.
    if (tag.override == 0) {
      const uint8_t held = m_engine.value_not_compatible(tag.address, static_cast<uint8_t>(chip),
                                                         static_cast<uint8_t>(requested));
      if (held) {
        row.conflictBits = held;
        return Add(std::move(row), VerifyOutcome::Conflict);
      }
    }
    Add(std::move(row), VerifyOutcome::Differs);
  }

  // A USB string, compared as its characters up to the NUL.
  void String(mlc_tag& tag) {
    const auto* rec = static_cast<const mlc_string*>(tag.record);
    // Programming writes no string unless the strings group is requested.
    if (!m_engine.m_bXmlStringsValid || rec->req == 0) return;
    const size_t length = rec->req < sizeof rec->xml ? rec->req : sizeof rec->xml;
    const std::string requested = TextUpToNul(rec->xml, length);
    std::string chip = TextUpToNul(rec->dev, sizeof rec->dev);
    ChipSource source = ChipSource::PrimaryCopy;
    if (m_engine.is_overridden(&tag)) {
      const std::optional<std::string>* text = PairString(m_fromPairs, tag.override);
      if (text && *text) {
        chip = **text;
        source = ChipSource::Pairs;
      }
    }
    VerifyRow row;
    row.field = tag.name;
    row.source = source;
    row.chip = WithSource(Quoted(chip), source);
    row.requested = Quoted(requested);
    row.chipValue = Latin1ToUtf8(chip);
    row.requestedValue = Latin1ToUtf8(requested);
    Add(std::move(row), chip == requested ? VerifyOutcome::Match : VerifyOutcome::Differs);
  }

  // The default line coding, compared item by item over the bytes that
  // programming writes (all seven for any file the writer saves).
  void Line(mlc_tag& tag) {
    const auto* rec = static_cast<const mlc_line*>(tag.record);
    if (!m_engine.m_bXmlLineValid || rec->req == 0) return;
    const size_t length = rec->req < sizeof rec->xml ? rec->req : sizeof rec->xml;
    LineItems requested, chip;
    for (size_t k = 0; k < 7; ++k) {
      requested.item[k] = rec->xml[k];
      chip.item[k] = rec->dev[k];
    }
    ChipSource source = ChipSource::PrimaryCopy;
    if (m_engine.is_overridden(&tag) && m_fromPairs.lineCoding) {
      const PairFieldValues::LineCoding& line = *m_fromPairs.lineCoding;
      for (size_t k = 0; k < 4; ++k) chip.item[k] = (line.baud >> (8 * k)) & 0xFF;
      chip.item[4] = line.charFormat;
      chip.item[5] = line.parity;
      chip.item[6] = line.dataBits;
      source = ChipSource::Pairs;
    }
    bool same = true;
    for (size_t k = 0; k < length; ++k) same = same && chip.item[k] == requested.item[k];
    VerifyRow row;
    row.field = tag.name;
    row.source = source;
    row.chip = WithSource(LineText(chip), source);
    row.requested = LineText(requested);
    row.chipValue = LineJson(chip);
    row.requestedValue = LineJson(requested);
    Add(std::move(row), same ? VerifyOutcome::Match : VerifyOutcome::Differs);
  }

  // A register field: what its pairs give, or 0 without a pair. A requested
  // 0 therefore matches a chip with no pair for it.
  void Register(mlc_tag& tag) {
    const auto* rec = static_cast<const mlc_gen*>(tag.record);
    if (rec->req == 0) return;
    const std::optional<uint16_t>* value =
        m_fromPairs.RegisterField(static_cast<uint16_t>(tag.override));
    const bool paired = value && *value;
    const unsigned chip = paired ? **value : 0;
    const ChipSource source = paired ? ChipSource::Pairs : ChipSource::NoPair;
    VerifyRow row;
    row.field = tag.name;
    row.source = source;
    row.chip = WithSource(Hex("0x%02X", chip), source);
    row.requested = Hex("0x%02X", rec->xml);
    row.chipValue = chip;
    row.requestedValue = rec->xml;
    Add(std::move(row), chip == rec->xml ? VerifyOutcome::Match : VerifyOutcome::Differs);
  }

  // The file's own pairs: one row per register, in the order the file first
  // names it. The file's last value for a register is the one it asks for,
  // and the chip's last stored pair for it is the one the chip uses.
  void RequestedPairs(mlc_tag& tag) {
    const auto* rec = static_cast<const mlc_av*>(tag.record);
    const unsigned count = rec->count < kMaxPairs ? rec->count : kMaxPairs;
    for (unsigned i = 0; i < count; ++i) {
      const uint16_t reg = rec->address[i];
      bool seen = false;
      for (unsigned k = 0; k < i && !seen; ++k) seen = rec->address[k] == reg;
      if (seen) continue;
      uint16_t requested = rec->value[i];
      for (unsigned k = i + 1; k < count; ++k)
        if (rec->address[k] == reg) requested = rec->value[k];
      std::optional<uint16_t> chip;
      for (unsigned k = 0; k < m_pairCount; ++k)
        if (m_pairs[k].address == reg) chip = m_pairs[k].value;

      VerifyRow row;
      row.kind = VerifyRowKind::Pair;
      row.field = std::string(tag.name) + Hex("[0x%03X]", reg);
      row.source = chip ? ChipSource::Pairs : ChipSource::NoPair;
      row.chip = chip ? Hex("0x%02X", *chip) : "none";
      row.requested = Hex("0x%02X", requested);
      row.chipValue = chip ? json(*chip) : json(nullptr);
      row.requestedValue = requested;
      Add(std::move(row), chip == requested ? VerifyOutcome::Match : VerifyOutcome::Differs);
    }
  }

  COtpEngine& m_engine;
  VerifyReport& m_report;
  OtpPair m_pairs[kMaxPairs] = {};
  unsigned m_pairCount = 0;
  PairFieldValues m_fromPairs;
};

const char* KindText(VerifyRowKind kind) {
  switch (kind) {
    case VerifyRowKind::Field: return "field";
    case VerifyRowKind::Pair: return "pair";
    case VerifyRowKind::ValidFlag: return "valid_flag";
    case VerifyRowKind::Lock: return "lock";
  }
  return "field";
}

const char* SourceText(ChipSource source) {
  switch (source) {
    case ChipSource::PrimaryCopy: return "primary";
    case ChipSource::Pairs: return "pairs";
    case ChipSource::NoPair: return "no_pair";
    case ChipSource::ControlByte: return "control_byte";
  }
  return "primary";
}

}  // namespace

bool LoadVerifyRequest(COtpEngine& engine, IConfigReader& reader, const char* path) {
  engine.initialize_tags();
  engine.m_bXmlUsbValid = 0;
  engine.m_bXmlStringsValid = 0;
  engine.m_bXmlLineValid = 0;
  const int parsed = reader.parseDoc(path);
  return parsed != 0 && !reader.ExitRequested();
}

VerifyReport VerifyImage(COtpEngine& engine, std::span<const uint8_t, kOtpSize> image,
                         const VerifyOptions& options) {
  engine.eval_all_otp(image.data());
  VerifyReport report;
  Comparer compare(engine, report);
  for (mlc_tag& tag : engine.m_tags) compare.Field(tag);
  compare.Flags();
  compare.Lock(options.unlockedOk);
  return report;
}

std::string VerifyVerdict(const VerifyReport& report, std::string_view config) {
  std::string text = report.differing == 0
                         ? "chip matches " + std::string(config)
                         : "chip differs from " + std::string(config) + " in " +
                               std::to_string(report.differing) + " field(s)";
  if (report.LockMissing()) text += "; the chip is not locked";
  return text;
}

std::vector<std::string> DifferingFields(const VerifyReport& report, bool serial_own) {
  std::vector<std::string> fields;
  for (const VerifyRow& row : report.rows) {
    if (row.kind == VerifyRowKind::Lock || row.outcome == VerifyOutcome::Match) continue;
    if (serial_own && row.kind == VerifyRowKind::Field && row.field == kSerialNumberField) continue;
    fields.push_back(row.field);
  }
  return fields;
}

std::string WithFieldNames(std::string first_line, const std::vector<std::string>& fields) {
  std::string named;
  for (const std::string& field : fields) named += (named.empty() ? "" : ", ") + field;
  if (!named.empty()) first_line += "\n" + named;
  return first_line;
}

std::string LockedWithAnotherConfiguration(std::string_view count,
                                           const std::vector<std::string>& fields) {
  return WithFieldNames(
      "locked with another configuration: " + std::string(count) + " field(s) differ", fields);
}

std::string RenderVerifyTable(const VerifyReport& report, std::string_view config) {
  struct Line {
    std::string field, chip, requested, outcome;
  };
  std::vector<Line> lines;
  lines.push_back({"field", "chip", "requested", "outcome"});
  for (const VerifyRow& row : report.rows)
    lines.push_back({row.field, row.chip, row.requested, OutcomeText(row.outcome)});
  size_t w[3] = {};
  for (const Line& l : lines) {
    w[0] = std::max(w[0], l.field.size());
    w[1] = std::max(w[1], l.chip.size());
    w[2] = std::max(w[2], l.requested.size());
  }
  std::string out;
  for (const Line& l : lines) {
    out += l.field + std::string(w[0] - l.field.size() + 2, ' ');
    out += l.chip + std::string(w[1] - l.chip.size() + 2, ' ');
    out += l.requested + std::string(w[2] - l.requested.size() + 2, ' ');
    out += l.outcome + "\n";
  }
  out += VerifyVerdict(report, EscapeControls(config)) + "\n";
  return out;
}

json VerifyJson(const VerifyReport& report, std::string_view config) {
  json rows = json::array();
  for (const VerifyRow& row : report.rows) {
    json r{{"field", row.field},
           {"kind", KindText(row.kind)},
           {"chip", row.chipValue},
           {"requested", row.requestedValue},
           {"outcome", row.outcome == VerifyOutcome::Match     ? "match"
                       : row.outcome == VerifyOutcome::Differs ? "differs"
                                                               : "conflict"},
           {"source", SourceText(row.source)}};
    if (row.outcome == VerifyOutcome::Conflict) r["conflict_bits"] = row.conflictBits;
    rows.push_back(std::move(r));
  }
  return json{{"config", JsonText(config)},
              {"verdict", JsonText(VerifyVerdict(report, config))},
              {"differing", report.differing},
              {"locked", report.locked},
              {"unlocked_ok", report.unlockedOk},
              {"exit_status", VerifyExitStatus(report)},
              {"rows", std::move(rows)}};
}

int VerifyExitStatus(const VerifyReport& report) {
  return report.Passed() ? kVerifyExitMatches : kVerifyExitDiffers;
}

const char* OutcomeText(VerifyOutcome outcome) {
  switch (outcome) {
    case VerifyOutcome::Match: return "match";
    case VerifyOutcome::Differs: return "DIFFERS";
    case VerifyOutcome::Conflict: return "conflict";
  }
  return "DIFFERS";
}

}  // namespace qt70::prod
