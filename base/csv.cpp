/*
 * Writes and reads CSV lines. WriteCsvLine quotes a field only when it must. ReadCsvLines reads
 * one character at a time, and its `quoted` state keeps commas and line breaks inside the field.
 * It fails only when a quote is still open at the end of the text.
 */
#include "csv.h"

#include <istream>
#include <ostream>

namespace qt70 {

namespace {

void WriteField(std::ostream& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out << field;
    return;
  }
  out << '"';
  for (char c : field) {
    // Each quote is doubled: a"b is written as "a""b".
    if (c == '"') out << '"';
    out << c;
  }
  out << '"';
}

}  // namespace

void WriteCsvLine(std::ostream& out, const std::vector<std::optional<std::string>>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out << ',';
    // An absent field writes nothing, so it reads back as an empty string.
    if (fields[i]) WriteField(out, *fields[i]);
  }
  out << "\r\n";
}

std::optional<std::vector<std::vector<std::string>>> ReadCsvLines(std::istream& in,
                                                                  std::string* problem) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, any = false;
  size_t line = 1;
  for (int c; (c = in.get()) != EOF;) {
    if (quoted) {
      if (c == '"') {
        if (in.peek() == '"') {
          in.get();
          field += '"';
        } else {
          quoted = false;
        }
      } else {
        if (c == '\n') ++line;
        field += static_cast<char>(c);
      }
      continue;
    }
    any = true;
    if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\n' || c == '\r') {
      // CR LF is one line end; without this, the LF would add an empty row.
      if (c == '\r' && in.peek() == '\n') in.get();
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      any = false;
      ++line;
    } else {
      field += static_cast<char>(c);
    }
  }
  if (quoted) {
    *problem = "the CSV text has a quote that is not closed (line " + std::to_string(line) + ")";
    return std::nullopt;
  }
  // Text whose last line lacks a line break still gives that row, and text that ends in a line
  // break adds no empty row after it.
  if (any) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace qt70
