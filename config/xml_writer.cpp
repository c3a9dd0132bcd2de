// The configuration file writer: turns the dialog settings into a libxml2
// tree node by node (with explicit tab-and-newline text nodes for the
// layout) and lets libxml2 serialise it as UTF-8, unformatted.
//
// The loader reads files back by counting nodes, so the layout here is part
// of the format: field elements in a fixed order, strings and the line
// coding as `Byte` children with the values "0x%02x", an empty ADDRESS_VALUE.
//
// A save goes (base/atomic_save.h) to a temporary file in the target's
// directory that is renamed over the target once it is complete, so a failed
// or interrupted save never leaves a partial file and never replaces the old
// one. A symbolic link is
// followed and the file it points to replaced (the link stays a link); a
// FIFO, device, socket or folder is refused and left as it was.

#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlsave.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/atomic_save.h"
#include "base/escape.h"
#include "base/latin1.h"
#include "config_files.h"
#include "file_util.h"

namespace qt70 {

namespace {

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

std::string Hex8(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value & 0xFFu);
  return text;
}

// Builds the document; every libxml2 allocation is checked, and a failure
// leaves `ok` false (the caller frees whatever was built).
class TreeBuilder {
 public:
  explicit TreeBuilder(xmlDocPtr doc) : doc_(doc) {}

  bool ok() const { return ok_; }

  xmlNodePtr Text(xmlNodePtr parent, const std::string& utf8) {
    if (!ok_ || parent == nullptr) return nullptr;
    xmlNodePtr text = xmlNewDocText(doc_, X(utf8.c_str()));
    return Attach(parent, text);
  }

  // The indentation text, then a new element, both appended to `parent`.
  xmlNodePtr Element(xmlNodePtr parent, const char* name, const char* indent) {
    Text(parent, indent);
    if (!ok_) return nullptr;
    return Attach(parent, xmlNewDocNode(doc_, nullptr, X(name), nullptr));
  }

  void Attribute(xmlNodePtr element, const char* name, const std::string& value) {
    if (!ok_ || element == nullptr) return;
    if (xmlNewProp(element, X(name), X(value.c_str())) == nullptr) ok_ = false;
  }

  // An element whose content is a list of `Byte` children with the values
  // given, laid out one per line.
  void ByteList(xmlNodePtr parent, const char* name, const unsigned* bytes, int count) {
    xmlNodePtr list = Element(parent, name, "\n\t\t");
    for (int i = 0; i < count; ++i) {
      xmlNodePtr byte = Element(list, "Byte", "\n\t\t\t");
      Attribute(byte, "Index", std::to_string(i));
      Text(byte, Hex8(bytes[i]));
    }
    Text(list, "\n\t\t");
  }

 private:
  xmlNodePtr Attach(xmlNodePtr parent, xmlNodePtr child) {
    if (child == nullptr) {
      ok_ = false;
      return nullptr;
    }
    xmlNodePtr added = xmlAddChild(parent, child);
    if (added == nullptr) {
      xmlFreeNode(child);
      ok_ = false;
    }
    return added;
  }

  xmlDocPtr doc_;
  bool ok_ = true;
};

unsigned CoreClockCode(int coreClock) {
  switch (coreClock) {
    case 0:
      return 3;  // 6 MHz
    case 1:
      return 2;  // 12 MHz
    case 2:
      return 1;  // 24 MHz
    default:
      return 0;  // 48 MHz, also for no selection
  }
}

// XML 1.0 cannot carry the control characters other than tab, line feed and
// carriage return, nor NUL, in element text.
bool FindUnwritable(const std::string& text, unsigned* byte) {
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
      *byte = b;
      return true;
    }
  }
  return false;
}

struct PassThrough {
  const char* element;
  const std::string CSettings::*member;
};

