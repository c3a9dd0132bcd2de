// A finished run whose standard output is read as one JSON document.
#pragma once

#include <nlohmann/json.hpp>
#include <utility>

#include "support/process.h"

namespace qt70::test {

struct JsonResult : Result {
  nlohmann::json doc;  // null when stdout is not one JSON document
};

// `run` with its stdout parsed. parse() refuses anything after the
// document, so a stray line on stdout leaves `doc` null.
inline JsonResult WithJson(Result run) {
  JsonResult r{std::move(run), nullptr};
  r.doc = nlohmann::json::parse(r.out, nullptr, false);
  if (r.doc.is_discarded()) r.doc = nullptr;
  return r;
}

}  // namespace qt70::test
