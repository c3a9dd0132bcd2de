// qt70otp plan CONFIG.xml: the dry run. Reads and decodes the chip and
// builds the write list exactly as a programming run would, prints it with
// a short summary, and programs nothing.

#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

#include "cli.h"
#include "engine/trace.h"
#include "json_report.h"
#include "run_exit.h"
#include "signals.h"
#include "target.h"

namespace qt70::cli {

namespace {

// A field left as the chip holds it: its request conflicts with the chip.
bool InConflict(const mlc_tag& tag) {
  return tag.type == TYPE_MLC8    ? static_cast<const mlc_8*>(tag.record)->err != 0
         : tag.type == TYPE_MLC16 ? static_cast<const mlc_16*>(tag.record)->err != 0
                                  : false;
}

// Fields that cannot take their value in place go to one pair per byte: the
// fields, in list order, with their number of pairs.
std::vector<std::pair<const char*, uint32_t>> OverriddenFields(const COtpEngine& engine) {
  std::vector<std::pair<const char*, uint32_t>> fields;
  for (uint32_t i = 0; i < engine.m_nOverrideCount;) {
    const char* name = engine.m_overrideComment[i];
    uint32_t n = 0;
    while (i < engine.m_nOverrideCount && engine.m_overrideComment[i] == name) ++i, ++n;
    fields.emplace_back(name ? name : "", n);
  }
  return fields;
}

void PrintSummary(const COtpEngine& engine) {
  const unsigned before = engine.m_devAddressValues.count;
  const unsigned after = before + engine.m_nPairsQueued + engine.m_nPairOverflow;
  std::printf("Summary: %u write-list entries (of %u).\n",
              engine.m_nWriteCount + engine.m_nWriteOverflow, kListCapacity);
  std::printf("Address/value pairs: %u used before, %u after (of %u).\n", before, after, kMaxPairs);

  std::printf("Fields written as pairs instead of their primary copy:");
  const auto overridden = OverriddenFields(engine);
  if (overridden.empty()) std::printf(" none");
  for (size_t i = 0; i < overridden.size(); ++i)
    std::printf("%s %s (%u pair%s)", i == 0 ? "" : ",", overridden[i].first, overridden[i].second,
                overridden[i].second == 1 ? "" : "s");
  std::printf(".\n");

  bool conflict = false;
  for (const mlc_tag& tag : engine.m_tags) {
    if (!InConflict(tag)) continue;
    std::printf("%s %s", conflict ? "," : "Conflicts, left as the chip holds them:", tag.name);
    conflict = true;
  }
  if (conflict) std::printf(".\n");
  if (engine.m_nMissingFields)
    std::printf("Fields missing from a valid-flag group: %d (see the ERROR lines above).\n",
                engine.m_nMissingFields);
  if (!engine.list_fits()) {
    char shortfall[256];
    engine.describe_shortfall(shortfall, sizeof shortfall);
    std::printf("Does not fit the chip's remaining OTP: %s.\n", shortfall);
  }
  std::printf("Nothing was programmed.\n");
}

// The plan as JSON: the list and the figures of the summary.
void DescribePlan(const COtpEngine& engine, nlohmann::ordered_json& doc) {
  nlohmann::ordered_json& list = doc["write_list"] = nlohmann::ordered_json::array();
  for (uint32_t i = 0; i < engine.m_nWriteCount; ++i)
    list.push_back({{"address", engine.m_writeAddress[i]},
                    {"value", engine.m_writeValue[i]},
                    {"comment", engine.m_writeComment[i] ? engine.m_writeComment[i] : ""}});
  doc["entries"] = engine.m_nWriteCount + engine.m_nWriteOverflow;
  doc["entries_capacity"] = kListCapacity;
  const unsigned before = engine.m_devAddressValues.count;
  doc["pairs"] = {{"before", before},
                  {"after", before + engine.m_nPairsQueued + engine.m_nPairOverflow},
                  {"capacity", kMaxPairs}};
  nlohmann::ordered_json& overrides = doc["overrides"] = nlohmann::ordered_json::array();
  for (const auto& [field, pairs] : OverriddenFields(engine))
    overrides.push_back({{"field", field}, {"pairs", pairs}});
  nlohmann::ordered_json& conflicts = doc["conflicts"] = nlohmann::ordered_json::array();
  for (const mlc_tag& tag : engine.m_tags)
    if (InConflict(tag)) conflicts.push_back(tag.name);
  doc["missing_fields"] = engine.m_nMissingFields;
  doc["locked"] = engine.m_bDevLocked != 0;
  doc["fits"] = engine.list_fits();
  if (!engine.list_fits()) {
    char shortfall[256];
    engine.describe_shortfall(shortfall, sizeof shortfall);
    doc["shortfall"] = shortfall;
  }
}

int PlanVerb(const Options& options, Session& session) {
  if (const int status = OpenTarget(options, session); status != kExitOk) return status;

  COtpEngine& engine = session.engine;
  session.files.m_strXmlFile = options.positional[0];
  const int prepared = RunCuttable(
      [&] { return engine.prepare_run() ? kExitOk : ExitForRun(engine, session.files); },
      [&] { engine.otp_set_read(); });
  if (prepared != kExitOk) return prepared;

  // A trace level above 1 has printed the list already, as the run does.
  if (verbose <= 1) engine.print_otp_write_list();
  std::fflush(stdout);
  PrintSummary(engine);
  std::fflush(stdout);

  // What the run would say next, in the order it would say it.
  if (engine.m_bDevLocked) {
    session.ui.MessageBox("ERROR: Device is locked.  Stopping Now.", "Error", MB_ICONERROR);
    return kExitLocked;
  }
  if (!engine.list_fits()) {
    char shortfall[256], text[400];
    engine.describe_shortfall(shortfall, sizeof shortfall);
    std::snprintf(text, sizeof text,
                  "ERROR: The configuration does not fit the chip's remaining OTP: %s.  "
                  "Nothing was programmed.",
                  shortfall);
    session.ui.MessageBox(text, "Error", MB_ICONERROR);
    return kExitNoFit;
  }
  return kExitOk;
}

}  // namespace

int cmd_plan(const Options& options) {
  if (options.positional.size() != 1) return Usage("plan needs exactly one CONFIG.xml");
  Session session;
  const int status = PlanVerb(options, session);
  if (options.doc) {
    nlohmann::ordered_json& doc = *options.doc;
    doc["result"] = RunResultName(session.engine, status);
    // The list exists once the run was prepared.
    if (session.engine.m_runResult == COtpEngine::RunResult::Prepared)
      DescribePlan(session.engine, doc);
  }
  return status;
}

}  // namespace qt70::cli
