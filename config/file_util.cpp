#include "file_util.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/escape.h"
#include "base/file_ops.h"
#include "base/latin1.h"

namespace qt70::cfg {

int ParseOptions() {
  // XML_PARSE_NOENT and XML_PARSE_DTDLOAD stay off: entities are not
  // substituted by the parser and no external DTD is loaded.
  return XML_PARSE_NONET;
}

int OpenRegularFile(const char* path, std::string* problem) {
  if (path == nullptr || *path == '\0') {
    *problem = "no file name given";
    return -1;
  }
  // Never waits: a FIFO without a writer does not block the open.
  int fd = -1;
  if (const int err = fileops::OpenToRead(path, &fd); err != 0) {
    *problem = std::strerror(err);
    return -1;
  }
  fileops::Entry entry;
  if (const int err = fileops::InspectOpen(fd, &entry); err != 0) {
    *problem = std::strerror(err);
    fileops::Close(fd);
    return -1;
  }
  if (entry.kind != fileops::EntryKind::Regular) {
    *problem = entry.kind == fileops::EntryKind::Folder ? "it is a directory"
                                                        : "it is not a regular file";
    fileops::Close(fd);
    return -1;
  }
  return fd;
}

ReadProblem ReadConfigFile(const char* path, std::string* bytes, std::string* problem) {
  bytes->clear();
  const int fd = OpenRegularFile(path, problem);
  if (fd < 0) return ReadProblem::CannotOpen;
  const std::string limit = "a configuration file is at most " +
                            std::to_string(kMaxConfigFileSize) + " bytes (1 MiB)";
  fileops::Entry entry;
  fileops::InspectOpen(fd, &entry);
  if (entry.size > kMaxConfigFileSize) {
    fileops::Close(fd);
    *problem = "it is " + std::to_string(entry.size) + " bytes; " + limit;
    return ReadProblem::TooLarge;
  }
  // The size can change while the file is read: the buffer grows as
  // needed, and one byte more than the limit is enough to know that the
  // file is too large.
  std::string data(static_cast<size_t>(entry.size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() > kMaxConfigFileSize) break;
      data.resize(std::min(data.size() * 2 + 4096, kMaxConfigFileSize + 1));
    }
    size_t n = 0;
    if (const int err = fileops::ReadSome(fd, data.data() + got, data.size() - got, &n); err != 0) {
      *problem = std::strerror(err);
      fileops::Close(fd);
      return ReadProblem::CannotOpen;
    }
    if (n == 0) break;
    got += n;
  }
  fileops::Close(fd);
  if (got > kMaxConfigFileSize) {
    *problem = "it is more than " + std::to_string(kMaxConfigFileSize) + " bytes; " + limit;
    return ReadProblem::TooLarge;
  }
  data.resize(got);
  *bytes = std::move(data);
  return ReadProblem::None;
}

// --- libxml2's messages ---------------------------------------------------------

