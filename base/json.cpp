#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/format.h"

namespace base {

namespace {

// escapeAscii writes the escape of an ASCII byte that needs one, at w.
char* escapeAscii(char* w, unsigned char c) {
  static const char hex[] = "0123456789abcdef";
  *w++ = '\\';
  switch (c) {
    case '"': *w++ = '"'; break;
    case '\\': *w++ = '\\'; break;
    case '\b': *w++ = 'b'; break;
    case '\f': *w++ = 'f'; break;
    case '\n': *w++ = 'n'; break;
    case '\r': *w++ = 'r'; break;
    case '\t': *w++ = 't'; break;
    default:
      std::memcpy(w, "u00", 3);
      w += 3;
      *w++ = hex[c >> 4];
      *w++ = hex[c & 15];
  }
  return w;
}

inline bool plainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// stop finds the first byte from i on that cannot be copied as it is: an ASCII byte that needs an
// escape, and any byte beyond ASCII, or once the rest is known to be valid UTF-8 only 0xE2, the lead
// byte of U+2028 and U+2029. Sixteen bytes a step, as long runs of plain text are the rule.
std::size_t stop(const char* p, std::size_t i, std::size_t n, bool valid) {
#if defined(__SSE2__)
  const __m128i ctl = _mm_set1_epi8(0x1F), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&'),
                e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  auto stops = [&](const char* at) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i m = _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v);  // at most 0x1F, unsigned
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, amp));
    return static_cast<unsigned>(valid ? _mm_movemask_epi8(_mm_or_si128(m, _mm_cmpeq_epi8(v, e2)))
                                       : _mm_movemask_epi8(_mm_or_si128(m, v)));  // top bit: beyond ASCII
  };
  for (; i + 16 <= n; i += 16)
    if (unsigned mask = stops(p + i)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  if (i < n) {  // the last bytes, most of a short text, from a padded copy
    char tail[16];
    std::memset(tail, 'a', sizeof tail);
    std::memcpy(tail, p + i, n - i);
    if (unsigned mask = stops(tail) & ((1u << (n - i)) - 1)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  return n;
#else
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (valid ? c == 0xE2 || (c < 0x80 && !plainAscii(c)) : !plainAscii(c)) return i;
  }
  return n;
#endif
}

// appendChecked writes s from i on rune by rune, for text that is not valid UTF-8; s[start, i) is
// plain and still to be written.
void appendChecked(JsonOut& out, std::string_view s, std::size_t start, std::size_t i) {
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (plainAscii(c)) {
        ++i;
        continue;
      }
      out.Put(s.substr(start, i - start));
      out.Room(6);
      out.Cursor() = escapeAscii(out.Cursor(), c);
      start = ++i;
      continue;
    }
    std::size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if ((r == 0xFFFD && w == 1) || r == 0x2028 || r == 0x2029) {
      out.Put(s.substr(start, i - start));
      out.Put(r == 0x2028 ? "\\u2028" : r == 0x2029 ? "\\u2029" : "\\ufffd");
      start = i + w;
    }
    i += w;
  }
  out.Put(s.substr(start));
}

}  // namespace

JsonOut::JsonOut(std::string& s) : s_(s) {
  std::size_t used = s.size();
  // The string's whole capacity becomes writable; what lies past the text is written before Done
  // makes it part of the string.
  s.resize_and_overwrite(std::max(s.capacity(), used + 64), [](char*, std::size_t n) { return n; });
  w_ = s.data() + used;
  end_ = s.data() + s.size();
}

void JsonOut::grow(std::size_t n) {
  std::size_t used = Size();
  s_.resize_and_overwrite(std::max(2 * s_.size(), used + n), [](char*, std::size_t k) { return k; });
  w_ = s_.data() + used;
  end_ = s_.data() + s_.size();
}

void JsonOut::Done() {
  s_.resize(Size());
  end_ = w_;
}

