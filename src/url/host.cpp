/*
 * Turns the host text of a URL into its serialised form, or an Error saying which kind of host was
 * malformed. Bracketed input goes to the IPv6 parser and opaque hosts are checked and encoded as
 * they stand; any other input is percent-decoded, mapped to ASCII and checked for forbidden
 * characters. Only that ASCII form decides whether the host is an IPv4 address or a domain, so the
 * order of the steps matters. The steps hand each other a HostResult, and the first failure ends
 * the parse. The only lasting state is the ICU mapping, opened on first need.
 */
#include "url/host.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "text/ascii.h"
#include "text/icu_calls.h"
#include "text/utf8.h"
#include "url/percent_encode.h"
#include "url/record.h"
#include "url/url.h"

namespace quillmoor::url {
namespace {

constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomain = "invalid domain character";
constexpr std::string_view kInvalidHost = "invalid host character";
constexpr std::string_view kInvalidIdn = "invalid international domain name";

// The standard's forbidden host code points, by byte.
constexpr std::array<bool, 256> kForbiddenHost = [] {
  std::array<bool, 256> table{};
  // The length 17 is spelt out because the list begins with NUL: built from the bare literal, the
  // view would end there and be empty.
  for (const char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool is_forbidden_host(unsigned char c) { return kForbiddenHost[c]; }

bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Without ICU a valid international name would be refused, or a redirect to one not followed.
constexpr std::string_view kIdnPurpose = "to read a host name with letters outside ASCII";

// The standard's flags: CheckBidi, CheckJoiners, no STD3 rules, nontransitional.
// CheckHyphens=false and VerifyDnsLength=false have no ICU option; their errors are masked below.
const UIDNA* uts46() {
  // Opened once, on the first domain with a non-ASCII byte, then shared by later calls; ASCII
  // domains return before they need it.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = text::required_icu(kIdnPurpose)
                   .open_uts46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &status);
    if (U_FAILURE(status)) text::icu_failed("cannot open its international domain name mapping", kIdnPurpose);
    return p;
  }();
  return idna;
}

// These bits are dropped before the error test, so a label over 63 bytes, for instance, does not
// fail the host. A result that is empty as a whole is still refused in to_ascii.
constexpr std::uint32_t kMaskedIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// A host's serialisation as a result, spelt out: Error can be made from a string too.
HostResult serialised(std::string host) { return {boost::system::in_place_value, std::move(host)}; }

// UTS #46 ToASCII.
HostResult uts46_to_ascii(std::string_view domain) {
  // An ASCII domain is only lower-cased: punycode labels in it are taken as they are.
  if (std::all_of(domain.begin(), domain.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out(domain);
    std::transform(out.begin(), out.end(), out.begin(), text::ascii_lower);
    return serialised(std::move(out));
  }

  const UIDNA* idna = uts46();
  const auto to_ascii = text::required_icu(kIdnPurpose).name_to_ascii_utf8;
  std::string out(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Both are set afresh on each attempt: an ICU function returns at once when handed a status
    // that already holds a failure.
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = to_ascii(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                             out.data(), static_cast<int32_t>(out.size()), &info,
                                             &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length it needs, so the second attempt has room for the
      // result and its terminator.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kMaskedIdnaErrors) != 0) return failure(kInvalidIdn);
    out.resize(static_cast<std::size_t>(n));
    return serialised(std::move(out));
  }
  return failure(kInvalidIdn);
}

// The standard's "domain to ASCII" with beStrict false.
HostResult to_ascii(std::string_view domain) {
  HostResult r = uts46_to_ascii(domain);
  if (!r) return r;
  // The mapping can leave nothing of a non-empty name: a lone soft hyphen (U+00AD) is dropped by
  // it.
  if (r->empty()) return failure(kInvalidIdn);
  // Checked after the mapping, which can itself produce forbidden characters: the full-width
  // solidus U+FF0F becomes "/".
  for (char c : *r)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return failure(kInvalidDomain);
  return r;
}

// One IPv4 part: decimal, "0x" hex or "0" octal; saturates far above 2^32.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // With no digits left after the prefix this stays 0, so "0x" reads as zero; a lone "0" is
  // decimal, and "08" fails as octal.
  std::uint64_t value = 0;
  for (char ch : input) {
    const int d = text::hex_digit_value(ch);
    if (d < 0 || d >= radix) return std::nullopt;
    // Clamping at each digit keeps the product within 64 bits however long the input is, and 2^40
    // is still too large for any range test in parse_ipv4.
    value = std::min<std::uint64_t>(value * radix + d, std::uint64_t{1} << 40);
  }
  return value;
}

// Splits on '.' into at most N parts; more parts fail.
template <std::size_t N>
std::optional<std::size_t> split_dots(std::string_view s, std::array<std::string_view, N>& parts) {
  std::size_t count = 0;
  while (true) {
    const std::size_t dot = s.find('.');
    // Tested before the write, so an extra part never lands past the array. Empty parts are kept:
    // "1..2" gives three, and parse_ipv4_number refuses the middle one.
    if (count == N) return std::nullopt;
    parts[count++] = s.substr(0, dot);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return count;
}

bool ends_in_a_number(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') {
    if (domain.size() == 1) return false;  // the only part is empty
    domain.remove_suffix(1);
  }
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  // Catches what parse_ipv4_number alone would miss: "a.09" is not valid octal, yet must go to
  // parse_ipv4 and fail there, not pass as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

HostResult parse_ipv4(std::string_view input) {
  if (!input.empty() && input.back() == '.' && input.size() > 1) input.remove_suffix(1);
  std::array<std::string_view, 4> parts;
  const auto count = split_dots(input, parts);
  if (!count) return failure(kInvalidIpv4);
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < *count; ++i) {
    const auto n = parse_ipv4_number(parts[i]);
    if (!n) return failure(kInvalidIpv4);
    if (*n > 255 && i + 1 < *count) return failure(kInvalidIpv4);
    numbers[i] = *n;
  }
  std::uint64_t ipv4 = numbers[*count - 1];
  if (ipv4 >= (std::uint64_t{1} << (8 * (5 - *count)))) return failure(kInvalidIpv4);
  for (std::size_t i = 0; i + 1 < *count; ++i) ipv4 += numbers[i] << (8 * (3 - i));

  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return serialised(std::move(out));
}

HostResult parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  // Gives -1 past the end, so the parser can look ahead without a bounds check.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return failure(kInvalidIpv6);
    p += 2;
    // The "::" takes up one piece, left zero, and compress marks the piece after it.
    compress = ++piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return failure(kInvalidIpv6);
    if (at(p) == ':') {
      if (compress != -1) return failure(kInvalidIpv6);
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && text::hex_digit_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(text::hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return failure(kInvalidIpv6);
      // The digits were read as hexadecimal; go back to read them again as the first decimal
      // number of an embedded IPv4 address, which needs two free pieces.
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return failure(kInvalidIpv6);
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return failure(kInvalidIpv6);
        }
        if (!is_ascii_digit(static_cast<char>(at(p))) || at(p) == -1) return failure(kInvalidIpv6);
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return failure(kInvalidIpv6);
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return failure(kInvalidIpv6);
          ++p;
        }
        // Two numbers share a piece: 192 then 168 give 192 * 256 + 168 = 0xc0a8.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return failure(kInvalidIpv6);
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon cannot end the address; in "1::" the second colon is still there and is
      // read by the next round.
      if (at(p) == -1) return failure(kInvalidIpv6);
    } else if (at(p) != -1) {
      return failure(kInvalidIpv6);
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, last one first, swapping zeros into the gap.
    // For "1::2", compress is 2 and piece_index 3, so one swap takes the 2 from piece 2 to piece
    // 7.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return failure(kInvalidIpv6);
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Strictly longer, so the first of equal runs wins and a lone zero piece is written as "0".
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // Past the first piece, the piece before has already written one colon, so a single one
      // completes the "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    char buf[4];
    int len = 0;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (address[i] >> shift) & 0xF;
      if (len == 0 && d == 0 && shift != 0) continue;
      buf[len++] = kHex[d];
    }
    out.append(buf, static_cast<std::size_t>(len));
    if (i != 7) out += ':';
  }
  out += ']';
  return serialised(std::move(out));
}

// Nothing is decoded here: "%" is not in the forbidden host set, so escapes stay as written. Empty
// input is accepted, unlike for a domain.
HostResult parse_opaque_host(std::string_view input) {
  for (char c : input)
    if (is_forbidden_host(static_cast<unsigned char>(c))) return failure(kInvalidHost);
  std::string out;
  append_encoded(out, input, EncodeSet::c0_control);
  return serialised(std::move(out));
}

}  // namespace

HostResult parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return failure(kInvalidIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);

  // Decoded first, so that escaped letters and dots are mapped and checked like plain ones. Bytes
  // that are not UTF-8 become U+FFFD, which the mapping disallows.
  std::string domain = percent_decode(input);
  if (!text::is_utf8(domain)) domain = text::repaired(domain);
  HostResult ascii = to_ascii(domain);
  if (!ascii) return ascii;
  // Asked of the mapped form, so an address typed in full-width digits is read as IPv4 too.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Without the percent-decoding and the IPv4 step of parse_host: "127.1" comes back unchanged.
HostResult domain_to_ascii(std::string_view domain) { return to_ascii(domain); }

}  // namespace quillmoor::url
