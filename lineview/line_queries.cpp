// The line view's reports: statements over qt70_records that group and
// count in the database, written once for SQLite and PostgreSQL alike.

#include "line_queries.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "base/iso_time.h"
#include "production/burn_record.h"
#include "production/store.h"

namespace qt70::lineview {

namespace {

using prod::RunOutcome;
using prod::SqlRow;
using prod::SqlValue;
using Json = nlohmann::ordered_json;

// One hour in milliseconds (3,600,000). It is the width of Summary's recent window and of Hourly's
// buckets, and Hourly's SQL writes the same number as the literal 3600000.
constexpr int64_t kHourMs = 3600 * 1000;

// Reads a number the store hands back as text. A NULL column, such as a sum() or max() over no
// rows or a missing failed_bytes, reads as 0, and so does text that does not begin with digits.
int64_t Int(const std::optional<std::string>& text) {
  return text ? std::strtoll(text->c_str(), nullptr, 10) : 0;
}

// The stored names of the outcomes and of the verification. The statements take them as parameters
// instead of having them written into the SQL.
std::string Success() { return prod::OutcomeName(RunOutcome::Success); }
std::string Locked() { return prod::OutcomeName(RunOutcome::Locked); }
std::string Differs() { return prod::VerificationName(prod::Verification::Differs); }

// A unit is skipped when its chip was found locked, unless the chip was
// compared with the configuration and holds another one: that unit failed.
// As SQL over a row of qt70_records, with `locked` and `differs` the
// parameters that hold Locked() and Differs().
std::string SkippedSql(int locked, int differs) {
  // For example, SkippedSql(4, 6) gives "(result = $4 AND verification <> $6)". Each caller picks
  // the numbers that match its own parameter list.
  return "(result = $" + std::to_string(locked) + " AND verification <> $" + std::to_string(differs) + ")";
}

// The tallies of one group. Callers fill failed as the group's total minus passed minus skipped,
// so failed holds every result that is neither.
struct Counts {
  int64_t passed = 0;
  int64_t failed = 0;
  int64_t skipped = 0;
};

// For example, 3 passed, 1 failed and 5 skipped give 3 / 4 = 0.75. With no passed or failed unit
// the yield is JSON null rather than a division by zero.
Json YieldOf(const Counts& c) {
  if (c.passed + c.failed == 0) return nullptr;
  return static_cast<double>(c.passed) / static_cast<double>(c.passed + c.failed);
}

// ordered_json keeps insertion order, so each report lists these four fields in this order.
void PutCounts(Json& into, const Counts& c) {
  into["passed"] = c.passed;
  into["failed"] = c.failed;
  into["skipped"] = c.skipped;
  into["yield"] = YieldOf(c);
}

// The row-by-row form of the SQL classification that Units applies to one record. It must stay in
// step with the `result = Success()` sums and SkippedSql used by the other reports.
const char* OutcomeClass(const std::string& result, const std::string& verification) {
  if (result == Success()) return "passed";
  if (result == Locked() && verification != Differs()) return "skipped";
  return "failed";
}

// A unit's reason: the first line of the one its record keeps
// (`stored_line`), else the one worded from the rest of the record.
std::string UnitReason(const std::optional<std::string>& stored_line, const std::string& result,
                       int exit_status, std::optional<int64_t> failed_bytes) {
  // Trailing carriage returns and spaces are trimmed. A stored line that is empty, or only spaces,
  // falls back to the worded reason.
  if (stored_line) {
    std::string line = *stored_line;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) return line;
  }
  return ReasonOf(result, exit_status, failed_bytes);
}

}  // namespace