void AppendJsonString(JsonOut& out, std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  const std::size_t mark = out.Size();
  std::size_t start = 0, i = 0;  // s[start, i) is plain and still to be written
  bool valid = false;            // s from the first byte beyond ASCII on is valid UTF-8
  out.Put('"');
  // An escape is at most six bytes; room is made for the plain run before it and the escape.
  auto escapeRoom = [&]() -> char*& {
    out.Room(i - start + 6);
    char*& w = out.Cursor();
    std::memcpy(w, p + start, i - start);
    w += i - start;
    return w;
  };
  for (;;) {
    i = stop(p, i, n, valid);
    if (i == n) break;
    auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      char*& w = escapeRoom();
      w = escapeAscii(w, c);
      start = ++i;
      continue;
    }
    if (!valid) {
      if (!simdjson::validate_utf8(p + i, n - i)) {  // not valid UTF-8: written again, rune by rune
        out.Truncate(mark);
        out.Put('"');
        appendChecked(out, s, 0, 0);
        out.Put('"');
        return;
      }
      valid = true;
      continue;
    }
    if (i + 2 < n && p[i + 1] == '\x80' && (p[i + 2] == '\xA8' || p[i + 2] == '\xA9')) {
      char*& w = escapeRoom();
      std::memcpy(w, p[i + 2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
      w += 6;
      start = i += 3;
      continue;
    }
    ++i;
  }
  out.Put(std::string_view(p + start, n - start));
  out.Put('"');
}

void AppendJsonString(std::string& out, std::string_view s) {
  JsonOut o(out);
  AppendJsonString(o, s);
}

std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

std::string FormatGoFloat(double v, char style) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // simdjson reads "-0" as the integer 0, so negative zero is written so that it reads back.
  if (style == 'j' && v == 0 && std::signbit(v)) return "-0.0";
  char buf[64];
  double a = std::fabs(v);
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  bool exp;
  if (style == 'j') {
    exp = a != 0 && (a < 1e-6 || a >= 1e21);
  } else {  // shortest %g: exponent form when the decimal exponent is below -4 or at least 6
    std::string_view s(buf, sci.ptr);
    int e = std::atoi(std::string(s.substr(s.find('e') + 1)).c_str());
    exp = a != 0 && (e < -4 || e >= 6);
  }
  auto r = exp ? sci : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (exp && style == 'j') {  // Go writes e-7, not e-07
    std::size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  }
  return out;
}

void JsonWriter::newline() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void JsonWriter::value() {
  if (stack_.empty()) return;
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  auto& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (indent_) newline();
}

JsonWriter& JsonWriter::BeginObject() {
  value();
  out_ += '{';
  stack_.push_back({true, true});
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  value();
  out_ += '[';
  stack_.push_back({false, true});
  return *this;
}

void JsonWriter::close(char c) {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && indent_) newline();
  out_ += c;
}

JsonWriter& JsonWriter::EndObject() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view k) {
  auto& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (indent_) newline();
  AppendJsonString(out_, k);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  value();
  AppendJsonString(out_, s);
  return *this;
}

