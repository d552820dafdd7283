// Strict JSON reading and the two writers every file and message of the program uses.
//
// `parse` reads a whole text into a `Node` tree that keeps object members in text
// order, duplicate keys included, with the line and column where each value starts,
// so that record readers can refuse a known field given twice while skipping unknown
// ones. Grammar: RFC 8259; white space is space, tab, line feed and carriage return
// only; nothing but white space may follow the value; no byte-order mark.
//
// `ObjectReader` walks an object's members for a record reader and produces the
// reader error texts ("duplicate field `x`", "invalid type: ..., expected ...",
// "missing field `x`"), each followed by " at line L column C".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voxkite::json {

using ordered_json = nlohmann::ordered_json;

// 32 bits each: a text is far below 4 GiB, and a tree holds one per value.
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };

struct Node {
  // Declared here and defaulted in json.cpp, where Node is complete: a member vector
  // of pairs holding Node cannot be instantiated while Node is still being defined.
  Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();

  Kind kind = Kind::Null;
  bool boolean = false;
  Position pos;
  // Integer: the literal's text, e.g. "-12". Float: the literal's text, e.g. "5.0", "1e3".
  // String: the decoded text (UTF-8).
  std::string text;
  std::vector<Node> items;                              // Array
  std::vector<std::pair<std::string, Node>> members;    // Object, in text order, duplicates kept

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_number() const { return kind == Kind::Integer || kind == Kind::Float; }
  // First member with this key, or null.
  const Node* find(std::string_view key) const;
  // Integer value when it fits; none for floats and out-of-range literals.
  std::optional<std::int64_t> as_int64() const;
  std::optional<std::uint64_t> as_uint64() const;
  std::optional<double> as_double() const;
};

struct Error {
  std::string message;   // complete text, position included where there is one
};

// Reads one whole JSON text. Errors carry " at line L column C".
std::expected<Node, Error> parse(std::string_view text);

// An untyped value (for records that keep unknown keys, and command arguments).
// Duplicate keys: the last one wins, as in most JSON libraries (in the place of the
// first). Linear in the size of the tree.
ordered_json to_json(const Node& node);
// Strict parse straight to an untyped value.
std::expected<ordered_json, Error> parse_value(std::string_view text);

// What a value is, in the words of the reader's invalid-type errors:
// "unit value", "boolean `true`", "integer `1`", "floating point `1.5`",
// "string \"abc\"", "sequence", "map".
std::string describe(const Node& node);
std::string describe(const ordered_json& value);

// "invalid type: <describe(found)>, expected <expected>"
std::string invalid_type(const Node& found, std::string_view expected);
std::string invalid_type(const ordered_json& found, std::string_view expected);
// Appends " at line L column C".
std::string at(std::string message, Position pos);

// Compact: no white space. Pretty: two-space indent, "key": value, empty containers as {} and [].
// Non-ASCII text is written as UTF-8; invalid UTF-8 is replaced, never thrown on.
std::string dump_compact(const ordered_json& value);
std::string dump_pretty(const ordered_json& value);

// Reads a record's members. For each member whose key is one of `fields`, calls
// `on_field(key, node)`; returns its error when it fails. A known key given twice in
// the object fails with "duplicate field `key`"; unknown keys are skipped (they were
// already checked for being well-formed by `parse`). `record` names the record in
// the invalid-type error when the node is not an object ("struct ZerinConfig").
std::expected<void, Error> read_object(
    const Node& node, std::string_view record, std::initializer_list<std::string_view> fields,
    const std::function<std::expected<void, Error>(std::string_view key, const Node& value)>& on_field);
// The same with the known keys from a record's field table.
std::expected<void, Error> read_object(
    const Node& node, std::string_view record, std::span<const std::string_view> fields,
    const std::function<std::expected<void, Error>(std::string_view key, const Node& value)>& on_field);

// Field readers with the reader's texts; each error names the value's position.
std::expected<std::string, Error> read_string(const Node& node);
std::expected<bool, Error> read_bool(const Node& node);
// The same readers storing into a record's field, for `read_object` callbacks.
std::expected<void, Error> read_string_into(const Node& node, std::string& out);
std::expected<void, Error> read_bool_into(const Node& node, bool& out);
// Unsigned integer without sign, fraction or exponent, up to `max`.
std::expected<std::uint64_t, Error> read_unsigned(const Node& node, std::uint64_t max, std::string_view expected);
std::expected<std::int64_t, Error> read_signed(const Node& node, std::int64_t min, std::int64_t max, std::string_view expected);
// Any number (integer or float literal) as a double.
std::expected<double, Error> read_number(const Node& node, std::string_view expected);
// "missing field `key`"
Error missing_field(std::string_view key);

}  // namespace voxkite::json