// The 13 single-value elements in the order written; the composed bytes
// (no member) stand in their places.
constexpr PassThrough kSingleValues[] = {
    {"GPIO_MODE", &CSettings::m_strGpioMode},
    {"FLOW_CONTROL", &CSettings::m_strFlowControl},
    {"USB_MAXPOWER", &CSettings::m_strMaxPower},
    {"GPIO_DIRECTION", &CSettings::m_strGpioDirection},
    {"GPIO_INT_MASK", &CSettings::m_strGpioIntMask},
    {"PIN_PULLDOWN_EN", &CSettings::m_strPinPulldown},
    {"PIN_PULLUP_EN", &CSettings::m_strPinPullup},
    {"OTP_CONFIG0", nullptr},
    {"GPIO_SET", &CSettings::m_strGpioSet},
    {"OTP_CONFIG3", nullptr},
    {"USB_ATTRIBUTES", nullptr},
    {"USB_VENDOR_ID", &CSettings::m_strVendorId},
    {"USB_PRODUCT_ID", &CSettings::m_strDeviceId},
};

std::string ComposedByte(const CSettings& s, const char* element) {
  if (std::strcmp(element, "OTP_CONFIG0") == 0) return Hex8(s.m_bLowPowerActiveHigh ? 0x02 : 0x00);
  if (std::strcmp(element, "OTP_CONFIG3") == 0)
    return Hex8((s.m_bVbusSense ? 0x08 : 0x00) | CoreClockCode(s.m_nCoreClock));
  // USB_ATTRIBUTES: the bmAttributes layout, bit 7 always set.
  return Hex8(0x80 | (s.m_bSelfPowered ? 0x40 : 0x00) | (s.m_bRemoteWakeup ? 0x20 : 0x00));
}

xmlDocPtr BuildDocument(const CSettings& s) {
  xmlDocPtr doc = xmlNewDoc(X("1.0"));
  if (doc == nullptr) return nullptr;
  TreeBuilder b(doc);
  xmlNodePtr data = xmlNewDocNode(doc, nullptr, X("Data"), nullptr);
  if (data == nullptr) {
    xmlFreeDoc(doc);
    return nullptr;
  }
  xmlDocSetRootElement(doc, data);

  xmlNodePtr config = b.Element(data, "Config", "\n\t");
  b.Attribute(config, "Chip", "QT70L5530IL16");
  b.Attribute(config, "Version", "1.0");

  for (const PassThrough& field : kSingleValues) {
    xmlNodePtr element = b.Element(config, field.element, "\n\t\t");
    // Every one of these elements gets a text child, also an empty one.
    b.Text(element,
           field.member ? Latin1ToUtf8(s.*field.member) : ComposedByte(s, field.element));
  }

  const struct {
    const char* element;
    const std::string& text;
  } strings[] = {
      {"MANUFACTURER_STRING", s.m_strManufacturer},
      {"PRODUCT_STRING", s.m_strProduct},
      {"SERIAL_NUMBER_STRING", s.m_strSerialNumber},
  };
  for (const auto& str : strings) {
    if (str.text.empty()) continue;
    unsigned bytes[16] = {};
    // At most 15 characters; byte 15 is always the NUL.
    for (size_t i = 0; i < 15 && i < str.text.size(); ++i)
      bytes[i] = static_cast<unsigned char>(str.text[i]);
    b.ByteList(config, str.element, bytes, 16);
  }

  const unsigned line[7] = {
      s.m_nBaudRate & 0xFFu,
      (s.m_nBaudRate >> 8) & 0xFFu,
      (s.m_nBaudRate >> 16) & 0xFFu,
      (s.m_nBaudRate >> 24) & 0xFFu,
      s.m_nCharFormat == 1 ? 2u : 0u,
      static_cast<unsigned>(s.m_nParity) & 0xFFu,
      static_cast<unsigned>(s.m_nDataBits + 7) & 0xFFu,
  };
  b.ByteList(config, "LINE_CODING", line, 7);

  b.Element(config, "ADDRESS_VALUE", "\n\t\t");
  b.Text(config, "\n\t");
  b.Text(data, "\n");
  if (!b.ok()) {
    xmlFreeDoc(doc);
    return nullptr;
  }
  return doc;
}

