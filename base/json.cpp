/*
 * Turns JSON text into a tree of nodes in one recursive pass, then into library values or typed
 * record fields, and writes library values back as text. The parser keeps one cursor with its line
 * and column, and the first failure travels up unchanged with the position where the cursor stood.
 * Numbers stay as their literal text in the tree and are converted when asked for, so 64-bit
 * integers lose no digits. Record readers work on the finished tree: the object reader filters and
 * checks keys, and a callback hands each value to a field reader. The describing functions supply
 * the wording for type errors.
 */
#include "base/json.hpp"

#include "base/text.hpp"

#include <charconv>
#include <clocale>
#include <locale.h>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <set>
#include <unordered_map>

namespace voxkite::json {
namespace {

// Bounds the recursion of the parser, and through it that of later walks over a parsed tree such
// as to_json. The root has depth 0, so a value inside 128 nested arrays is read and one inside 129
// is refused.
constexpr std::size_t kMaxDepth = 128;

// Reads a JSON number's text as a double the same way in every locale (strtod takes
// the decimal separator from LC_NUMERIC, which GTK sets from the user's language).
// Too large is none; too small is zero, as a reader of JSON expects.
std::optional<double> number_value(std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars gives this same code for too large and too small and leaves v unchanged, so
  // strtod_l has to tell them apart: "1e400" becomes infinity and gives none, "1e-400" becomes 0.
  if (ec == std::errc::result_out_of_range) {
    // Made once, on the first out-of-range number, and kept for the life of the process.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    // strtod_l needs a terminating zero, which a view into a larger text does not have.
    std::string copy(text);
    v = strtod_l(copy.c_str(), nullptr, c_locale);
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  }
  // A number followed by other characters is refused whole; its readable front part is not used.
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Recursive descent over one text. Each reading method starts with the cursor on the first
// character of its item and leaves it just after the last, without looking at what follows; the
// enclosing method judges that. An object of this class serves one call of document.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Node, Error> document() {
    skip_ws();
    if (eof()) return fail("EOF while parsing a value");
    Node root;
    if (auto r = value(root, 0); !r) return std::unexpected(r.error());
    skip_ws();
    if (!eof()) return fail("trailing characters");
    return root;
  }

 private:
  // A view, so the text must outlive the parser. Nodes copy what they keep, so the finished tree
  // does not depend on it.
  std::string_view text_;
  std::size_t i_ = 0;
  // Line and column count from 1 and must move together with i_, so the cursor is changed through
  // advance or advance_raw and nowhere else.
  std::uint32_t line_ = 1;
  std::uint32_t col_ = 1;

  bool eof() const { return i_ >= text_.size(); }
  // Does no bounds check: callers test eof first. The same holds for advance.
  char peek() const { return text_[i_]; }
  Position here() const { return {line_, col_}; }