// A result name that OutcomeFromName does not know comes back unchanged as its own reason. Success
// gives an empty reason.
std::string ReasonOf(const std::string& result, int exit_status,
                     std::optional<int64_t> failed_bytes) {
  const auto outcome = prod::OutcomeFromName(result);
  if (!outcome) return result;
  switch (*outcome) {
    case RunOutcome::Success:
      return "";
    case RunOutcome::Locked:
      return prod::kReasonAlreadyProgrammed;
    case RunOutcome::BitsFailed:
      // For example, 1 gives "bits not programmed in 1 byte" and 3 gives "... in 3 bytes". A count
      // that is unknown or 0 gives the plain wording.
      if (failed_bytes && *failed_bytes > 0)
        return "bits not programmed in " + std::to_string(*failed_bytes) +
               (*failed_bytes == 1 ? " byte" : " bytes");
      return "bits not programmed";
    case RunOutcome::Differs:
      return "the chip does not hold what the file asked";
    case RunOutcome::Rejected:
      return "configuration rejected";
    case RunOutcome::NoFit:
      return "the configuration does not fit the chip's remaining OTP";
    case RunOutcome::Interrupted:
      return "interrupted: the chip is not locked";
    case RunOutcome::DeviceError:
      // A station records a worker it had to end with 128 + the signal.
      if (exit_status > 128 && exit_status <= 128 + 64)
        return "the run was ended by signal " + std::to_string(exit_status - 128);
      return "device or port error";
  }
  // Reached only when the switch matches none of its cases.
  return result;
}

Json Summary(prod::Store& store, int64_t since_ms, int64_t now_ms) {
  // The start of the last-hour window, which feeds units_per_hour for each station and for the
  // line.
  const int64_t hour_ago = now_ms - kHourMs;
  // One pass over the records of both windows (the asked one and the last
  // hour), grouped by station.
  const std::string sql =
      "SELECT station,"
      " sum(CASE WHEN started_ms >= $1 AND result = $3 THEN 1 ELSE 0 END),"
      " sum(CASE WHEN started_ms >= $1 AND " + SkippedSql(4, 6) + " THEN 1 ELSE 0 END),"
      " sum(CASE WHEN started_ms >= $1 THEN 1 ELSE 0 END),"
      " sum(CASE WHEN started_ms >= $2 THEN 1 ELSE 0 END),"
      " max(ended_ms)"
      " FROM qt70_records WHERE started_ms >= $5 GROUP BY station ORDER BY station";
  Json stations = Json::array();
  Counts line;
  int64_t line_hour = 0;
  // The parameters are $1 since, $2 an hour ago, $3 Success, $4 Locked, $5 the earlier of the two
  // starts, and $6 Differs. Through $5 the WHERE admits the rows of both windows. For example,
  // with since a day back, $5 is since; with since ten minutes back, $5 is an hour ago.
  store.ReadRows(sql, {since_ms, hour_ago, Success(), Locked(), std::min(since_ms, hour_ago), Differs()},
                 [&](const SqlRow& row) {
                   Counts c;
                   c.passed = Int(row[1]);
                   c.skipped = Int(row[2]);
                   // Column 3 counts every unit started since since_ms, so failed is what is left.
                   // For example, 10 units with 7 passed and 1 skipped leave 2 failed.
                   c.failed = Int(row[3]) - c.passed - c.skipped;
                   // Counts every unit started in the last hour, whatever its outcome, skipped
                   // units included.
                   const int64_t hour = Int(row[4]);
                   Json s;
                   // A station appears when it has a record in either window. A station seen only
                   // in the last hour, before since_ms, shows zero counts and a yield of null.
                   s["station"] = row[0].value_or("");
                   PutCounts(s, c);
                   s["units_per_hour"] = hour;
                   // max(ended_ms) is taken over both windows, not only the asked one.
                   s["last_unit"] = row[5] ? Json(FormatIsoTime(Int(row[5]))) : Json(nullptr);
                   stations.push_back(std::move(s));
                   line.passed += c.passed;
                   line.failed += c.failed;
                   line.skipped += c.skipped;
                   line_hour += hour;
                 });
  Json pools = Json::array();
  // The pools come from the store as they are now and do not depend on either window.
  for (const prod::PoolStatus& p : store.ListPools()) pools.push_back(Json(prod::PoolStatusToJson(p)));

  Json doc;
  doc["since"] = FormatIsoTime(since_ms);
  doc["now"] = FormatIsoTime(now_ms);
  // The line's counts are the sums of the station rows gathered above.
  PutCounts(doc, line);
  doc["units_per_hour"] = line_hour;
  doc["stations"] = std::move(stations);
  doc["pools"] = std::move(pools);
  return doc;
}

