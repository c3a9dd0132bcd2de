// qt70otp records: exports the records of the runs, oldest first, as CSV
// (the default) or JSON, all of them or those of one serial number or since
// a time.

#include <iostream>

#include "base/escape.h"
#include "base/iso_time.h"
#include "cli.h"
#include "json_report.h"
#include "production/burn_record.h"
#include "production/store.h"

namespace qt70::cli {

// Checks the options, then builds an export format and a record filter from them, opens the store
// for reading and writes the matching records to stdout, or into the JSON document when one is
// asked for. A store error is printed and ends the command with kExitUsage.
int cmd_records(const Options& options) {
  if (!options.positional.empty()) return Usage("records takes no " + options.positional[0]);
  prod::ExportFormat format = prod::ExportFormat::Csv;
  // Without --format the export stays CSV; a name that ExportFormatFromName does not know is a
  // usage error.
  if (!options.format.empty()) {
    const auto named = prod::ExportFormatFromName(options.format);
    if (!named) return Usage("--format " + options.format + ": use csv or json");
    format = *named;
  }
  prod::RecordFilter filter;
  if (!options.serial.empty()) filter.serial = options.serial;
  if (!options.since.empty()) {
    std::string problem;
    // A time that does not parse leaves since_ms empty and the reason in problem.
    filter.since_ms = ParseIsoTime(options.since, &problem);
    if (!filter.since_ms) return Usage("--since " + options.since + ": " + problem);
  }
  try {
    auto store = prod::Store::OpenForReading(options.db);
    // Spool notes go to stderr, so stdout holds only the export.
    for (const std::string& note : store->SpoolReplayed().notes)
      std::cerr << "qt70otp: " << EscapeControls(note) << '\n';
    // With a JSON document the records fill its "records" array and --format is not used.
    if (options.doc) {
      nlohmann::ordered_json& list = (*options.doc)["records"] = nlohmann::ordered_json::array();
      store->ForEachRecord(filter, [&list](const prod::BurnRecord& r) {
        list.push_back(nlohmann::ordered_json(prod::RecordToJson(r)));
      });
      return kExitOk;
    }
    prod::ExportRecords(*store, filter, format, std::cout);
  } catch (const prod::StoreError& e) {
    std::cerr << "qt70otp: " << EscapeControls(e.what()) << '\n';
    return kExitUsage;
  }
  return kExitOk;
}

}  // namespace qt70::cli