namespace {
template <class I>
void appendInteger(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace

JsonWriter& JsonWriter::Int(std::int64_t v) {
  value();
  appendInteger(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t v) {
  value();
  appendInteger(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  value();
  if (!std::isfinite(v)) {
    if (!err_) err_ = Error::New("json: unsupported value: " + FormatGoFloat(v, 'g'));
    out_ += "null";
    return *this;
  }
  out_ += FormatGoFloat(v, 'j');
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  value();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  value();
  out_ += json;
  return *this;
}

namespace {

Error parseError(simdjson::error_code e) {
  if (e == simdjson::DEPTH_ERROR) return Error::Format("json: nesting deeper than {} levels", kJsonMaxDepth);
  return Error::New(std::string("json: ") + simdjson::error_message(e));
}

// --- what simdjson refuses but the wire rules read ------------------------------------------------
// Invalid UTF-8 reads as U+FFFD a byte; a lone surrogate escape as U+FFFD; an integer literal beyond
// 64 bits as the nearest double; a number beyond the double range as an infinity, which every
// number field refuses and an unknown member never shows. A page of 200 messages must not fail for
// one odd member. Repairing costs nothing until a parse fails: the text is rewritten and parsed
// again, and the refused numbers, written as 0, get their own values on the tape.

// A number token the parser refuses, by its place among the document's numbers.
struct Refused {
  std::size_t index;
  double value;
};

bool repairable(simdjson::error_code e) {
  return e == simdjson::UTF8_ERROR || e == simdjson::STRING_ERROR || e == simdjson::NUMBER_ERROR;
}

bool hexQuad(std::string_view s, std::size_t i, unsigned& v) {
  if (i + 4 > s.size()) return false;
  v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    unsigned d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 16;
    if (d == 16) return false;
    v = v << 4 | d;
  }
  return true;
}

// refusedValue tells whether simdjson refuses a number token, and what it reads as then.
bool refusedValue(std::string_view tok, double& value) {
  const char* b = tok.data();
  const char* e = b + tok.size();
  if (tok.find_first_of(".eE") == std::string_view::npos) {
    std::from_chars_result r;
    if (tok.starts_with('-')) {
      std::int64_t v;
      r = std::from_chars(b, e, v);
    } else {
      std::uint64_t v;
      r = std::from_chars(b, e, v);
    }
    if (r.ec != std::errc::result_out_of_range || r.ptr != e) return false;
    auto d = std::from_chars(b, e, value);
    if (d.ec == std::errc::result_out_of_range) value = tok.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
    return d.ptr == e;
  }
  auto r = std::from_chars(b, e, value);
  if (r.ec != std::errc::result_out_of_range || r.ptr != e) return false;
  // Out of range either way; only an overflow is refused (an underflow reads as 0).
  long order = 0;  // the decimal place of the first non-zero digit, plus the exponent
  bool seenPoint = false, seenDigit = false;
  long before = 0, zerosAfter = 0;
  const char* p = tok.starts_with('-') ? b + 1 : b;
  for (; p < e && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      seenPoint = true;
    } else if (!seenDigit && *p == '0') {
      if (seenPoint) ++zerosAfter;
    } else {
      if (!seenDigit) order = seenPoint ? -zerosAfter - 1 : 0;
      seenDigit = true;
      if (!seenPoint) ++before;
    }
  }
  if (before) order = before - 1;
  long exp = 0;
  if (p < e) {
    ++p;
    bool neg = p < e && *p == '-';
    if (p < e && (*p == '-' || *p == '+')) ++p;
    for (; p < e; ++p) exp = std::min<long>(exp * 10 + (*p - '0'), 1L << 40);
    if (neg) exp = -exp;
  }
  if (order + exp <= 0) return false;
  value = tok.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
  return true;
}

// repair writes text with the refused parts rewritten into fixed; false when nothing needed it.
bool repair(std::string_view text, std::string& fixed, std::vector<Refused>& refused) {
  bool changed = false;
  std::string utf8;
  if (!ValidUTF8(text)) {
    utf8 = FixUTF8(text);
    text = utf8;
    changed = true;
  }
  fixed.clear();
  fixed.reserve(text.size());
  std::size_t numbers = 0;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"') {
        if (text[j] != '\\') {
          ++j;
          continue;
        }
        unsigned v, w;
        if (j + 1 < text.size() && text[j + 1] == 'u' && hexQuad(text, j + 2, v) && v >= 0xD800 && v <= 0xDFFF) {
          bool pair = v <= 0xDBFF && j + 7 < text.size() && text[j + 6] == '\\' && text[j + 7] == 'u' &&
                      hexQuad(text, j + 8, w) && w >= 0xDC00 && w <= 0xDFFF;
          if (pair) {
            j += 12;
            continue;
          }
          fixed.append(text.substr(i, j - i)).append("\\ufffd");  // as long as the escape it replaces
          changed = true;
          i = j += 6;
          continue;
        }
        j += 2;
      }
      j = std::min(j + 1, text.size());
      fixed.append(text.substr(i, j - i));
      i = j;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i;
      while (j < text.size() && std::strchr("0123456789+-.eE", text[j]) && text[j]) ++j;
      double value;
      if (refusedValue(text.substr(i, j - i), value)) {
        refused.push_back({numbers, value});
        fixed += '0';
        changed = true;
      } else {
        fixed.append(text.substr(i, j - i));
      }
      ++numbers;
      i = j;
    } else {
      fixed += c;
      ++i;
    }
  }
  return changed;
}

