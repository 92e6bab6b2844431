#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/format.h"

namespace base {

void AppendJsonString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
      }
      start = ++i;
      continue;
    }
    std::size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if ((r == 0xFFFD && w == 1) || r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r == 0x2028 ? "\\u2028" : r == 0x2029 ? "\\u2029" : "\\ufffd";
      start = i + w;
    }
    i += w;
  }
  out.append(s.substr(start));
  out += '"';
}

std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

std::string FormatGoFloat(double v, char style) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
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

// simdjson refuses invalid UTF-8; the wire rules read each invalid byte as U+FFFD.
std::string_view repaired(std::string_view text, std::string& fixed) {
  if (simdjson::validate_utf8(text.data(), text.size())) return text;
  fixed = FixUTF8(text);
  return fixed;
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
  text = repaired(text, fixed);
  auto r = shared.parser.parse(text.data(), text.size(), true);
  if (r.error()) return Fail(parseError(r.error()));
  return r.value_unsafe();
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
  text = repaired(text, fixed);
  if (auto e = d.parser_->allocate(std::max<std::size_t>(text.size(), 64), kJsonMaxDepth)) return Fail(parseError(e));
  auto r = d.parser_->parse(text.data(), text.size(), true);
  if (r.error()) return Fail(parseError(r.error()));
  d.root_ = r.value_unsafe();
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
  if (m->is_uint64()) return static_cast<std::int64_t>(m->get_uint64().value_unsafe());
  if (m->is_double()) {
    // A number beyond int64 fits no more than a text does (and its cast would be undefined).
    double d = m->get_double().value_unsafe();
    if (!(d >= -0x1p63 && d < 0x1p63)) return 0;
    return static_cast<std::int64_t>(d);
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
