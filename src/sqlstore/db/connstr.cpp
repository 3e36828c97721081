/*
 * Turns connection settings into ODBC connection text; both public renderers share one routine and
 * differ only in the password text they pass, so the masked form keeps the real one's layout.
 */
#include "sqlstore/db/connstr.h"

#include <strings.h>

namespace tef::db {

std::string BraceQuote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('{');
  for (char c : value) {
    out.push_back(c);
    // A lone } would end the quoted value early: a}b becomes {a}}b}.
    if (c == '}') out.push_back('}');
  }
  out.push_back('}');
  return out;
}

std::string ConnSettings::Attr(std::string_view key) const {
  for (const auto& a : attrs) {
    if (a.key.size() == key.size() && strncasecmp(a.key.data(), key.data(), key.size()) == 0) return a.value;
  }
  return {};
}

void ConnSettings::Set(std::string key, std::string value) {
  for (auto& a : attrs) {
    if (a.key.size() == key.size() && strncasecmp(a.key.data(), key.data(), key.size()) == 0) {
      // Replaces in place, keeping the attribute's position and the spelling of its existing key.
      a.value = std::move(value);
      return;
    }
  }
  attrs.push_back({std::move(key), std::move(value)});
}

namespace {

std::string RenderWith(const ConnSettings& s, std::string_view password) {
  std::string out = "DRIVER=" + BraceQuote(s.driver);
  for (const auto& a : s.attrs) {
    out += ';';
    out += a.key;
    out += '=';
    out += BraceQuote(a.value);
  }
  if (!s.user.empty()) {
    out += ';' + s.uid_key + '=' + BraceQuote(s.user);
  }
  // Tests the stored password, not the argument; a user without a password still gets the
  // attribute, with an empty value.
  if (!s.password.empty() || !s.user.empty()) {
    out += ';' + s.pwd_key + '=' + BraceQuote(password);
  }
  out += s.raw_suffix;
  return out;
}

}  // namespace

std::string Render(const ConnSettings& s) { return RenderWith(s, s.password.View()); }

std::string RenderRedacted(const ConnSettings& s) {
  return RenderWith(s, s.password.empty() ? std::string_view() : Secret::kMask);
}

}  // namespace tef::db
