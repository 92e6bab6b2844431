/*
 * Writes, reads, displays and checks records by walking their field tables, so a record needs no
 * conversion code of its own. A table entry gives the byte offset of its slot; common kinds are
 * handled in a switch here, the others through the function pointers of the slot's type.
 * DecodeElement resets the fields before readRecord fills them, since members that are missing
 * from the JSON leave their fields alone. Writers return nothing: a failure is kept per thread,
 * and EncodeTo clears it before writing and collects it after.
 */
#include "server/api/model/api/record.h"
#include "server/api/model/api/slots.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace rec {

namespace {

thread_local base::Error writeError;

// Keys lie in the parser's string buffer, which has padding past its last string, so eight bytes
// can be read at once.
inline bool sameName(std::string_view key, const Field& f) {
  // Equal length comes first: it bounds the comparisons below, and it keeps a key that is only a
  // prefix of the name from matching.
  if (key.size() != f.wireLen) return false;
  if constexpr (std::endian::native != std::endian::little)
    return std::memcmp(key.data(), f.wire.c_str(), key.size()) == 0;
  std::uint64_t k;
  std::memcpy(&k, key.data(), sizeof k);
  // Bytes past the key are cleared, as `head` is zero-padded: a three-byte key keeps the mask
  // 0xFFFFFF. Eight bytes need no mask, and a shift by 64 would be undefined.
  if (key.size() < 8) k &= (std::uint64_t{1} << (8 * key.size())) - 1;
  if (k != f.head) return false;
  const char* w = f.wire.c_str();
  // The first eight bytes were compared as one number, so only longer names have anything left.
  for (std::size_t i = 8; i < key.size(); ++i)
    if (key[i] != w[i]) return false;
  return true;
}

const Field* match(const RecordDesc& d, std::string_view key, std::size_t& hint) {
  const std::size_t n = d.count;
  if (n == 0) return nullptr;
  const Field* fields = &d.fields[0];
  // Members mostly come in declaration order, some optional ones left out, so the search goes on
  // from the field after the last match. An exact name wins over one that matches without case.
  for (std::size_t k = 0, i = hint < n ? hint : 0; k < n; ++k, i = i + 1 == n ? 0 : i + 1) {
    const Field& f = fields[i];
    if (sameName(key, f)) {
      // May become n after the last field; the next search then starts at 0 again.
      hint = i + 1;
      return &f;
    }
  }
  // Reached only when no field has the exact name, so an unknown member costs two full passes. The
  // hint stays where it was.
  for (std::size_t i = 0; i < n; ++i)
    if (base::EqualFoldName(key, fields[i].name())) return &fields[i];
  return nullptr;
}

// The offset counts from the Record base, so the address has to be taken from a Record reference.
inline const void* slotOf(const Record& r, const Field& f) {
  return reinterpret_cast<const char*>(&r) + f.offset;
}
inline void* slotOf(Record& r, const Field& f) { return reinterpret_cast<char*>(&r) + f.offset; }

}  // namespace

namespace detail {

// The first failure is kept; later ones in the same encoding are dropped.
void noteWriteError(const base::Error& e) {
  if (!writeError) writeError = e;
}

void writeInt(base::JsonOut& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes exactly 20 characters.
  out.Room(20);
  // A reference to the cursor, so assigning to it is what moves the output forward.
  char*& w = out.Cursor();
  w = std::to_chars(w, w + 20, v).ptr;
}

void writeFloat(base::JsonOut& out, double v) {
  // NaN and infinities have no JSON form. The null keeps the text well formed while the noted
  // error makes the encoding fail at its end.
  if (!std::isfinite(v)) {
    noteWriteError(base::Error::New("json: unsupported value: " + base::FormatGoFloat(v, 'g')));
    out.Put("null");
    return;
  }
  out.Put(base::FormatGoFloat(v, 'j'));
}

void displayFloat(std::string& out, double v) { out += base::FormatGoFloat(v, 'g'); }

void writeText(base::JsonOut& out, std::string_view s) { base::AppendJsonString(out, s); }

void writeBytes(base::JsonOut& out, std::string_view s) {
  static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Four digits for each group of three bytes, the last one rounded up, and two quotes: 5 bytes
  // need 7 / 3 * 4 + 2 = 10.
  out.Room((s.size() + 2) / 3 * 4 + 2);
  char*& w = out.Cursor();
  *w++ = '"';
  std::size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                 static_cast<unsigned char>(s[i + 2]);
    *w++ = tbl[v >> 18];
    *w++ = tbl[(v >> 12) & 63];
    *w++ = tbl[(v >> 6) & 63];
    *w++ = tbl[v & 63];
  }
  // One byte left over gives two digits and "==", two bytes give three digits and "=".
  if (std::size_t rest = s.size() - i) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    *w++ = tbl[v >> 18];
    *w++ = tbl[(v >> 12) & 63];
    *w++ = rest == 2 ? tbl[(v >> 6) & 63] : '=';
    *w++ = '=';
  }
  *w++ = '"';
}

