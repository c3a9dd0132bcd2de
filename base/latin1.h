// Moving 8-bit text (ISO-8859-1, the settings' and the dialog's encoding) in
// and out of UTF-8 (libxml2's, JSON's and the databases' encoding).
#pragma once

#include <string>
#include <string_view>

namespace qt70 {

// ISO-8859-1 bytes to UTF-8.
std::string Latin1ToUtf8(std::string_view latin1);
// UTF-8 to ISO-8859-1; a character above U+00FF, or a malformed sequence,
// becomes '?'.
std::string Utf8ToLatin1(std::string_view utf8);

// True when `text` is well-formed UTF-8: every sequence complete, no
// overlong form, no surrogate, nothing above U+10FFFF.
bool IsUtf8(std::string_view text);
// Text that may be UTF-8 or 8-bit: kept when it is UTF-8 (IsUtf8), else
// read as ISO-8859-1.
std::string AsUtf8(std::string_view text);

}  // namespace qt70