// setRefused gives the refused numbers their values. The tape holds numbers in document order, each
// as a type word ('l', 'u' or 'd') and a value word.
void setRefused(simdjson::dom::document& doc, const std::vector<Refused>& refused) {
  std::uint64_t* tape = doc.tape.get();
  std::size_t end = tape[0] & 0x00FFFFFFFFFFFFFFull;
  std::size_t k = 0, next = 0;
  for (std::size_t i = 1; i + 1 < end && next < refused.size();) {
    char type = static_cast<char>(tape[i] >> 56);
    if (type != 'l' && type != 'u' && type != 'd') {
      ++i;
      continue;
    }
    if (k++ == refused[next].index) {
      tape[i] = std::uint64_t{'d'} << 56;
      std::memcpy(&tape[i + 1], &refused[next].value, sizeof(double));
      ++next;
    }
    i += 2;
  }
}

// parseInto parses text, and when simdjson refuses what the wire rules read, the repaired text.
simdjson::error_code parseInto(simdjson::dom::parser& parser, std::string_view text, std::string& fixed,
                               simdjson::dom::element& root) {
  auto err = parser.parse(text.data(), text.size(), true).get(root);
  if (!err || !repairable(err)) return err;
  std::vector<Refused> refused;
  if (!repair(text, fixed, refused)) return err;
  if (auto again = parser.parse(fixed.data(), fixed.size(), true).get(root)) return again;
  if (!refused.empty()) setRefused(parser.doc, refused);
  return simdjson::SUCCESS;
}

struct SharedParser {
  simdjson::dom::parser parser;
  bool ready = false;
};
thread_local SharedParser shared;

}  // namespace

namespace detail {

Result<simdjson::dom::element> parseShared(std::string_view text, std::string& fixed) {
  if (!shared.ready) {
    if (auto e = shared.parser.allocate(1 << 16, kJsonMaxDepth)) return Fail(parseError(e));
    shared.ready = true;
  }
  simdjson::dom::element root;
  if (auto e = parseInto(shared.parser, text, fixed, root)) return Fail(parseError(e));
  return root;
}

void releaseShared(std::size_t parsed) {
  // Give a large page's memory back.
  if (parsed > (1 << 20) && shared.parser.allocate(1 << 16, kJsonMaxDepth)) shared.ready = false;
}

}  // namespace detail

Result<JsonDoc> JsonDoc::Parse(std::string_view text) {
  JsonDoc d;
  d.parser_ = std::make_unique<simdjson::dom::parser>();
  std::string fixed;
  if (auto e = d.parser_->allocate(std::max<std::size_t>(text.size(), 64), kJsonMaxDepth)) return Fail(parseError(e));
  if (auto e = parseInto(*d.parser_, text, fixed, d.root_)) return Fail(parseError(e));
  return d;
}

std::string_view JsonTypeName(simdjson::dom::element_type t) {
  using T = simdjson::dom::element_type;
  switch (t) {
    case T::ARRAY: return "array";
    case T::OBJECT: return "object";
    case T::STRING: return "string";
    case T::BOOL: return "bool";
    case T::NULL_VALUE: return "null";
    default: return "number";
  }
}

Error JsonMismatch(simdjson::dom::element e, std::string_view place, std::string_view type) {
  if (type.empty()) return Error::Format("json: cannot unmarshal {} into {}", JsonTypeName(e.type()), place);
  return Error::Format("json: cannot unmarshal {} into {} of type {}", JsonTypeName(e.type()), place, type);
}

Error LeafMismatch(simdjson::dom::element e) {
  return Error::WithPayload(std::string(), JsonLeafMismatch{JsonTypeName(e.type())});
}