// Decodes strict base64: padding is required, and only line breaks are skipped. On an error v may
// hold the bytes decoded so far.
base::Error readBytes(simdjson::dom::element e, std::string& v) {
  if (!e.is_string()) return base::LeafMismatch(e);
  std::string_view s = e.get_string().value_unsafe();
  v.clear();
  v.reserve(s.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0, pad = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Line breaks don't count towards n, so they can't upset the length check at the end.
    if (c == '\r' || c == '\n') continue;
    int x;
    if (c >= 'A' && c <= 'Z') x = c - 'A';
    else if (c >= 'a' && c <= 'z') x = c - 'a' + 26;
    else if (c >= '0' && c <= '9') x = c - '0' + 52;
    else if (c == '+') x = 62;
    else if (c == '/') x = 63;
    else if (c == '=') {
      ++pad;
      ++n;
      continue;
    } else {
      return base::Error::Format("illegal base64 data at input byte {}", i);
    }
    // A digit after padding is refused.
    if (pad) return base::Error::Format("illegal base64 data at input byte {}", i);
    ++n;
    acc = (acc << 6) | static_cast<unsigned>(x);
    bits += 6;
    if (bits >= 8) {
      // Fewer than eight bits stay pending, so the older bits that acc still carries, or loses by
      // overflow, don't matter.
      bits -= 8;
      v += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // "aGk=" passes with n = 4, pad = 1 and 4 / 4 * 3 - 1 = 2 bytes; "aGk" fails because n = 3.
  if (n % 4 != 0 || pad > 2 || (pad && (n / 4 * 3 - pad) != v.size()))
    return base::Error::Format("illegal base64 data at input byte {}", s.size());
  return {};
}

// Both bounds are inclusive, and v is written only on success.
base::Error readInt(simdjson::dom::element e, std::int64_t lo, std::int64_t hi, std::int64_t& v) {
  std::int64_t x;
  if (auto err = base::ReadJsonInt(e, x)) return err;
  if (x < lo || x > hi) return base::LeafMismatch(e);
  v = x;
  return {};
}

base::Error readFloat(simdjson::dom::element e, double& v) {
  if (auto err = base::ReadJsonNumber(e, v)) return err;
  if (!std::isfinite(v)) return base::LeafMismatch(e);  // a number beyond the double range
  return {};
}

namespace {

template <class S>
const S& as(const void* slot) {
  // Nothing checks the cast: the caller must name the slot's real type, which it gets from the
  // field's kind and `optional`.
  return *static_cast<const S*>(slot);
}
template <class S>
S& as(void* slot) {
  return *static_cast<S*>(slot);
}

// The value of a field of scalar type S, required or optional; the common kinds are read and
// written here without going through the slot type.
template <class S>
S& fill(const Field& f, void* slot) {
  // An absent optional becomes present here, before its value is assigned.
  return f.optional ? as<Opt<S>>(slot).emplace() : as<S>(slot);
}
// Null means an absent optional; a required field yields its slot even when the value is empty.
template <class S>
const S* held(const Field& f, const void* slot) {
  if (!f.optional) return &as<S>(slot);
  auto& o = as<Opt<S>>(slot);
  return o ? &*o : nullptr;
}

// Expects a value that is not null, as readRecord handles null itself. Kinds without a case, and
// optional enumerations, end at the slot type's own read.
base::Error readInto(const Field& f, simdjson::dom::element v, void* slot) {
  switch (f.kind) {
    case Kind::Text:
      if (!v.is_string()) return base::LeafMismatch(v);
      return base::ReadJsonString(v, fill<std::string>(f, slot));
    case Kind::Bool:
      if (!v.is_bool()) return base::LeafMismatch(v);
      fill<bool>(f, slot) = v.get_bool().value_unsafe();
      return {};
    case Kind::Int64:
      // Literals such as 1.0 or 9223372036854775808 are not int64 to the parser and fail here.
      if (!v.is_int64()) return base::LeafMismatch(v);
      fill<std::int64_t>(f, slot) = v.get_int64().value_unsafe();
      return {};
    case Kind::Int32: {
      std::int64_t x;
      if (auto err = readInt(v, INT32_MIN, INT32_MAX, x)) return err;
      fill<std::int32_t>(f, slot) = static_cast<std::int32_t>(x);
      return {};
    }
    case Kind::Float64: {
      double x;
      if (auto err = readFloat(v, x)) return err;
      fill<double>(f, slot) = x;
      return {};
    }
    case Kind::Enum:
      // An optional enumeration keeps a flag beside its value, so raw bytes alone could not mark
      // it present.
      if (f.optional) break;
      if (!v.is_int64()) return base::LeafMismatch(v);
      {
        // Every enumeration is an enum class over int64_t.
        std::int64_t x = v.get_int64().value_unsafe();
        std::memcpy(slot, &x, sizeof x);
      }
      return {};
    default:
      break;
  }
  return f.type->read(v, slot);
}

// writeMember writes the field's member, or nothing when the wire rules leave it out.
void writeMember(base::JsonOut& out, const Field& f, const void* slot, bool& first) {
  // For `code` the key text is `,"code":`, 4 + 4 characters; as the first member it starts one
  // character later and is 7 long.
  auto key = [&] {
    // The key text begins with the comma that comes before every member but the first.
    out.Put(std::string_view(f.key.c_str() + first, f.wireLen + 4u - first));
    first = false;
  };
  auto put = [&](const auto* v, auto write) {
    // An absent optional scalar leaves no trace, not even its key.
    if (!v) return;
    key();
    write(*v);
  };
  switch (f.kind) {
    case Kind::Text:
      return put(held<std::string>(f, slot), [&](const std::string& v) { writeText(out, v); });
    case Kind::Bool:
      return put(held<bool>(f, slot), [&](bool v) { out.Put(v ? "true" : "false"); });
    case Kind::Int64:
      return put(held<std::int64_t>(f, slot), [&](std::int64_t v) { writeInt(out, v); });
    case Kind::Int32:
      return put(held<std::int32_t>(f, slot), [&](std::int32_t v) { writeInt(out, v); });
    case Kind::Enum:
      if (!f.optional) {
        std::int64_t x;
        std::memcpy(&x, slot, sizeof x);
        key();
        writeInt(out, x);
        return;
      }
      break;
    default:
      break;
  }
  const Type* t = f.type;
  bool present = t->present(slot);
  if (f.optional) {
    // Absent optional fields are left out, while absent required ones go on to be written as null.
    if (!present) return;
    // Applies to optional lists and maps only; a required empty list is still written as [].
    if ((t->kind == Kind::List || t->kind == Kind::Map) && !f.writeEmpty && t->empty(slot)) return;
  }
  key();
  if (present)
    t->write(out, slot);
  else
    out.Put("null");
}

}  // namespace

// Members come out in table order, whatever order the fields were set in.
void writeRecord(base::JsonOut& out, const Record& r) {
  const RecordDesc& d = r.Desc();
  out.Put('{');
  bool first = true;
  for (std::size_t i = 0; i < d.count; ++i) {
    const Field& f = d.fields[i];
    writeMember(out, f, slotOf(r, f), first);
  }
  out.Put('}');
}

// Fills r without resetting it. A repeated member overwrites the earlier one, and the first error
// stops the reading with the earlier fields already set.
base::Error readRecord(simdjson::dom::element e, Record& r) {
  const RecordDesc& d = r.Desc();
  if (!e.is_object()) return base::JsonMismatch(e, "value", d.name.c_str());
  simdjson::dom::object o = e.get_object().value_unsafe();
  std::size_t hint = 0;
  for (auto member : o) {
    const Field* f = match(d, member.key, hint);
    // The value of an unknown member is never looked at, so a number too large for its type does
    // no harm there.
    if (!f) continue;
    void* slot = slotOf(r, *f);
    if (member.value.is_null()) {
      f->type->reset(slot);
      continue;
    }
    if (auto err = readInto(*f, member.value, slot)) {
      // An empty text marks a bare mismatch from a leaf, which knows neither field nor type; both
      // are added here.
      if (err.Text().empty())
        return base::NameMismatch(err, fmt::format("field {}.{}", d.name.c_str(), f->wire.c_str()),
                                  f->typeText.c_str());
      // Messages that already begin with "json: " pass unchanged, so a failure in a nested record
      // keeps the innermost field's name. Others, such as the base64 ones, get the field put in
      // front.
      if (err.Text().rfind("json: ", 0) != 0)
        return base::Error::Format("json: field {}.{}: {}", d.name.c_str(), f->wire.c_str(), err.Text());
      return err;
    }
  }
  return {};
}

void displayRecord(std::string& out, const Record* r) {
  if (!r) {
    out += "<nil>";
    return;
  }
  const RecordDesc& d = r->Desc();
  out += d.name.c_str();
  out += "({";
  // Every field is shown, absent ones too, in the form `Name({A:1 B:2})`.
  for (std::size_t i = 0; i < d.count; ++i) {
    const Field& f = d.fields[i];
    if (i) out += ' ';
    out += f.camel.c_str();
    out += ':';
    f.type->display(out, slotOf(*r, f));
  }
  out += "})";
}

}  // namespace detail

// On failure out still holds the text, with null in place of the bad number.
base::Error EncodeTo(std::string& out, const Record& r) {
  writeError = {};
  {
    base::JsonOut o(out);
    detail::writeRecord(o, r);
  }
  base::Error e = std::move(writeError);
  // A moved-from error has no promised state, so it is emptied explicitly.
  writeError = {};
  return e;
}

// Unlike EncodeTo, a failure here yields no text at all.
base::Result<std::string> Encode(const Record& r) {
  std::string out;
  out.reserve(256);
  if (auto e = EncodeTo(out, r)) return base::Fail(e);
  return out;
}

base::Error DecodeElement(const simdjson::dom::element& e, Record& r) {
  const RecordDesc& d = r.Desc();
  // Without this, a reused record would keep old values for members the JSON lacks.
  for (std::size_t i = 0; i < d.count; ++i) d.fields[i].type->reset(slotOf(r, d.fields[i]));
  // A top-level null gives the empty record and no error.
  if (e.is_null()) return {};
  return detail::readRecord(e, r);
}

base::Error Decode(std::string_view json, Record& r) {
  // The element refers to the parsed document, so the whole decoding runs inside the callback.
  return base::WithJson(json, [&](simdjson::dom::element root) { return DecodeElement(root, r); });
}

std::string Display(const Record* r) {
  std::string out;
  detail::displayRecord(out, r);
  return out;
}

std::string_view EnumName(const EnumDesc& d, std::int64_t v) {
  for (std::size_t i = 0; i < d.count; ++i)
    if (d.values[i].value == v) return d.values[i].name.c_str();
  return "<UNSET>";
}

namespace {

// Takes the last of repeated members, in line with readRecord, where the later one wins.
std::optional<simdjson::dom::element> exactMember(simdjson::dom::object o, std::string_view key) {
  std::optional<simdjson::dom::element> found;
  for (auto m : o)
    if (m.key == key) found = m.value;
  return found;
}

}  // namespace

// Stops at the first fault in table order and returns its path, such as `items[3].text`.
Missing CheckRequired(const RecordDesc& d, const simdjson::dom::element& e, const std::string& prefix) {
  if (!e.is_object()) return {Missing::NotObject, prefix};
  simdjson::dom::object o = e.get_object().value_unsafe();
  for (std::size_t i = 0; i < d.count; ++i) {
    const Field& f = d.fields[i];
    std::string path = prefix.empty() ? std::string(f.name()) : prefix + "." + f.wire.c_str();
    auto m = exactMember(o, f.name());
    if (!m || m->is_null()) {
      // Absent or null is a fault for required fields only; an optional record that is present is
      // still checked inside.
      if (!f.optional) return {Missing::Required, path};
      continue;
    }
    const Type* t = f.type;
    if (t->kind == Kind::Record) {
      if (!m->is_object()) return {Missing::NotObject, path};
      if (auto r = CheckRequired(*t->record(), *m, path); r.what != Missing::None) return r;
    } else if (t->kind == Kind::List && t->elem->kind == Kind::Record) {
      if (!m->is_array()) return {Missing::NotArray, path};
      std::size_t n = 0;
      for (auto el : simdjson::dom::array(m->get_array().value_unsafe())) {
        std::string ep = path + "[" + std::to_string(n++) + "]";
        if (!el.is_object()) return {Missing::NotObject, ep};
        if (auto r = CheckRequired(*t->elem->record(), el, ep); r.what != Missing::None) return r;
      }
    }
  }
  return {};
}

// A linear search by exact name; null when no record has it.
const RecordDesc* FindRecord(std::string_view name) {
  for (auto* d : AllRecords())
    if (name == d->name) return d;
  return nullptr;
}

}  // namespace rec
