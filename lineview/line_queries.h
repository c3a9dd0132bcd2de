// The line view's reports over the production store: the line's and each
// station's counts and yield, the last units, passed and failed hour by
// hour, and the failures as a Pareto. Each is one or two statements that
// aggregate in the database (over the index on the records' start time),
// never a load of every record.
//
// A unit counts as passed when its result is "success", skipped when it is
// "locked" (a chip programmed before) and its verification is not
// "differs" (a locked chip that holds another configuration failed), and
// failed otherwise. The yield is
// passed / (passed + failed): skipped units count for neither.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qt70::prod {
class Store;
}

namespace qt70::lineview {

// The longest /api/hourly window, in hours (31 days), and the most units
// one /api/units call returns.
constexpr int kMaxHours = 744;
constexpr int kMaxUnits = 1000;

// Summary: `passed`, `failed`, `skipped`, `yield` (null without a passed
// or failed unit), `units_per_hour` (units started in the hour before
// `now_ms`), `stations` (one object per station with units since then:
// `station`, the same counts and yield, `units_per_hour`, `last_unit`) and
// `pools` (name, free, reserved, burnt, failed, released, next serial...),
// with `since` and `now` as ISO 8601 UTC times.
nlohmann::ordered_json Summary(prod::Store& store, int64_t since_ms, int64_t now_ms);

// Which units /api/units lists.
struct UnitFilter {
  int limit = 20;
  std::optional<std::string> station;
  std::optional<std::string> result;  // an outcome name, e.g. "bits-failed"
  std::optional<std::string> serial;
};

// The last units that pass `filter`, newest first: `units`, each with
// `id`, `station`, `target_kind`, `target`, `serial`, `result`, `outcome`
// (passed, failed or skipped), `reason` (the first line of the reason the
// record keeps, else ReasonOf), `started`, `duration_s`, `exit_status`.
nlohmann::ordered_json Units(prod::Store& store, const UnitFilter& filter);

// The `hours` whole hours (UTC) up to and including the one of `now_ms`:
// `start` (each hour's start), `passed`, `failed`, `skipped` and `yield`
// per hour for the line, and `stations` with the same counts per hour.
nlohmann::ordered_json Hourly(prod::Store& store, int hours, int64_t now_ms);

// The failed units started since `since_ms`, counted by result and reason
// (the first line of the reason a record keeps, else ReasonOf), largest
// first: `failed` (the total) and `causes`, each with `result`,
// `reason`, `count`, `share` and `cumulative` (fractions of the total).
nlohmann::ordered_json Failures(prod::Store& store, int64_t since_ms, int64_t now_ms);

// The reason a unit failed or was skipped, in words, worded from what a
// record without a reason of its own keeps: the result, the exit status of
// its run and the bytes that did not take (left out when not known, as in
// a Pareto that groups the counts).
std::string ReasonOf(const std::string& result, int exit_status,
                     std::optional<int64_t> failed_bytes);

}  // namespace qt70::lineview
