// Passwords hidden in messages: the patterns a password takes in a
// connection URI or string, and the passwords of the stores this process
// connects to, which libpq may quote in part of its messages.

#include "redact.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

namespace qt70::prod {

namespace {

constexpr std::string_view kHidden = "***";
constexpr size_t kShortestSecret = 3;

std::mutex g_secretsMutex;
std::vector<std::string>& Secrets() {
  static std::vector<std::string> secrets;
  return secrets;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Where a URI quoted in a message ends: white space or a quote.
bool EndsUri(char c) { return Space(c) || c == '"' || c == '\'' || c == '<' || c == '>'; }

bool NameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '%';
}

// The user part's password of every "scheme://user:password@..." in `text`.
void HideUserInfo(std::string& text) {
  for (size_t mark = text.find("://"); mark != std::string::npos; mark = text.find("://", mark + 3)) {
    const size_t start = mark + 3;
    size_t end = start;
    while (end < text.size() && !EndsUri(text[end])) ++end;
    if (end == start) continue;
    // The last '@': a password may hold '@', '/' and '?' unencoded.
    const size_t at = text.rfind('@', end - 1);
    if (at == std::string::npos || at < start) continue;
    const size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon > at) continue;
    text.replace(colon + 1, at - colon - 1, kHidden);
    mark = colon;
  }
}

// Hands `each` the span [first, last) of the value of every
// "password=VALUE" in `text` (also "password = 'a b'", and a name written
// with percent escapes), from the last to the first, so that a caller may
// replace each one in place.
template <typename Each>
void ForEachPasswordValue(const std::string& text, Each each) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t equals = text.find('='); equals != std::string::npos;
       equals = text.find('=', equals + 1)) {
    size_t nameEnd = equals;
    while (nameEnd > 0 && Space(text[nameEnd - 1])) --nameEnd;
    size_t nameStart = nameEnd;
    while (nameStart > 0 && NameChar(text[nameStart - 1])) --nameStart;
    if (nameStart == nameEnd) continue;
    std::string name = PercentDecoded(std::string_view(text).substr(nameStart, nameEnd - nameStart));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name != "password") continue;
    size_t value = equals + 1;
    while (value < text.size() && Space(text[value])) ++value;
    size_t valueEnd = value;
    if (text.compare(value, kHidden.size(), kHidden) == 0) {
      valueEnd = value + kHidden.size();  // hidden already (a known secret)
    } else if (value < text.size() && text[value] == '\'') {
      // A quoted keyword value: up to the quote that is not escaped.
      for (valueEnd = value + 1; valueEnd < text.size() && text[valueEnd] != '\''; ++valueEnd) {
        if (text[valueEnd] == '\\') ++valueEnd;
      }
      valueEnd = std::min(valueEnd + 1, text.size());
    } else {
      while (valueEnd < text.size() && !Space(text[valueEnd]) && text[valueEnd] != '&' &&
             text[valueEnd] != '"') {
        ++valueEnd;
      }
    }
    spans.emplace_back(value, valueEnd);
    equals = valueEnd == value ? value : valueEnd - 1;
  }
  for (auto span = spans.rbegin(); span != spans.rend(); ++span) each(span->first, span->second);
}

void HidePasswordValues(std::string& text) {
  ForEachPasswordValue(text, [&text](size_t first, size_t last) {
    text.replace(first, last - first, kHidden);
  });
}

void HideKnownSecrets(std::string& text) {
  std::lock_guard<std::mutex> lock(g_secretsMutex);
  for (const std::string& secret : Secrets()) {
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kHidden.size())) {
      text.replace(at, secret.size(), kHidden);
    }
  }
}

}  // namespace

std::string PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void HideSecret(std::string_view secret) {
  if (secret.size() < kShortestSecret) return;
  std::lock_guard<std::mutex> lock(g_secretsMutex);
  std::vector<std::string>& secrets = Secrets();
  if (std::find(secrets.begin(), secrets.end(), secret) != secrets.end()) return;
  secrets.emplace_back(secret);
  // The longest first, so that a secret that holds another is hidden whole.
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::optional<std::string> UserInfoPassword(std::string_view uri) {
  const size_t mark = uri.find("://");
  if (mark == std::string_view::npos) return std::nullopt;
  const size_t at = uri.rfind('@');
  if (at == std::string_view::npos || at < mark + 3) return std::nullopt;
  const size_t colon = uri.find(':', mark + 3);
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return PercentDecoded(uri.substr(colon + 1, at - colon - 1));
}

void HideSecretsOf(std::string_view connection) {
  const std::string text(connection);
  if (const size_t mark = text.find("://"); mark != std::string::npos) {
    const size_t at = text.rfind('@');
    const size_t colon = text.find(':', mark + 3);
    if (at != std::string::npos && at > mark + 3 && colon != std::string::npos && colon < at) {
      HideSecret(std::string_view(text).substr(colon + 1, at - colon - 1));
      HideSecret(*UserInfoPassword(text));
    }
  }
  ForEachPasswordValue(text, [&text](size_t first, size_t last) {
    std::string_view value = std::string_view(text).substr(first, last - first);
    HideSecret(value);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      HideSecret(value.substr(1, value.size() - 2));
    }
    HideSecret(PercentDecoded(value));
  });
}

std::string RedactPasswords(std::string_view text) {
  std::string out(text);
  HideKnownSecrets(out);
  HideUserInfo(out);
  HidePasswordValues(out);
  return out;
}

}  // namespace qt70::prod