Json Units(prod::Store& store, const UnitFilter& filter) {
  // Columns 0 to 11 are read by position below: the stored reason's first line is 10 and
  // verification is 11.
  std::string sql =
      "SELECT id, station, target_kind, target, serial, result, exit_status, failed_bytes,"
      " started_ms, duration_us, " +
      store.ReasonFirstLineSql() + ", verification FROM qt70_records";
  std::vector<SqlValue> params;
  // Each filter that is given becomes the next numbered parameter. For example, with station and
  // serial given this appends " WHERE station = $1 AND serial = $2", and the limit then becomes
  // $3.
  auto where = [&](const char* column, const std::optional<std::string>& value) {
    if (!value) return;
    params.emplace_back(*value);
    sql += params.size() == 1 ? " WHERE " : " AND ";
    sql += std::string(column) + " = $" + std::to_string(params.size());
  };
  where("station", filter.station);
  where("result", filter.result);
  where("serial", filter.serial);
  // The limit is always the last parameter, numbered after however many filters were added.
  params.emplace_back(static_cast<int64_t>(filter.limit));
  // id breaks ties between equal start times, so the order of the list is fixed.
  sql += " ORDER BY started_ms DESC, id DESC LIMIT $" + std::to_string(params.size());

  Json units = Json::array();
  store.ReadRows(sql, params, [&](const SqlRow& row) {
    const std::string result = row[5].value_or("");
    const int exit_status = static_cast<int>(Int(row[6]));
    Json u;
    u["id"] = Int(row[0]);
    u["station"] = row[1].value_or("");
    u["target_kind"] = row[2].value_or("");
    u["target"] = row[3].value_or("");
    // A NULL serial stays null in the JSON, while the other text columns fall back to "".
    u["serial"] = row[4] ? Json(*row[4]) : Json(nullptr);
    u["result"] = result;
    u["outcome"] = OutcomeClass(result, row[11].value_or(""));
    // A NULL failed_bytes reads as 0, which ReasonOf words without a byte count.
    u["reason"] = UnitReason(row[10], result, exit_status, Int(row[7]));
    u["started"] = FormatIsoTime(Int(row[8]));
    // Microseconds become seconds: for example, 1,500,000 gives 1.5.
    u["duration_s"] = static_cast<double>(Int(row[9])) / 1e6;
    u["exit_status"] = exit_status;
    units.push_back(std::move(u));
  });
  Json doc;
  doc["units"] = std::move(units);
  return doc;
}

