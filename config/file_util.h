// Small helpers shared by the reader, the writer and the loader: opening and
// reading a configuration file safely, parsing it within bounds, and
// libxml2's own messages. (Where a save lands and the save itself are in
// base/atomic_save.h, 8-bit text and UTF-8 in base/latin1.h.)
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qt70::cfg {

// The largest configuration file read: a file the writer saves is under
// 4 KiB, so anything near this size is not a configuration file.
inline constexpr size_t kMaxConfigFileSize = 1024 * 1024;

// Options for every parse of a configuration file: no network access, no
// external DTD, no entity substitution by the parser.
int ParseOptions();

// Opens `path` for reading as a regular file (never blocks on a FIFO or a
// device). Returns the descriptor, or -1 with `problem` set.
int OpenRegularFile(const char* path, std::string* problem);

// Why ReadConfigFile failed.
enum class ReadProblem { None, CannotOpen, TooLarge };

// Reads the whole of `path`, opened with OpenRegularFile, into `bytes`. A
// file larger than kMaxConfigFileSize is refused unread (TooLarge). On
// failure `problem` says why, e.g. "it is 2097152 bytes; a configuration
// file is at most 1048576 bytes (1 MiB)".
ReadProblem ReadConfigFile(const char* path, std::string* bytes, std::string* problem);

// What parsing a configuration file found.
struct ParseReport {
  // The line of a document type declaration; 0 when there is none.
  int doctypeLine = 0;
  // The first error libxml2 reported (fatal errors first), as 8-bit text
  // with control characters escaped, and its line (0 when unknown).
  std::string firstError;
  int firstErrorLine = 0;
  // libxml2 reported at least one error (not only warnings).
  bool errors = false;
};

// "line N: the file has a document type declaration (DOCTYPE), which a
// configuration file never has": the refusal of a file whose DOCTYPE
// ParseReport found on line N, for every reader of configuration files.
std::string DoctypeProblem(int line);

// Parses `bytes`, read from the file `name`, into a document tree with
// ParseOptions(). Parsing stops at a DOCTYPE, so that no entity is ever
// declared or expanded. Returns the document only when it is well-formed,
// has no DOCTYPE and libxml2 reported no error; otherwise nullptr, with
// `report` telling why. The caller frees the document with xmlFreeDoc.
// libxml2's messages go to the message sink when `print` is true.
xmlDocPtr ParseConfigDocument(const std::string& bytes, const char* name, ParseReport* report,
                              bool print);

// Where libxml2's own messages go, one line at a time, control characters
// already escaped. The default writes each to standard error.
using XmlMessageSink = void (*)(const std::string& line);
// Sets the sink (nullptr restores the default); returns the one before.
XmlMessageSink SetXmlMessageSink(XmlMessageSink sink);

// While it lives, libxml2's messages that no parser context takes (input and
// output errors, generic messages) go to the sink, escaped. Restores the
// handlers that were set before.
class XmlMessageScope {
 public:
  XmlMessageScope();
  ~XmlMessageScope();
  XmlMessageScope(const XmlMessageScope&) = delete;
  XmlMessageScope& operator=(const XmlMessageScope&) = delete;

 private:
  xmlGenericErrorFunc savedGeneric_;
  void* savedGenericContext_;
  xmlStructuredErrorFunc savedStructured_;
  void* savedStructuredContext_;
};

}  // namespace qt70::cfg
