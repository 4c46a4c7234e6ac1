/*
 * Turns command line flags and control queries into Faults through one shared table of settings.
 * parse_options strips the dashes from a fault flag, apply_control_query splits and decodes
 * name=value items, and both call apply_fault, which looks up the name and runs its setter. A
 * setter may change its field before it reports a bad value, so both callers work on an object
 * they drop on failure: a local Options, or a copy of the live faults.
 */
#include "options.h"

#include <charconv>
#include <functional>

namespace quillmoor::testhub {
namespace {

// True only if the whole text is one number that fits T. from_chars stops at the first foreign
// character, so the end pointer is compared too: "12x" is refused although `out` already holds 12.
// The type sets the range: "70000" does not fit the unsigned short of a port.
template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

struct FaultSetting {
  std::string_view name;
  // Read by parse_options alone, to decide whether the next argument belongs to this flag; a
  // control query passes its value whatever this says.
  bool takes_value;
  std::function<bool(Faults&, std::string_view)> set;
};

template <class T>
std::function<bool(Faults&, std::string_view)> number(T Faults::*field) {
  return [field](Faults& f, std::string_view v) { return parse_number(v, f.*field); };
}

// The value is ignored, so "stall=0" in a control query switches the fault on too; turning a flag
// off takes a reset. The assignment yields true, which doubles as the success result.
std::function<bool(Faults&, std::string_view)> flag(bool Faults::*field) {
  return [field](Faults& f, std::string_view) { return (f.*field = true); };
}

// A count that may be unset; values below `least` are refused.
std::function<bool(Faults&, std::string_view)> optional_number(std::optional<std::uint64_t> Faults::*field,
                                                               std::uint64_t least = 0) {
  return [field, least](Faults& f, std::string_view v) {
    std::uint64_t n = 0;
    if (!parse_number(v, n) || n < least) return false;
    f.*field = n;
    return true;
  };
}

// An empty value still sets the field, which is not the same as leaving the fault off.
std::function<bool(Faults&, std::string_view)> optional_text(std::optional<std::string> Faults::*field) {
  return [field](Faults& f, std::string_view v) {
    f.*field = std::string(v);
    return true;
  };
}

std::function<bool(Faults&, std::string_view)> text(std::string Faults::*field) {
  return [field](Faults& f, std::string_view v) {
    f.*field = std::string(v);
    return true;
  };
}

// Built on the first call and then kept, so the pointers find_setting returns stay valid.
const std::vector<FaultSetting>& fault_settings() {
  static const std::vector<FaultSetting> settings = {
      {"cut", true, optional_number(&Faults::cut)},
      {"no-accept-ranges", false, flag(&Faults::no_accept_ranges)},
      {"ignore-range", false, flag(&Faults::ignore_range)},
      {"get-status", true, number(&Faults::get_status)},
      {"head-status", true, number(&Faults::head_status)},
      {"status", true,
       [](Faults& f, std::string_view v) {
         return parse_number(v, f.get_status) && parse_number(v, f.head_status);
       }},
      {"retry-after", true, optional_text(&Faults::retry_after)},
      {"redirects", true, number(&Faults::redirects)},
      {"redirect-status", true, number(&Faults::redirect_status)},
      {"redirect-port", true, number(&Faults::redirect_port)},
      {"redirect-scheme", true, text(&Faults::redirect_scheme)},
      {"charset", true, optional_text(&Faults::charset)},
      {"no-charset", false,
       [](Faults& f, std::string_view) {
         // An empty but set charset makes listing_reply leave the parameter out, where an unset
         // one gives the default label.
         f.charset = std::string();
         return true;
       }},
      {"bom", true,
       [](Faults& f, std::string_view v) {
         // An empty value means utf-8, so a bare "bom" item in a control query works. Names must
         // match exactly, in lower case, since listing_reply compares them the same way.
         f.bom = v.empty() ? "utf-8" : std::string(v);
         return f.bom == "utf-8" || f.bom == "utf-16le" || f.bom == "utf-16be";
       }},
      {"encoding", true, text(&Faults::encoding)},
      {"rate", true, number(&Faults::rate)},
      {"extra-headers", true, number(&Faults::extra_headers)},
      {"head-no-length", false, flag(&Faults::head_no_length)},
      {"stall", false, flag(&Faults::stall)},
      {"endless-listing", false, flag(&Faults::endless_listing)},
      {"no-etag", false, flag(&Faults::no_etag)},
      {"no-last-modified", false, flag(&Faults::no_last_modified)},
      {"head-etag", true, optional_text(&Faults::head_etag)},
      {"etag", true, optional_text(&Faults::etag)},
      {"head-length", true, optional_number(&Faults::head_length)},
      {"slice", true, optional_number(&Faults::slice, 1)},
      {"no-length", true,
       [](Faults& f, std::string_view v) {
         f.no_length = v.empty() ? "close" : std::string(v);
         return f.no_length == "close" || f.no_length == "chunked";
       }},
      {"endless", true,
       [](Faults& f, std::string_view v) {
         f.endless = v.empty() ? "close" : std::string(v);
         return f.endless == "close" || f.endless == "chunked";
       }},
      {"only", true, text(&Faults::only)},
      {"count", true,
       [](Faults& f, std::string_view v) {
         // Signed, unlike the optional_number fields. Zero or less is accepted and keeps the
         // faults from applying, since answer() asks for a count above 0.
         long n = 0;
         if (!parse_number(v, n)) return false;
         f.count = n;
         return true;
       }},
  };
  return settings;
}

const FaultSetting* find_setting(std::string_view name) {
  for (const auto& s : fault_settings())
    if (s.name == name) return &s;
  return nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so "%4" at the end is copied as it stands. "%2F" gives
    // 2 * 16 + 15 = 47, a slash. Decoded output is not decoded again: "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool apply_fault(Faults& faults, std::string_view name, std::string_view value, std::string& error) {
  const FaultSetting* s = find_setting(name);
  if (!s) {
    error = "unknown fault: " + std::string(name);
    return false;
  }
  if (!s->set(faults, value)) {
    error = "bad value for " + std::string(name) + ": " + std::string(value);
    return false;
  }
  return true;
}

bool apply_control_query(Faults& faults, std::string_view query, std::string& error) {
  // The items go into a copy that replaces the live faults only at the end, so one bad item leaves
  // the earlier settings untouched. Starting from the current faults lets queries add up over
  // several requests.
  Faults next = faults;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    // Without this test npos + 1 would wrap to 0 and the last item would be read for ever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string name = percent_decode(item.substr(0, eq));
    // Splitting comes before decoding, so an escaped %26 or %3D can be part of a value.
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1));
    if (name == "reset") {
      // Takes effect in item order: "cut=5&reset&stall" ends with stall alone.
      next = Faults{};
      continue;
    }
    if (!apply_fault(next, name, value, error)) return false;
  }
  faults = next;
  return true;
}