// libxml2's own descriptor output takes a short write for a complete one
// and drops the rest (a full disk, a file-size limit), so the output goes
// through this callback, which writes everything or reports -1.
int WriteAll(void* context, const char* buffer, int len) {
  SaveWriter& writer = *static_cast<SaveWriter*>(context);
  return writer.Write(buffer, static_cast<size_t>(len)) ? len : -1;
}

// Writes the document, unformatted, in UTF-8; true when every byte reached
// the file.
bool SaveTo(xmlDocPtr doc, SaveWriter& writer) {
  xmlOutputBufferPtr out = xmlOutputBufferCreateIO(WriteAll, nullptr, &writer, nullptr);
  if (out == nullptr) return false;
  // Closes `out` (not the file) and reports a failed write as -1.
  return xmlSaveFormatFileTo(out, doc, "UTF-8", 0) >= 0;
}

}  // namespace

bool CConfigFiles::WriteConfigFile(const CSettings& settings, const std::string& path,
                                   std::string* error) {
  const std::string named = EscapeControls(path);
  auto fail = [&](const std::string& why) {
    if (error) *error = "cannot write the configuration file " + named + ": " + why;
    return false;
  };
  if (path.empty()) return fail("no file name given");
  for (const PassThrough& field : kSingleValues) {
    unsigned byte = 0;
    if (field.member && FindUnwritable(settings.*field.member, &byte)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", byte);
      return fail(std::string("the text of ") + field.element + " holds the control character " +
                  hex + ", which an XML file cannot carry");
    }
  }

  // A link is followed, so that the file it points to is replaced and the
  // link stays; a FIFO, device, socket or folder is left as it is (a rename
  // over it would put a regular file in its place).
  // A file that another program holds locked (an emulated chip's image)
  // is not ours to replace either.
  std::string problem;
  std::string target = ResolveSaveTarget(path, &problem);
  if (!target.empty() && SaveTargetLocked(target, &problem)) target.clear();
  if (target.empty()) {
    // The path itself is named once, at the front.
    if (problem.rfind(named + " is ", 0) == 0) problem.replace(0, named.size(), "it");
    return fail(problem);
  }

  xmlDocPtr doc = BuildDocument(settings);
  if (doc == nullptr) return fail("out of memory while building the document");

  SaveOptions options;
  options.recheckTarget = true;
  const SaveResult saved = SaveAtomically(
      target,
      [doc](SaveWriter& writer) {
        bool written;
        int err;
        {
          cfg::XmlMessageScope messages;
          written = SaveTo(doc, writer);
          err = errno;
        }
        errno = err;
        return written;
      },
      options);
  xmlFreeDoc(doc);
  switch (saved.step) {
    case SaveStep::Done: break;
    case SaveStep::CreateTemp:
      return fail(std::string("cannot create a file in ") + EscapeControls(FolderOf(target)) +
                  ": " + std::strerror(saved.error));
    case SaveStep::Content:
      return fail(saved.error ? std::strerror(saved.error) : "the file could not be written");
    case SaveStep::Changed: {
      std::string again = saved.problem;
      if (again.rfind(named + " is ", 0) == 0) again.replace(0, named.size(), "it");
      return fail(again.empty() ? "it changed while it was being saved; it was not replaced"
                                : again);
    }
    default: return fail(std::strerror(saved.error));
  }
  if (error) error->clear();
  return true;
}

bool CConfigFiles::dynamDOM(const CSettings& settings) {
  if (!WriteConfigFile(settings, kXmlFileName, &m_strLastWriteError)) return false;
  m_strXmlFile = kXmlFileName;
  return true;
}

}  // namespace qt70