Error NameMismatch(Error err, std::string_view place, std::string_view type) {
  if (const auto* m = err.Find<JsonLeafMismatch>(); m && err.Text().empty())
    return Error::Format("json: cannot unmarshal {} into {} of type {}", m->got, place, type);
  return err;
}

Error ReadJsonString(simdjson::dom::element e, std::string& out) {
  if (!e.is_string()) return LeafMismatch(e);
  std::string_view s = e.get_string().value_unsafe();
  if (out.empty())
    out.append(s.data(), s.size());  // cheaper than assign into a fresh string
  else
    out.assign(s.data(), s.size());
  return {};
}

Error ReadJsonBool(simdjson::dom::element e, bool& out) {
  if (!e.is_bool()) return LeafMismatch(e);
  out = e.get_bool().value_unsafe();
  return {};
}

Error ReadJsonInt(simdjson::dom::element e, std::int64_t& out) {
  // A fraction, an exponent or a value beyond int64 does not fit, as it would not when written.
  if (e.type() != simdjson::dom::element_type::INT64) return LeafMismatch(e);
  out = e.get_int64().value_unsafe();
  return {};
}

Error ReadJsonNumber(simdjson::dom::element e, double& out) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::INT64: out = static_cast<double>(e.get_int64().value_unsafe()); return {};
    case T::UINT64: out = static_cast<double>(e.get_uint64().value_unsafe()); return {};
    case T::DOUBLE: out = e.get_double().value_unsafe(); return {};
    default: return LeafMismatch(e);
  }
}

Error ReadJsonStamp(simdjson::dom::element e, std::string_view place, Stamp& out) {
  if (!e.is_string()) return JsonMismatch(e, place, "time");
  auto t = ParseStamp(e.get_string().value_unsafe());
  if (!t) return Error::Format("json: {}: {}", place, t.error().Text());
  out = *t;
  return {};
}

std::optional<simdjson::dom::element> Member(simdjson::dom::element obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  std::optional<simdjson::dom::element> found;
  simdjson::dom::object o = obj.get_object().value_unsafe();
  for (auto field : o)
    if (field.key == key) found = field.value;  // the last of duplicate members wins
  return found;
}

std::string MemberString(simdjson::dom::element obj, std::string_view key) {
  auto m = Member(obj, key);
  if (!m || !m->is_string()) return {};
  return std::string(m->get_string().value_unsafe());
}

std::int64_t MemberInt(simdjson::dom::element obj, std::string_view key) {
  auto m = Member(obj, key);
  if (!m) return 0;
  if (m->is_int64()) return m->get_int64().value_unsafe();
  if (m->is_uint64()) return 0;  // beyond int64
  if (m->is_double()) {
    // Converting a double outside int64 is undefined; such a number is refused like any non-integer.
    double d = m->get_double().value_unsafe();
    if (d >= -0x1p63 && d < 0x1p63) return static_cast<std::int64_t>(d);
  }
  return 0;
}

namespace {

void serialize(JsonWriter& w, simdjson::dom::element e) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::OBJECT:
      w.BeginObject();
      for (auto f : simdjson::dom::object(e.get_object().value_unsafe())) {
        w.Key(f.key);
        serialize(w, f.value);
      }
      w.EndObject();
      break;
    case T::ARRAY:
      w.BeginArray();
      for (auto v : simdjson::dom::array(e.get_array().value_unsafe())) serialize(w, v);
      w.EndArray();
      break;
    case T::STRING: w.String(e.get_string().value_unsafe()); break;
    case T::INT64: w.Int(e.get_int64().value_unsafe()); break;
    case T::UINT64: w.Uint(e.get_uint64().value_unsafe()); break;
    case T::DOUBLE: w.Double(e.get_double().value_unsafe()); break;
    case T::BOOL: w.Bool(e.get_bool().value_unsafe()); break;
    case T::NULL_VALUE: w.Null(); break;
  }
}

}  // namespace

std::string Serialize(simdjson::dom::element e) {
  JsonWriter w;
  serialize(w, e);
  return w.take();
}

}  // namespace base
