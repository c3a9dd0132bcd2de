// The one redaction of passwords that every message about the production
// store passes through before it reaches stderr, a JSON document or a record,
// whatever wrote it (this tool or libpq).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qt70::prod {

// `text` with every password it holds replaced by "***":
// - the password of the user part of any URI ("scheme://user:PASSWORD@..."),
//   up to the last '@' of the URI, so that an unencoded '/', '?' or '@' in
//   it is hidden too, and in a URI that libpq could not parse;
// - the value of every parameter or keyword named password ("password=...",
//   "password = 'a b'", and names written with percent escapes such as
//   "pass%77ord=...");
// - every password made known with HideSecret, wherever it appears (libpq
//   quotes parts of a connection string in its messages).
std::string RedactPasswords(std::string_view text);

// Makes `secret` one that RedactPasswords hides wherever it appears, in this
// process, from now on. Texts shorter than 3 characters are not taken (they
// would hide ordinary words); the patterns above still hide them in place.
void HideSecret(std::string_view secret);

// Makes every password that the patterns above find in `connection` (a
// connection URI or string) one that RedactPasswords hides wherever it
// appears, as written and percent-decoded: libpq may quote a part of the
// connection string in its messages, out of its context.
void HideSecretsOf(std::string_view connection);

// The password of a URI's user part as it looks: after the first ':' that
// follows "://", up to the last '@' of the whole text, percent-decoded;
// nothing when there is no user part with a ':'.
std::optional<std::string> UserInfoPassword(std::string_view uri);

// Decodes %XX escapes (an escape that is not two hexadecimal digits is kept
// as it is).
std::string PercentDecoded(std::string_view text);

}  // namespace qt70::prod
