// Bound values rendered as short CQL literals.
#include <bit>
#include <boost/multiprecision/cpp_int.hpp>
#include <cstring>

#include "agents/proto/vuraz/cql.h"
#include "base/text/text.h"

namespace qn::agents::proto::vuraz {

namespace {

// Lowercase hex digits, indexed by nibble.
constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::string_view b) {
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
}

// Fallback text for a type or length that is not rendered. The type is printed as at least two hex
// digits and the length in decimal: type 0x15 with two bytes gives "<!type=15 len=2>", and type
// 0x100 gives "<!type=100 len=0>".
std::string marker(fieldType t, std::size_t len) {
  return fmt::format("<!type={:02x} len={}>", t, len);
}

// Folds big-endian bytes into an unsigned value. Past 8 bytes the high bytes would shift out, so
// callers here pass at most 8.
std::uint64_t be(std::string_view b) {
  std::uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

// Sign-extends the big-endian bytes (1 to 8) to 64 bits.
std::int64_t signedBE(std::string_view b) {
  std::uint64_t v = be(b);
  unsigned bits = static_cast<unsigned>(b.size()) * 8;
  // Example: ff ff gives v=0xffff and bits=16; the top bit is set, so ones fill bits 16 to 63 and
  // the result is -1. At 64 bits nothing needs extending, and the guard also avoids a 64-bit
  // shift. Callers pass 1 to 8 bytes.
  if (bits < 64 && (v >> (bits - 1)) & 1) v |= ~std::uint64_t{0} << bits;
  return static_cast<std::int64_t>(v);
}

// Floor division for day and second arithmetic with negative stamps.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // floorDiv(-1, 1000): truncation gives 0, the remainder is nonzero and the signs differ, so the
  // result is -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A calendar date: y may be zero or negative, m is 1 to 12, d is 1 to 31.
struct civil {
  std::int64_t y;
  unsigned m, d;
};

// Days since 1970-01-01 to a proleptic Gregorian date (astronomical years: 0 is 1 BC).
civil civilFromDays(std::int64_t z) {
  // Moves day 0 to 0000-03-01, so each year runs March to February and the leap day falls last. An
  // era is a 400-year block of 146097 days. Trace for z=0: z=719468, era=4, doe=135080, yoe=369,
  // doy=306, mp=10, d=1, m=1, y=369+1600+1=1970.
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March. Values 10 and 11 are January and February, which belong to the
  // next calendar year, hence the +1 when m <= 2.
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return {y, m, d};
}

// Four digits at least; more when needed; "-" before negative years.
std::string yearText(std::int64_t y) {
  if (y < 0) return fmt::format("-{:04}", -y);  // |y| stays far below 2^63 here
  return fmt::format("{:04}", y);
}

std::string dateText(std::int64_t days) {
  civil c = civilFromDays(days);
  return fmt::format("{}-{:02}-{:02}", yearText(c.y), c.m, c.d);
}

// Reads b as big-endian two's complement, returns the magnitude in decimal and reports the sign
// through negative. Example: ff 7f gives v=65407, negative, full=65536, magnitude 129. Empty input
// gives "0" and is not negative.
std::string bigDecimal(std::string_view b, bool& negative) {
  namespace mp = boost::multiprecision;
  mp::cpp_int v;
  mp::import_bits(v, b.begin(), b.end(), 8, true);
  negative = !b.empty() && (static_cast<unsigned char>(b[0]) & 0x80);
  if (negative) {
    mp::cpp_int full = mp::cpp_int(1) << (8 * b.size());
    v = full - v;  // magnitude
  }
  return v.str();
}

}  // namespace

std::string formatDays(std::int64_t days) { return dateText(days); }

std::string formatTimestampMillis(std::int64_t ms) {
  // Floor division keeps negative stamps on the earlier second. ms=-1 gives secs=-1, frac=999,
  // days=-1, sod=86399, so "1969-12-31T23:59:59.999Z".
  std::int64_t secs = floorDiv(ms, 1000);
  // The remainder, not ms - secs * 1000: that product overflows for the lowest stamps.
  auto frac = static_cast<unsigned>((ms % 1000 + 1000) % 1000);
  std::int64_t days = floorDiv(secs, 86400);
  auto sod = static_cast<unsigned>(secs - days * 86400);
  std::string out = dateText(days);
  out += fmt::format("T{:02}:{:02}:{:02}", sod / 3600, sod / 60 % 60, sod % 60);
  // Trailing zeros are trimmed, so 1500 ms gives ".5"; whole seconds get no fraction at all.
  if (frac) {
    std::string f = fmt::format(".{:03}", frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out.push_back('Z');
  return out;
}

std::string formatIPv6(const std::array<std::uint8_t, 16>& a) {
  // Ten zero bytes then ff ff mark an IPv4-mapped address, which is printed as a dotted quad.
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.data(), kMapped, 12) == 0)
    return fmt::format("{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
  // The first longest run of two or more zero groups becomes "::".
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Only a strictly longer run replaces best, so ties keep the earliest run, and single zero
    // groups stay "0". For 2001:db8:0:0:1:0:0:0, the run at 2 (length 2) loses to the run at 5
    // (length 3), giving "2001:db8:0:0:1::".
    if (j - i > bestLen && j - i >= 2) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run; the loop's ++i steps past its last group.
      i += bestLen - 1;
      continue;
    }
    // A colon goes only between groups and never right after "::", so the zero-run-first case
    // reads "::1" and not ":::1".
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

// Text of more than 98 bytes is cut to 96 bytes or fewer and ends in "..". For example, 99 'b'
// bytes give 96 of them and "..". Quotes and backslashes are escaped with a backslash.
std::string escapeString(std::string_view s) {
  std::string_view cut = s;
  bool longer = s.size() > 98;
  if (longer) {
    // Cut on a character boundary: not before a UTF-8 continuation byte (at most three of
    // them end a character).
    std::size_t n = 96;
    while (n > 93 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    // n never goes below 93. A run of continuation bytes that starts no character is therefore cut
    // at 93: 99 bytes of 0x80 keep 93.
    cut = s.substr(0, n);
  }
  std::string out;
  out.reserve(cut.size() + 6);
  out.push_back('\'');
  for (char c : cut) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\'')
      out += "\\'";
    else
      out.push_back(c);
  }
  if (longer) out += "..";
  out.push_back('\'');
  return out;
}

// Empty input is 0. A value longer than kMaxBigBytes returns an empty string, which makes build
// fall back to the marker: 64 bytes of ff give -1, while 65 bytes give a marker.
std::string decodeBigint(std::string_view b) {
  if (b.empty()) return "0";
  if (b.size() > kMaxBigBytes) return {};
  bool neg = false;
  std::string mag = bigDecimal(b, neg);
  return neg ? "-" + mag : mag;
}

// Sizes 1 to 4 and 8 are read as signed big-endian. Other sizes are decoded only when big is set,
// and otherwise return empty.
std::string decodeInteger(std::string_view b, bool big) {
  switch (b.size()) {
    case 0:
      return "0";
    case 1:
    case 2:
    case 3:
    case 4:
    case 8:
      return fmt::format("{}", signedBE(b));
    default:
      return big ? decodeBigint(b) : std::string();
  }
}

// A 4-byte signed scale followed by an unscaled two's-complement integer; the value is unscaled
// times ten to the minus scale. Scale 2 with 3039 (12345) gives "123.45". Scale 3 with 05 has more
// scale than digits, giving "5E-3". Scale -2 gives "5E2".
std::string decodeDecimal(std::string_view b) {
  if (b.size() < 4) return {};
  // Widening the scale to 64 bits lets -s be formed for the lowest scale: 80000000 gives
  // "1E2147483648".
  const std::int64_t s = static_cast<std::int32_t>(be(b.substr(0, 4)));
  std::string_view u = b.substr(4);
  // A scale with no unscaled bytes is zero.
  if (u.empty()) return "0";
  if (u.size() > kMaxBigBytes) return {};
  bool neg = false;
  std::string d = bigDecimal(u, neg);
  std::string out = neg ? "-" : "";
  const auto digits = static_cast<std::int64_t>(d.size());
  if (s == 0) {
    out += d;
  } else if (s > 0 && digits > s) {
    out += d.substr(0, static_cast<std::size_t>(digits - s));
    out.push_back('.');
    out += d.substr(static_cast<std::size_t>(digits - s));
  } else if (s > 0 && digits == s) {
    out += "0.";
    out += d;
  } else {
    out += fmt::format("{}E{}", d, -s);
  }
  return out;
}

std::string build(fieldType t, const boundValue& v) {
  // These kinds never consult the type: null and none give "null", not-set gives "<!unset>".
  if (v.kind == valueType::kNull || v.kind == valueType::kNone) return "null";
  if (v.kind == valueType::kNotSet) return "<!unset>";
  const std::string_view b = v.bytes;
  const std::size_t n = b.size();
  switch (t) {
    case kTypeCustom:
      return fmt::format("<!custom len={}>", n);
    case kTypeAscii:
    case kTypeText:
    case kTypeVarchar:
      return escapeString(b);
    case kTypeBigint:
    case kTypeCounter:
    case kTypeInt:
    case kTypeTime:
    case kTypeSmallint:
    case kTypeTinyint:
      // All six types share the signed big-endian reading whatever their declared width, so a
      // 1-byte int works. Other lengths fall through to the marker.
      if (n <= 4 || n == 8) return decodeInteger(b, false);
      break;
    case kTypeBlob: {
      if (n == 0) return "''";
      std::string out = "0x";
      // Up to 49 bytes are shown in full; 50 or more show the first 48 followed by "..".
      if (n < 50) {
        appendHex(out, b);
      } else {
        appendHex(out, b.substr(0, 48));
        out += "..";
      }
      return out;
    }
    case kTypeBoolean:
      // Any nonzero byte counts as true.
      if (n == 1) return b[0] == 0 ? "false" : "true";
      break;
    case kTypeDecimal:
      if (n >= 4) {
        auto s = decodeDecimal(b);
        if (!s.empty()) return s;
      }
      break;
    case kTypeDouble:
      // The 8 bytes are reinterpreted as an IEEE double after the big-endian read.
      if (n == 8) return text::FormatFloat(std::bit_cast<double>(be(b)));
      break;
    case kTypeFloat:
      if (n == 4)
        return text::FormatFloat32(std::bit_cast<float>(static_cast<std::uint32_t>(be(b))));
      break;
    case kTypeTimestamp:
      // The 8 bytes are signed milliseconds since 1970, quoted.
      if (n == 8) return "'" + formatTimestampMillis(static_cast<std::int64_t>(be(b))) + "'";
      break;
    case kTypeUuid:
    case kTypeTimeuuid:
      // Sixteen bytes are grouped 4-2-2-2-6, i.e. 8-4-4-4-12 hex digits.
      if (n == 16) {
        std::string out;
        out.reserve(36);
        appendHex(out, b.substr(0, 4));
        out.push_back('-');
        appendHex(out, b.substr(4, 2));
        out.push_back('-');
        appendHex(out, b.substr(6, 2));
        out.push_back('-');
        appendHex(out, b.substr(8, 2));
        out.push_back('-');
        appendHex(out, b.substr(10, 6));
        return out;
      }
      break;
    case kTypeVarint: {
      auto s = decodeInteger(b, true);
      if (!s.empty()) return s;
      break;
    }
    case kTypeInet:
      if (n == 4)
        return fmt::format("'{}.{}.{}.{}'", static_cast<unsigned char>(b[0]),
                           static_cast<unsigned char>(b[1]), static_cast<unsigned char>(b[2]),
                           static_cast<unsigned char>(b[3]));
      if (n == 16) {
        std::array<std::uint8_t, 16> a;
        std::memcpy(a.data(), b.data(), 16);
        return "'" + formatIPv6(a) + "'";
      }
      break;
    case kTypeDate:
      // An empty date gives an unquoted 0.
      if (n == 0) return "0";
      if (n == 4)
        return "'" + dateText(static_cast<std::int64_t>(be(b)) - (std::int64_t{1} << 31)) + "'";
      break;
    // Collections, UDTs and tuples are not decoded; they get fixed placeholders whatever their
    // bytes.
    case kTypeList:
      return "list<!>";
    case kTypeMap:
      return "map<!,!>";
    case kTypeSet:
      return "set<!>";
    case kTypeUdt:
      return "udt<!>";
    case kTypeTuple:
      return "tuple<!>";
    default:
      break;
  }
  // Types without a case, and lengths a case does not accept, end here.
  return marker(t, n);
}

}  // namespace qn::agents::proto::vuraz
