// Text that reaches a terminal from outside the tool (port names, texts
// from configuration files, the XML library's messages) is printed with its
// control characters escaped, so that it can neither move the cursor nor
// send the terminal commands, nor fake a line of the tool's own.
#pragma once

#include <string>
#include <string_view>

namespace qt70 {

// Returns `text` with every C0 control character and DEL written as an
// escape: \n, \r, \t, \e for ESC and \xHH for the others; a backslash stays
// as it is. Bytes from 0x80 up are kept (8-bit and UTF-8 text).
std::string EscapeControls(std::string_view text);

// EscapeControls(text) between double quotes, for naming a value in a message.
std::string QuoteEscaped(std::string_view text);

}  // namespace qt70