std::optional<Options> parse_options(int argc, char** argv, std::string& error) {
  Options o;
  // Advances the caller's loop index past the value it takes, which may itself begin with dashes.
  auto need = [&](int& i, std::string_view what) -> std::optional<std::string> {
    if (i + 1 >= argc) {
      error = std::string(what) + " needs a value";
      return std::nullopt;
    }
    return std::string(argv[++i]);
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::optional<std::string> v;
    // Returns before the check after the loop, so help needs no --root; an error in an earlier
    // argument still wins.
    if (a == "--help" || a == "-h") {
      o.mode = Mode::help;
      return o;
    } else if (a == "--root") {
      if (!(v = need(i, a))) return std::nullopt;
      o.root = *v;
    } else if (a == "--port") {
      if (!(v = need(i, a))) return std::nullopt;
      if (!parse_number(std::string_view(*v), o.port)) {
        error = "bad port: " + *v;
        return std::nullopt;
      }
    } else if (a == "--bind") {
      if (!(v = need(i, a))) return std::nullopt;
      o.bind = *v;
    } else if (a == "--tls") {
      if (i + 2 >= argc) {
        error = "--tls needs CERT and KEY";
        return std::nullopt;
      }
      o.cert = argv[++i];
      o.key = argv[++i];
    } else if (a == "--log") {
      if (!(v = need(i, a))) return std::nullopt;
      o.log = *v;
    } else if (a == "--proxy") {
      o.mode = Mode::proxy;
    } else if (a == "--proxy-auth") {
      if (!(v = need(i, a))) return std::nullopt;
      o.proxy_auth = *v;
    } else if (a == "--proxy-reply") {
      if (!(v = need(i, a))) return std::nullopt;
      o.proxy_reply = *v;
    } else if (a == "--make-sample") {
      if (!(v = need(i, a))) return std::nullopt;
      o.mode = Mode::make_sample;
      o.out = *v;
    } else if (a == "--export") {
      if (!(v = need(i, a))) return std::nullopt;
      o.mode = Mode::export_tree;
      o.out = *v;
    } else if (a.starts_with("--") && find_setting(a.substr(2))) {
      const FaultSetting* s = find_setting(a.substr(2));
      std::string value;
      if (s->takes_value) {
        if (!(v = need(i, a))) return std::nullopt;
        value = *v;
      }
      if (!apply_fault(o.faults, s->name, value, error)) return std::nullopt;
    } else {
      error = "unknown option: " + std::string(a);
      return std::nullopt;
    }
  }
  // Checked after the loop because --root may come after the mode flag. When several mode flags
  // are given, the last one holds.
  if ((o.mode == Mode::hub || o.mode == Mode::export_tree) && o.root.empty()) {
    error = "--root ROOT is required";
    return std::nullopt;
  }
  return o;
}

std::string usage() {
  return "usage: testhub --root ROOT [--port P] [--bind ADDR] [--tls CERT KEY] [--log FILE] [FAULTS...]\n"
         "       testhub --proxy [--port P] [--bind ADDR] [--log FILE] [--proxy-auth USER:PASS]\n"
         "               [--proxy-reply 'HTTP/1.1 503 Nope']\n"
         "       testhub --make-sample DIR\n"
         "       testhub --root ROOT --export OUTDIR\n"
         "       testhub --help\n"
         "faults: --cut N --no-accept-ranges --ignore-range --get-status S --head-status S --status S\n"
         "        --retry-after VALUE\n"
         "        --redirects N --redirect-status S --redirect-port P --redirect-scheme http|https\n"
         "        --charset LABEL --no-charset --bom utf-8|utf-16le|utf-16be --encoding NAME --rate BPS\n"
         "        --extra-headers N --head-no-length --stall --endless-listing --no-etag --no-last-modified\n"
         "        --head-etag VALUE --etag VALUE --head-length N --slice N --no-length close|chunked\n"
         "        --endless close|chunked --only PATH --count K\n"
         "run-time faults: GET /__control?NAME=VALUE&... (reset clears them all); see tools/testhub/README.md\n";
}

}  // namespace quillmoor::testhub
