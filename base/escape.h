// Text that reaches a terminal from outside the tool (port names, texts
// from configuration files, the XML library's messages) is printed with its
// control characters escaped, so that it can neither move the cursor nor
// send the terminal commands, nor fake a line of the tool's own.
#pragma once

#include <string>
#include <string_view>

namespace qt70 {

// Returns `text` with every control character written as an escape: \n,
// \r, \t, \e for ESC and \xHH for the other C0 controls and DEL, and for
// the C1 controls U+0080 to U+009F both as UTF-8 (\xC2\x9B) and as single
// bytes of 8-bit text (\x9B). A backslash stays as it is; every other byte
// from 0x80 up is kept (8-bit and UTF-8 text).
std::string EscapeControls(std::string_view text);

// EscapeControls(text) between double quotes, for naming a value in a message.
std::string QuoteEscaped(std::string_view text);

}  // namespace qt70