  void advance() {
    if (text_[i_] == '\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    ++i_;
  }

  // Reports where the cursor is now, not where the value began: for "[1 2]" the error names column
  // 4, the place of the 2.
  std::unexpected<Error> fail(std::string_view what) const {
    return std::unexpected(Error{at(std::string(what), here())});
  }

  void skip_ws() {
    while (!eof()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        advance();
      else
        break;
    }
  }

  // Stops at the first wrong character, so its position is reported. What follows the word is left
  // to the caller: "nullx" passes here and then fails in document as trailing characters.
  std::expected<void, Error> literal(std::string_view word) {
    for (char c : word) {
      if (eof()) return fail("EOF while parsing a value");
      if (peek() != c) return fail("expected value");
      advance();
    }
    return {};
  }

  // Expects white space to be skipped already, so that the position stored is that of the value's
  // first character. On failure `out` may be partly filled; callers drop it and pass the error on.
  std::expected<void, Error> value(Node& out, std::size_t depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    out.pos = here();
    if (eof()) return fail("EOF while parsing a value");
    switch (peek()) {
      case 'n':
        // The kind is set before the word is checked, which does no harm because a failed node is
        // never handed out.
        out.kind = Kind::Null;
        return literal("null");
      case 't':
        out.kind = Kind::Bool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = Kind::Bool;
        out.boolean = false;
        return literal("false");
      case '"':
        out.kind = Kind::String;
        return string(out.text);
      case '[':
        return array(out, depth);
      case '{':
        return object(out, depth);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
        return fail("expected value");
    }
  }

  // The kind follows the spelling, not the value: "5" is an Integer, while "5.0" and "1e3" are
  // Floats although they are whole.
  std::expected<void, Error> number(Node& out) {
    std::size_t start = i_;
    bool is_float = false;
    if (peek() == '-') advance();
    if (eof()) return fail("EOF while parsing a value");
    // A leading zero must stand alone before a fraction or exponent: "0.5" and "-0" pass, "01" is
    // refused at the 1.
    if (peek() == '0') {
      advance();
      if (!eof() && peek() >= '0' && peek() <= '9') return fail("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    } else {
      return fail("invalid number");
    }
    if (!eof() && peek() == '.') {
      is_float = true;
      advance();
      if (eof()) return fail("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!eof() && (peek() == '+' || peek() == '-')) advance();
      if (eof()) return fail("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    }
    out.kind = is_float ? Kind::Float : Kind::Integer;
    // The literal is kept instead of a double because a double cannot hold every 64-bit integer:
    // 18446744073709551615 would be rounded up.
    out.text = std::string(text_.substr(start, i_ - start));
    // Integers too: one beyond a double's range would leave every later reader
    // (as_double, to_json, describe) without a value to give.
    if (!number_value(out.text)) return fail("number out of range");
    return {};
  }

  // Puts six bits in each continuation byte and the rest in the lead byte. U+20AC gives E2 82 AC:
  // 0xE0 | 2, 0x80 | 2, 0x80 | 0x2C. The caller never passes a surrogate, and a joined pair ends
  // at 0x10FFFF, so four bytes are enough.
  static void append_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Takes exactly four digits, each shifting the value by 16: "00e9" gives 14 * 16 + 9 = 233. A
  // wrong digit is reported at its own place, since the cursor moves after the check.
  std::expected<std::uint32_t, Error> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail("EOF while parsing a string");
      char c = peek();
      std::uint32_t d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return fail("invalid escape");
      v = v * 16 + d;
      advance();
    }
    return v;
  }

  // Used for values and object keys alike. The cursor must be on the opening quote, and `out` must
  // be empty, because the decoded text is appended to it.
  std::expected<void, Error> string(std::string& out) {
    advance();  // opening quote
    for (;;) {
      if (eof()) return fail("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        advance();
        return {};
      }
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and all
      // non-ASCII text would count as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        advance();
        if (eof()) return fail("EOF while parsing a string");
        char e = peek();
        advance();
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            auto hi = hex4();
            if (!hi) return std::unexpected(hi.error());
            std::uint32_t cp = *hi;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              // Both characters are checked before either is taken, which also makes the two
              // advances below stay within the text.
              if (i_ + 1 >= text_.size() || text_[i_] != '\\' || text_[i_ + 1] != 'u')
                return fail("unexpected end of hex escape");
              advance();
              advance();
              auto lo = hex4();
              if (!lo) return std::unexpected(lo.error());
              if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            return fail("invalid escape");
        }
        continue;
      }
      // Unescaped text goes through here one character at a time, ASCII included. A length of 0 is
      // taken as malformed UTF-8, so decoded strings hold whole characters.
      std::size_t n = text::utf8_sequence_length(text_, i_);
      if (n == 0) return fail("invalid unicode code point");
      out.append(text_.substr(i_, n));
      for (std::size_t k = 0; k < n; ++k) advance_raw();
    }
  }

  // Advances over one byte of a multi-byte character: one column per character.
  void advance_raw() {
    // Continuation bytes look like 10xxxxxx and add no column: for C3 A9 the first byte counts and
    // the second does not. Line feeds need no handling, because string refuses control characters
    // before calling this.
    unsigned char c = static_cast<unsigned char>(text_[i_]);
    if ((c & 0xC0) != 0x80) ++col_;
    ++i_;
  }

  std::expected<void, Error> array(Node& out, std::size_t depth) {
    out.kind = Kind::Array;
    advance();
    skip_ws();
    if (eof()) return fail("EOF while parsing a list");
    // The empty array is settled before the loop, since each round of the loop demands a value.
    if (peek() == ']') {
      advance();
      return {};
    }
    for (;;) {
      skip_ws();
      Node item;
      // The child is one level deeper; this is what makes the depth limit in value take effect.
      if (auto r = value(item, depth + 1); !r) return r;
      out.items.push_back(std::move(item));
      skip_ws();
      if (eof()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        advance();
        skip_ws();
        // Checked here so that "[1,]" is reported as a trailing comma and not as a missing value.
        // If the text ends after the comma, value reports that in the next round.
        if (!eof() && peek() == ']') return fail("trailing comma");
        continue;
      }
      if (peek() == ']') {
        advance();
        return {};
      }
      return fail("expected `,` or `]`");
    }
  }

  // Has the same shape as array, with a quoted key and a colon before each value.
  std::expected<void, Error> object(Node& out, std::size_t depth) {
    out.kind = Kind::Object;
    advance();
    skip_ws();
    if (eof()) return fail("EOF while parsing an object");
    if (peek() == '}') {
      advance();
      return {};
    }
    for (;;) {
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail("key must be a string");
      std::string key;
      if (auto r = string(key); !r) return r;
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail("expected `:`");
      advance();
      skip_ws();
      Node v;
      if (auto r = value(v, depth + 1); !r) return r;
      // Appended without looking for an earlier equal key: read_object needs to see duplicates,
      // and to_json settles them.
      out.members.emplace_back(std::move(key), std::move(v));
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        advance();
        skip_ws();
        if (!eof() && peek() == '}') return fail("trailing comma");
        continue;
      }
      if (peek() == '}') {
        advance();
        return {};
      }
      return fail("expected `,` or `}`");
    }
  }
};

// dump adds the surrounding quotes itself. The replace handler matters because invalid UTF-8 would
// otherwise make it throw while an error text is being built.
std::string escape_for_message(std::string_view s) {
  // JSON-style escapes inside double quotes, as the invalid-type texts show strings.
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string float_text(double d) {
  // The shortest digits that read back the same, written out without an exponent
  // and always with a decimal point (1e300 is a 1 and 300 zeros, then ".0").
  if (!std::isfinite(d)) return d != d ? "NaN" : (d < 0 ? "-inf" : "inf");
  // The longest shortest-form double in scientific notation has 24 characters, such as
  // -1.7976931348623157e+308, so the buffer has room to spare.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return nlohmann::json(d).dump();
  // "-d.ddde±x": the sign, the shortest digits and the exponent, placed positionally.
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars accepts a minus sign but no plus; with the plus left in, the exponent would stay 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Decides which of the three forms applies. 0.001 is "1e-03": point is -2, giving "0.", two
  // zeros and "1". 1000 is "1e+03": point is 4, giving "1", three zeros and ".0". 12.5 is
  // "1.25e+01": point is 2, which splits "125" after "12".
  const int point = exponent + 1;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

}  // namespace

Node::Node() = default;
Node::Node(const Node&) = default;
// noexcept lets a growing vector of nodes move its elements; otherwise it would copy whole
// subtrees each time it reallocates.
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

// A linear search that gives the first of several equal keys, whereas to_json keeps the last
// value. The pointer goes into `members` and is invalid once that vector changes or the node is
// moved from or destroyed.
const Node* Node::find(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

// A literal outside the signed range gives none rather than a clipped value. "-0" gives 0 here but
// none from as_uint64.
std::optional<std::int64_t> Node::as_int64() const {
  if (kind != Kind::Integer) return std::nullopt;
  std::int64_t v;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> Node::as_uint64() const {
  if (kind != Kind::Integer || text.empty() || text[0] == '-') return std::nullopt;
  std::uint64_t v;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// A number node from parse has already passed number_value, so it has a value here. to_json,
// describe and read_number rely on this and dereference without a test; a node built by hand must
// keep to it.
std::optional<double> Node::as_double() const {
  if (!is_number()) return std::nullopt;
  return number_value(text);
}

std::expected<Node, Error> parse(std::string_view text) {
  // Positions are 32-bit (no text the program reads comes near this).
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return std::unexpected(Error{"text too long"});
  return Parser(text).document();
}

// Recurses once per level, so its stack use on a parsed tree is limited by the parser's depth
// limit.
ordered_json to_json(const Node& node) {
  switch (node.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return node.boolean;
    case Kind::Integer:
      // Minus zero has no integer form: keep its sign as a float, so that readers
      // of unsigned fields still refuse it.
      if (node.text == "-0") return -0.0;
      // Unsigned is tried first, so zero and up are stored as unsigned and negatives as signed. An
      // integer that fits neither, such as 100000000000000000000, becomes a double and may lose
      // digits.
      if (auto u = node.as_uint64()) return *u;
      if (auto i = node.as_int64()) return *i;
      return *node.as_double();
    case Kind::Float:
      return *node.as_double();
    case Kind::String:
      return node.text;
    case Kind::Array: {
      ordered_json a = ordered_json::array();
      for (const auto& item : node.items) a.push_back(to_json(item));
      return a;
    }
    case Kind::Object: {
      // ordered_json finds a key by walking its members: assigning each one through
      // it made an object of n keys cost n * n / 2 comparisons (seconds for 100,000
      // keys). Each key's place is kept here instead, and members are appended.
      ordered_json o = ordered_json::object();
      // The ordered object is a vector of pairs underneath; appending to it directly skips its key
      // search, so the code below must keep keys unique itself.
      auto& members = o.get_ref<ordered_json::object_t&>();
      members.reserve(node.members.size());
      // The keys are views into the node's own strings, which stay unchanged during the call.
      std::unordered_map<std::string_view, std::size_t> place;
      place.reserve(node.members.size());
      for (const auto& [k, v] : node.members) {
        // The index offered is the one a new member is about to get. For {"a":1,"b":2,"a":3}, a
        // gets 0 and b gets 1; the second a is not fresh, so the value at 0 is replaced, giving
        // {"a":3,"b":2}.
        auto [at, fresh] = place.try_emplace(k, members.size());
        if (fresh)
          members.emplace_back(k, to_json(v));
        else
          (members.begin() + static_cast<std::ptrdiff_t>(at->second))->second = to_json(v);
      }
      return o;
    }
  }
  return nullptr;
}

std::expected<ordered_json, Error> parse_value(std::string_view text) {
  auto node = parse(text);
  if (!node) return std::unexpected(node.error());
  return to_json(*node);
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Kind::Null:
      return "unit value";
    case Kind::Bool:
      return fmt::format("boolean `{}`", node.boolean ? "true" : "false");
    case Kind::Integer:
      // An integer beyond both 64-bit ranges is described as floating point, which is what to_json
      // turns it into: 100000000000000000000 reads as that number with ".0" added.
      if (node.as_uint64() || node.as_int64()) return fmt::format("integer `{}`", node.text);
      return fmt::format("floating point `{}`", float_text(*node.as_double()));
    case Kind::Float:
      return fmt::format("floating point `{}`", float_text(*node.as_double()));
    case Kind::String:
      return "string " + escape_for_message(node.text);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

std::string describe(const ordered_json& v) {
  if (v.is_null()) return "unit value";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
  // Must come before the signed test, which is also true for unsigned values; 18446744073709551615
  // would otherwise be shown as -1.
  if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.get<std::uint64_t>());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.get<std::int64_t>());
  if (v.is_number_float()) return fmt::format("floating point `{}`", float_text(v.get<double>()));
  if (v.is_string()) return "string " + escape_for_message(v.get<std::string>());
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  return "value";
}

std::string invalid_type(const Node& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_type(const ordered_json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

// Does not check for a position already present, so it is applied once, where the error arises;
// callers further up pass the error on as it is.
std::string at(std::string message, Position pos) {
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

// An indent of -1 puts everything on one line. Members are written in their stored order, so a
// value from to_json keeps the order of its text.
std::string dump_compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string dump_pretty(const ordered_json& value) {
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// The span points into the list's own array, which lives until the call returns; the fields must
// not be kept beyond that.
std::expected<void, Error> read_object(
    const Node& node, std::string_view record, std::initializer_list<std::string_view> fields,
    const std::function<std::expected<void, Error>(std::string_view, const Node&)>& on_field) {
  return read_object(node, record, std::span<const std::string_view>(fields.begin(), fields.size()), on_field);
}

// Calls `on_field` in text order, not in the order of `fields`. Absent fields go unnoticed here,
// so a caller that requires one must check for it afterwards. After an error, fields handled
// earlier have already been stored.
std::expected<void, Error> read_object(
    const Node& node, std::string_view record, std::span<const std::string_view> fields,
    const std::function<std::expected<void, Error>(std::string_view, const Node&)>& on_field) {
  if (!node.is_object()) return std::unexpected(Error{at(invalid_type(node, record), node.pos)});
  std::vector<std::string_view> seen;
  for (const auto& [key, value] : node.members) {
    bool known = false;
    for (auto f : fields)
      if (f == key) {
        known = true;
        break;
      }
    // Unknown keys leave before the duplicate check, so an unknown key may appear twice without an
    // error.
    if (!known) continue;
    // A plain scan is enough: `seen` holds known keys without repeats, so it grows no longer than
    // the field table.
    for (auto s : seen)
      if (s == key) return std::unexpected(Error{at(fmt::format("duplicate field `{}`", key), value.pos)});
    seen.push_back(key);
    if (auto r = on_field(key, value); !r) return r;
  }
  return {};
}

std::expected<std::string, Error> read_string(const Node& node) {
  if (!node.is_string()) return std::unexpected(Error{at(invalid_type(node, "a string"), node.pos)});
  return node.text;
}

std::expected<bool, Error> read_bool(const Node& node) {
  if (node.kind != Kind::Bool) return std::unexpected(Error{at(invalid_type(node, "a boolean"), node.pos)});
  return node.boolean;
}

std::expected<std::uint64_t, Error> read_unsigned(const Node& node, std::uint64_t max, std::string_view expected) {
  if (node.kind == Kind::Integer) {
    if (node.text[0] == '-') {
      // Minus zero and negatives are refused like any out-of-range value.
      return std::unexpected(Error{at(fmt::format("invalid value: integer `{}`, expected {}", node.text, expected), node.pos)});
    }
    auto u = node.as_uint64();
    // Literals too large for 64 bits give none and so get the same error as those above `max`.
    if (u && *u <= max) return *u;
    return std::unexpected(Error{at(fmt::format("invalid value: integer `{}`, expected {}", node.text, expected), node.pos)});
  }
  return std::unexpected(Error{at(invalid_type(node, expected), node.pos)});
}

// Both bounds are inclusive. Unlike read_unsigned, this takes "-0" as 0 when the range includes
// it.
std::expected<std::int64_t, Error> read_signed(const Node& node, std::int64_t min, std::int64_t max,
                                               std::string_view expected) {
  if (node.kind == Kind::Integer) {
    auto v = node.as_int64();
    if (v && *v >= min && *v <= max) return *v;
    return std::unexpected(Error{at(fmt::format("invalid value: integer `{}`, expected {}", node.text, expected), node.pos)});
  }
  return std::unexpected(Error{at(invalid_type(node, expected), node.pos)});
}

// Integers beyond 2^53 may be rounded: 9007199254740993 is read as 9007199254740992.
std::expected<double, Error> read_number(const Node& node, std::string_view expected) {
  if (!node.is_number()) return std::unexpected(Error{at(invalid_type(node, expected), node.pos)});
  return *node.as_double();
}

// `out` is assigned only after a successful read, so on an error the field keeps its earlier
// value, such as a default. read_bool_into does the same.
std::expected<void, Error> read_string_into(const Node& node, std::string& out) {
  auto s = read_string(node);
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

std::expected<void, Error> read_bool_into(const Node& node, bool& out) {
  auto b = read_bool(node);
  if (!b) return std::unexpected(b.error());
  out = *b;
  return {};
}

// Carries no position, since an absent field has no value to point at.
Error missing_field(std::string_view key) { return Error{fmt::format("missing field `{}`", key)}; }

}  // namespace voxkite::json