Json Hourly(prod::Store& store, int hours, int64_t now_ms) {
  // Hours are counted from the epoch in UTC. With hours = 24 the window runs from first_hour to
  // last_hour inclusive: 24 slots, indices 0 to 23.
  const int64_t last_hour = now_ms / kHourMs;
  const int64_t first_hour = last_hour - hours + 1;
  const auto n = static_cast<size_t>(hours);
  // Every slot starts at zero, so an hour without records shows 0 passed, 0 failed and 0 skipped.
  std::vector<Counts> line(n);
  std::map<std::string, std::vector<Counts>> stations;
  // Grouped by hour number and station. started_ms / 3600000 must give the same hour number as
  // now_ms / kHourMs does here, or rows would land in the wrong slot.
  store.ReadRows(
      "SELECT started_ms / 3600000, station,"
      " sum(CASE WHEN result = $2 THEN 1 ELSE 0 END),"
      " sum(CASE WHEN " + SkippedSql(3, 4) + " THEN 1 ELSE 0 END),"
      " count(*)"
      " FROM qt70_records WHERE started_ms >= $1 GROUP BY 1, 2",
      {first_hour * kHourMs, Success(), Locked(), Differs()}, [&](const SqlRow& row) {
        const int64_t hour = Int(row[0]);
        if (hour < first_hour || hour > last_hour) return;  // a record from the future
        const auto at = static_cast<size_t>(hour - first_hour);
        Counts c;
        c.passed = Int(row[2]);
        c.skipped = Int(row[3]);
        c.failed = Int(row[4]) - c.passed - c.skipped;
        auto& per = stations[row[1].value_or("")];
        // resize keeps the slots already filled, and a station seen for the first time gets n
        // zeroed slots.
        per.resize(n);
        per[at] = c;
        line[at].passed += c.passed;
        line[at].failed += c.failed;
        line[at].skipped += c.skipped;
      });

  // Splits counts into parallel arrays with one entry per hour. Only the line's series carries
  // yield, so station objects have no yield array.
  auto series = [](const std::vector<Counts>& counts, Json& into, bool with_yield) {
    Json passed = Json::array(), failed = Json::array(), skipped = Json::array(),
         yield = Json::array();
    for (const Counts& c : counts) {
      passed.push_back(c.passed);
      failed.push_back(c.failed);
      skipped.push_back(c.skipped);
      yield.push_back(YieldOf(c));
    }
    into["passed"] = std::move(passed);
    into["failed"] = std::move(failed);
    into["skipped"] = std::move(skipped);
    if (with_yield) into["yield"] = std::move(yield);
  };
  Json doc;
  doc["hours"] = hours;
  Json start = Json::array();
  // Each hour's start time, n entries, which line up with the count arrays by index.
  for (int64_t h = first_hour; h <= last_hour; ++h) start.push_back(FormatIsoTime(h * kHourMs));
  doc["start"] = std::move(start);
  series(line, doc, true);
  Json list = Json::array();
  // std::map keeps the stations in name order.
  for (const auto& [name, counts] : stations) {
    Json s;
    s["station"] = name;
    series(counts, s, false);
    list.push_back(std::move(s));
  }
  doc["stations"] = std::move(list);
  return doc;
}

Json Failures(prod::Store& store, int64_t since_ms, int64_t now_ms) {
  // Grouped in the database by what the reason is made of (the first line
  // of the reason a record keeps, else its result and exit status); groups
  // whose reasons read the same are then merged.
  std::map<std::pair<std::string, std::string>, int64_t> counts;
  int64_t total = 0;
  store.ReadRows(
      "SELECT result, exit_status, " + store.ReasonFirstLineSql() +
          ", count(*) FROM qt70_records"
          " WHERE started_ms >= $1 AND result <> $2 AND NOT " + SkippedSql(3, 4) + " GROUP BY 1, 2, 3",
      {since_ms, Success(), Locked(), Differs()}, [&](const SqlRow& row) {
        const std::string result = row[0].value_or("");
        const int64_t n = Int(row[3]);
        // The byte count is not one of the grouping columns, so a bits-failed reason is worded
        // without it.
        counts[{result, UnitReason(row[2], result, static_cast<int>(Int(row[1])), std::nullopt)}] += n;
        total += n;
      });
  std::vector<std::pair<std::pair<std::string, std::string>, int64_t>> causes(counts.begin(),
                                                                                counts.end());
  // Largest first; equal counts by result and reason, so that the order is stable.
  std::stable_sort(causes.begin(), causes.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  Json list = Json::array();
  // For example, counts of 6, 3 and 1 out of 10 give shares of 0.6, 0.3 and 0.1, and cumulative
  // values of 0.6, 0.9 and 1.0.
  int64_t running = 0;
  for (const auto& [key, n] : causes) {
    running += n;
    Json c;
    c["result"] = key.first;
    c["reason"] = key.second;
    c["count"] = n;
    // total is above zero whenever this loop runs, since each group the database returns counts at
    // least one row.
    c["share"] = static_cast<double>(n) / static_cast<double>(total);
    c["cumulative"] = static_cast<double>(running) / static_cast<double>(total);
    list.push_back(std::move(c));
  }
  Json doc;
  doc["since"] = FormatIsoTime(since_ms);
  doc["now"] = FormatIsoTime(now_ms);
  doc["failed"] = total;
  doc["causes"] = std::move(list);
  return doc;
}

}  // namespace qt70::lineview
