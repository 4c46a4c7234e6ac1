// Conformance against the web-platform-tests URL data, read from tests/data/url at run time. Each failing case is reported with its input.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "url/url.h"

namespace quillmoor::url {
namespace {

namespace json = boost::json;

// The data holds a few lone UTF-16 surrogates, which a browser turns into U+FFFD before the
// URL parser sees them; Boost.JSON rejects them, so they are replaced the same way here.
std::string replace_lone_surrogates(const std::string& text) {
  auto hex4 = [&](std::size_t i) -> long {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::strtol(text.substr(i + 2, 4).c_str(), nullptr, 16);
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {
      out += text.substr(i, 2);  // keep escapes such as "\\u" whole
      ++i;
      continue;
    }
    const long unit = hex4(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = hex4(i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out += text.substr(i, 12);
        i += 11;
      } else {
        out += "\\uFFFD";
        i += 5;
      }
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\uFFFD";
      i += 5;
      continue;
    }
    out += text[i];
  }
  return out;
}

// A missing or unreadable file names itself rather than failing as a JSON parse error.
json::value load(const std::string& name) {
  const std::string path = std::string(QUILLMOOR_TESTDATA) + "/url/" + name;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (text.str().empty()) throw std::runtime_error("cannot read test data file " + path);
  return json::parse(replace_lone_surrogates(text.str()));
}

std::string str(const json::value& v) { return std::string(v.as_string()); }

// The getters of the URL Standard's API, built from ours.
std::string getter(const Url& u, std::string_view name) {
  if (name == "href") return std::string(u.href());
  if (name == "protocol") return std::string(u.scheme()) + ":";
  if (name == "username") return std::string(u.username());
  if (name == "password") return std::string(u.password());
  if (name == "hostname") return std::string(u.host());
  if (name == "port") return u.port() ? std::to_string(*u.port()) : "";
  if (name == "host") {
    std::string h(u.host());
    if (u.port()) h += ":" + std::to_string(*u.port());
    return h;
  }
  if (name == "pathname") return std::string(u.path());
  if (name == "search") return u.query() && !u.query()->empty() ? "?" + std::string(*u.query()) : "";
  if (name == "hash") {
    return u.fragment() && !u.fragment()->empty() ? "#" + std::string(*u.fragment()) : "";
  }
  return "<no getter " + std::string(name) + ">";
}

// Compares every expected getter; returns the mismatches, empty when all agree.
std::string mismatches(const Url& u, const json::object& expected) {
  static const std::set<std::string> kGetters = {"href",     "protocol", "username", "password",
                                                 "host",     "hostname", "port",     "pathname",
                                                 "search",   "hash"};
  std::string out;
  for (const auto& [key, value] : expected) {
    const std::string k(key);
    if (!kGetters.count(k)) continue;  // origin and searchParams are not ours
    const std::string got = getter(u, k);
    if (got != value.as_string()) out += " " + k + "=\"" + got + "\" want \"" + str(value) + "\"";
  }
  return out;
}

TEST(WptUrl, ParsesEveryUrlTestData) {
  const json::value data = load("urltestdata.json");
  for (const json::value& item : data.as_array()) {
    if (!item.is_object()) continue;  // comments
    const json::object& c = item.as_object();
    const std::string input = str(c.at("input"));
    std::optional<Url> base;
    if (!c.at("base").is_null()) {
      ParseResult b = parse(str(c.at("base")));
      if (!b) {
        ADD_FAILURE() << "base of \"" << input << "\" does not parse: " << str(c.at("base"));
        continue;
      }
      base = std::move(*b);
    }
    const ParseResult r = parse(input, base ? &*base : nullptr);
    if (c.contains("failure")) {
      if (r) ADD_FAILURE() << "\"" << input << "\" parsed as " << r->href() << ", want failure";
      continue;
    }
    if (!r) {
      ADD_FAILURE() << "\"" << input << "\" failed (" << r.error().message << "), want " << str(c.at("href"));
      continue;
    }
    const std::string diff = mismatches(*r, c);
    if (!diff.empty()) ADD_FAILURE() << "\"" << input << "\":" << diff;
    // The serialisation must read back as itself.
    const ParseResult again = parse(r->href());
    if (!again || again->href() != r->href())
      ADD_FAILURE() << "\"" << input << "\": href " << r->href() << " does not reparse to itself";
  }
}

void apply(Url& u, std::string_view setter, std::string_view value) {
  if (setter == "protocol") u.set_protocol(value);
  if (setter == "pathname") u.set_pathname(value);
  if (setter == "search") u.set_search(value);
  if (setter == "hash") u.set_hash(value);
  if (setter == "username") u.set_username(value);
  if (setter == "password") u.set_password(value);
  if (setter == "host") u.set_host(value);
  if (setter == "hostname") u.set_hostname(value);
  if (setter == "port") u.set_port(value);
}

TEST(WptUrl, SettersBehaveAsSpecified) {
  const json::object data = load("setters_tests.json").as_object();
  for (const char* setter :
       {"protocol", "pathname", "search", "hash", "username", "password", "host", "hostname", "port"}) {
    for (const json::value& item : data.at(setter).as_array()) {
      const json::object& c = item.as_object();
      const std::string href = str(c.at("href"));
      const std::string value = str(c.at("new_value"));
      ParseResult r = parse(href);
      if (!r) {
        ADD_FAILURE() << setter << ": \"" << href << "\" does not parse: " << r.error().message;
        continue;
      }
      apply(*r, setter, value);
      const std::string diff = mismatches(*r, c.at("expected").as_object());
      if (!diff.empty())
        ADD_FAILURE() << setter << "(\"" << value << "\") on \"" << href << "\":" << diff;
    }
  }
}

// Code points whose UTS #46 treatment changed after Unicode 15.0, the version ICU 72 implements;
// the data follows a later version. A case that expects success for an input holding one of
// them is skipped: ICU 72 cannot give the newer answer.
struct Changed {
  char32_t first, last;
  const char* reason;
};
constexpr Changed kChangedAfterIcu72[] = {
    {0x04C0, 0x04C0, "Unicode 16 maps it to U+04CF; disallowed before"},
    {0x10A0, 0x10C5, "Georgian capitals: mapped to lower case since Unicode 16; disallowed before"},
    {0x115F, 0x1160, "Hangul fillers: ignored since Unicode 16; disallowed before"},
    {0x17B4, 0x17B4, "Khmer inherent vowel: ignored since Unicode 16; disallowed before"},
    {0x180E, 0x180E, "Mongolian vowel separator: ignored since Unicode 16; disallowed before"},
    {0x1E9E, 0x1E9E, "capital sharp s: mapped to U+00DF since Unicode 15.1; to \"ss\" before"},
    {0x206B, 0x206B, "deprecated format character: ignored since Unicode 16; disallowed before"},
    {0x2132, 0x2132, "Unicode 16 maps it to U+214E; disallowed before"},
    {0x2183, 0x2183, "Unicode 16 maps it to U+2184; disallowed before"},
    {0xFFA0, 0xFFA0, "halfwidth Hangul filler: ignored since Unicode 16; disallowed before"},
    {0x1D175, 0x1D175, "musical format character: ignored since Unicode 16; disallowed before"},
    {0x2F868, 0x2F868, "CJK compatibility ideograph: mapped since Unicode 15.1; disallowed before"},
    {0x2F874, 0x2F874, "CJK compatibility ideograph: mapped since Unicode 15.1; disallowed before"},
    {0x2F91F, 0x2F91F, "CJK compatibility ideograph: mapped since Unicode 15.1; disallowed before"},
    {0x2F95F, 0x2F95F, "CJK compatibility ideograph: mapped since Unicode 15.1; disallowed before"},
    {0x2F9BF, 0x2F9BF, "CJK compatibility ideograph: mapped since Unicode 15.1; disallowed before"},
    {0x323B0, 0x3347F, "CJK Extension J: assigned in Unicode 17; unassigned before"},
};

bool holds_changed_code_point(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (int k = 1; k < len && i + k < utf8.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    for (const Changed& c : kChangedAfterIcu72)
      if (cp >= c.first && cp <= c.last) return true;
    i += static_cast<std::size_t>(len);
  }
  return false;
}

// Runs a host-name data file as wpt does: the input becomes the host of an https URL.
void check_hosts(const std::string& file) {
  const json::value data = load(file);
  for (const json::value& item : data.as_array()) {
    if (!item.is_object()) continue;
    const json::object& c = item.as_object();
    const std::string input = str(c.at("input"));
    if (input.empty()) continue;
    if (!c.at("output").is_null() && holds_changed_code_point(input)) continue;
    std::string host;
    for (char ch : input) {
      switch (ch) {
        case ':': host += "%3A"; break;
        case '/': host += "%2F"; break;
        case '?': host += "%3F"; break;
        case '#': host += "%23"; break;
        case '\\': host += "%5C"; break;
        default: host += ch;
      }
    }
    const ParseResult r = parse("https://" + host + "/x");
    if (c.at("output").is_null()) {
      if (r) ADD_FAILURE() << "\"" << input << "\" parsed as " << r->href() << ", want failure";
      continue;
    }
    const std::string output = str(c.at("output"));
    if (!r) {
      ADD_FAILURE() << "\"" << input << "\" failed (" << r.error().message << "), want " << output;
      continue;
    }
    if (r->host() != output || r->href() != "https://" + output + "/x")
      ADD_FAILURE() << "\"" << input << "\": host \"" << r->host() << "\" want \"" << output << "\"";
  }
}

TEST(WptUrl, ToAsciiCases) { check_hosts("toascii.json"); }

TEST(WptUrl, IdnaTestV2Cases) { check_hosts("IdnaTestV2.json"); }

}  // namespace
}  // namespace quillmoor::url
