#pragma once
// JSON as the host and Feishu speak it: a writer with the wire escaping ("<", ">", "&", U+2028 and
// U+2029 as \u escapes, invalid UTF-8 as U+FFFD), compact or indented by two spaces, and reading on
// simdjson under a fixed depth limit, where invalid UTF-8 and lone surrogate escapes read as U+FFFD,
// integer literals beyond 64 bits as the nearest double and numbers beyond the double range as
// infinities (which no number field takes).
#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/strings.h"

namespace base {

// Nesting deeper than this is refused when reading, so nothing recursive runs past it.
inline constexpr std::size_t kJsonMaxDepth = 1000;

// JsonOut appends to a string through a plain pointer and grows the string as needed, so that a
// writer of many small pieces pays no call for each. While it lives the string is longer than its
// text; Done, which the destructor runs, cuts it to the text written.
class JsonOut {
 public:
  explicit JsonOut(std::string& s);
  ~JsonOut() { Done(); }
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;

  // Room makes room for n more bytes at Cursor.
  void Room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - w_) < n) grow(n);
  }
  void Put(char c) {
    Room(1);
    *w_++ = c;
  }
  void Put(std::string_view t) {
    Room(t.size());
    std::memcpy(w_, t.data(), t.size());
    w_ += t.size();
  }
  // Cursor is where the next byte goes; a writer that made Room writes there and moves it on.
  char*& Cursor() { return w_; }
  std::size_t Size() const { return static_cast<std::size_t>(w_ - s_.data()); }
  void Truncate(std::size_t size) { w_ = s_.data() + size; }
  void Done();

 private:
  void grow(std::size_t n);
  std::string& s_;
  char* w_ = nullptr;
  char* end_ = nullptr;
};

void AppendJsonString(std::string& out, std::string_view s);
void AppendJsonString(JsonOut& out, std::string_view s);
std::string JsonString(std::string_view s);

// FormatGoFloat writes a float64 as Go does: 'g' the shortest form ("1e+21", "0.1"), or 'j' the
// JSON form (plain digits from 1e-6 to below 1e21, else exponent form without a leading zero; and
// negative zero as "-0.0", which reads back as itself where Go's "-0" would not).
std::string FormatGoFloat(double v, char style);

class JsonWriter {
 public:
  explicit JsonWriter(bool indent = false) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(std::int64_t v);
  JsonWriter& Uint(std::uint64_t v);
  // Double fails the writer (see error()) for NaN and infinities, which JSON cannot carry.
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Raw writes an already encoded JSON value.
  JsonWriter& Raw(std::string_view json);

  const Error& error() const { return err_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void value();  // separator and indentation before a value
  void close(char c);
  void newline();
  std::string out_;
  bool indent_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
  Error err_;
};

// A parsed document. It owns its parser; elements stay valid while it lives.
class JsonDoc {
 public:
  static Result<JsonDoc> Parse(std::string_view text);
  simdjson::dom::element root() const { return root_; }

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
  simdjson::dom::element root_;
};

namespace detail {
Result<simdjson::dom::element> parseShared(std::string_view text, std::string& fixed);
void releaseShared(std::size_t parsed);
}  // namespace detail

// WithJson parses text on this thread's parser, kept between calls because making one costs more
// than parsing a page, and hands the root to fn, which returns an Error. The root lives only while
// fn runs, and fn must not call WithJson itself. A failed parse gives "json: ..." without calling fn.
template <class F>
Error WithJson(std::string_view text, F&& fn) {
  std::string fixed;
  auto root = detail::parseShared(text, fixed);
  if (!root) return root.error();
  Error e = fn(*root);
  detail::releaseShared(text.size());
  return e;
}

// Helpers for hand-written readers of small JSON answers.
// JsonTypeName names a value's JSON type as errors do: "string", "number", "object", "array",
// "bool" or "null".
std::string_view JsonTypeName(simdjson::dom::element_type t);
// Member returns the member `key` of an object, exact name; nothing when absent or not an object.
std::optional<simdjson::dom::element> Member(simdjson::dom::element obj, std::string_view key);
std::string MemberString(simdjson::dom::element obj, std::string_view key);
// MemberInt gives 0 for a member that is absent, no number, or a number that int64 cannot hold; a
// fraction is cut toward zero.
std::int64_t MemberInt(simdjson::dom::element obj, std::string_view key);
// Serialize writes an element back as compact JSON (with the wire escaping).
std::string Serialize(simdjson::dom::element e);

// Reading JSON into typed fields by hand (the state files, the record engine). A value whose JSON
// type does not fit its field fails the read with "json: cannot unmarshal <JSON type> into <place>
// of type <type>", or without " of type <type>" when none is given (a whole document: "... into
// Data"). Null is the caller's to handle before a reader sees it.
Error JsonMismatch(simdjson::dom::element e, std::string_view place, std::string_view type = {});

// The leaf readers fail with a mismatch that does not know its place yet: an error without text
// whose payload is a JsonLeafMismatch. NameMismatch gives it its text where the caller knows the
// place, and passes every other error, and no error, through.
struct JsonLeafMismatch {
  std::string_view got;  // as JsonTypeName names it
};
Error LeafMismatch(simdjson::dom::element e);
Error NameMismatch(Error err, std::string_view place, std::string_view type);
// ReadJsonString takes a string; ReadJsonBool true or false; ReadJsonInt an integer literal that
// int64 holds (no fraction, no exponent); ReadJsonNumber any number, where one beyond the double
// range reads as an infinity for the caller to refuse.
Error ReadJsonString(simdjson::dom::element e, std::string& out);
Error ReadJsonBool(simdjson::dom::element e, bool& out);
Error ReadJsonInt(simdjson::dom::element e, std::int64_t& out);
Error ReadJsonNumber(simdjson::dom::element e, double& out);
// ReadJsonStamp reads an RFC 3339 string as ParseStamp does. It names the place in each of its
// errors: a mismatch is one of type "time", and a text that is no time, or one out of range, reads
// "json: <place>: " and ParseStamp's error.
Error ReadJsonStamp(simdjson::dom::element e, std::string_view place, Stamp& out);

}  // namespace base