namespace {

void WriteToStderr(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

XmlMessageSink g_sink = WriteToStderr;

void Emit(std::string_view text) { g_sink(EscapeControls(text)); }

std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One line for a structured error, laid out as libxml2 lays out its own:
// "FILE:LINE: parser error : MESSAGE".
std::string Describe(const xmlError* error) {
  std::string line;
  if (error->file != nullptr) {
    line = error->file;
    line += ':';
    line += std::to_string(error->line);
    line += ": ";
  } else if (error->line > 0) {
    // (Built by appending: GCC 12 at -O3 warns, wrongly, of overlapping
    // copies in a concatenation that starts with a literal.)
    line = "line ";
    line += std::to_string(error->line);
    line += ": ";
  }
  switch (error->domain) {
    case XML_FROM_PARSER: line += "parser "; break;
    case XML_FROM_NAMESPACE: line += "namespace "; break;
    case XML_FROM_IO: line += "I/O "; break;
    case XML_FROM_OUTPUT: line += "output "; break;
    default: break;
  }
  line += error->level == XML_ERR_WARNING ? "warning : " : "error : ";
  return line + Trimmed(error->message);
}

void PrintStructured(void*, xmlErrorPtr error) {
  if (error != nullptr) Emit(Describe(error));
}

// Generic messages come in pieces; whole lines are passed on.
thread_local std::string t_pending;

void PrintGeneric(void*, const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  t_pending.append(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
  for (size_t end; (end = t_pending.find('\n')) != std::string::npos;) {
    Emit(std::string_view(t_pending).substr(0, end));
    t_pending.erase(0, end + 1);
  }
}

// The parse in progress on this thread.
struct ParseState {
  xmlParserCtxtPtr ctxt;
  ParseReport* report;
  bool print;
  bool fatalSeen = false;
};
thread_local ParseState* t_parse = nullptr;

// A DOCTYPE ends the parse before its internal subset is read.
void OnDoctype(void*, const xmlChar*, const xmlChar*, const xmlChar*) {
  ParseState* state = t_parse;
  if (state == nullptr) return;
  const xmlParserInputPtr input = state->ctxt->input;
  state->report->doctypeLine = input != nullptr && input->line > 0 ? input->line : 1;
  xmlStopParser(state->ctxt);
}

void OnParseError(void*, xmlErrorPtr error) {
  ParseState* state = t_parse;
  if (state == nullptr || error == nullptr) return;
  if (state->print) Emit(Describe(error));
  if (error->level < XML_ERR_ERROR) return;
  ParseReport& report = *state->report;
  report.errors = true;
  // The first fatal error (the one that ends the parse) is the one to tell;
  // until there is one, the first error.
  const bool fatal = error->level == XML_ERR_FATAL;
  if (fatal ? state->fatalSeen : !report.firstError.empty()) return;
  if (fatal) state->fatalSeen = true;
  report.firstError = EscapeControls(Utf8ToLatin1(Trimmed(error->message)));
  report.firstErrorLine = error->line;
}

}  // namespace

XmlMessageSink SetXmlMessageSink(XmlMessageSink sink) {
  XmlMessageSink before = g_sink;
  g_sink = sink != nullptr ? sink : WriteToStderr;
  return before;
}

XmlMessageScope::XmlMessageScope()
    : savedGeneric_(xmlGenericError),
      savedGenericContext_(xmlGenericErrorContext),
      savedStructured_(xmlStructuredError),
      savedStructuredContext_(xmlStructuredErrorContext) {
  xmlSetGenericErrorFunc(nullptr, PrintGeneric);
  xmlSetStructuredErrorFunc(nullptr, PrintStructured);
}

XmlMessageScope::~XmlMessageScope() {
  if (!t_pending.empty()) {
    Emit(t_pending);
    t_pending.clear();
  }
  xmlSetGenericErrorFunc(savedGenericContext_, savedGeneric_);
  xmlSetStructuredErrorFunc(savedStructuredContext_, savedStructured_);
}

xmlDocPtr ParseConfigDocument(const std::string& bytes, const char* name, ParseReport* report,
                              bool print) {
  *report = ParseReport{};
  XmlMessageScope scope;
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr || ctxt->sax == nullptr) {
    xmlFreeParserCtxt(ctxt);
    report->errors = true;
    report->firstError = "out of memory";
    return nullptr;
  }
  ctxt->sax->internalSubset = OnDoctype;
  ctxt->sax->serror = OnParseError;
  ParseState state{ctxt, report, print};
  ParseState* outer = t_parse;
  t_parse = &state;
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()), name,
                                    nullptr, ParseOptions());
  t_parse = outer;
  // A document can come back after an error that libxml2 does not count as
  // fatal, or after the parse was stopped at a DOCTYPE: only a parse that
  // went through without any error gives a document.
  const bool clean = doc != nullptr && ctxt->wellFormed && !report->errors &&
                     report->doctypeLine == 0 && ctxt->errNo != XML_ERR_USER_STOP;
  xmlFreeParserCtxt(ctxt);
  if (!clean) {
    xmlFreeDoc(doc);
    doc = nullptr;
    if (report->firstError.empty() && report->doctypeLine == 0)
      report->firstError = "it is not well-formed XML";
  }
  return doc;
}

std::string DoctypeProblem(int line) {
  return "line " + std::to_string(line) +
         ": the file has a document type declaration (DOCTYPE), which a configuration file "
         "never has";
}

}  // namespace qt70::cfg
