/*
 * Turns each supported C++ type into a constant table of function pointers, so that code holding
 * only a field's address and its Type can test, write, read, reset and display it. Every slot
 * casts the void pointer to its own C++ type, so the pointer must lead to exactly that type.
 * Optional, list and map slots call the slot of what they hold, and nested types unfold that way.
 * For the types that can be absent, present must be true before empty or write is called, since
 * those look inside the value. Reading stops at the first error and hands it back.
 */
#pragma once
// The slot types behind the record tables: how a field, list element or map value of each C++ type
// is written, read, displayed and reset. Only the engine and the generated tables include this.
#include <simdjson.h>

#include "base/json.h"

#include <limits>

#include "server/api/model/api/record.h"

namespace rec {

// --- slot types ---------------------------------------------------------------------------------

namespace detail {
void writeInt(base::JsonOut& out, std::int64_t v);
void writeFloat(base::JsonOut& out, double v);
void writeText(base::JsonOut& out, std::string_view s);
void writeBytes(base::JsonOut& out, std::string_view s);
void displayFloat(std::string& out, double v);
// The leaf readers fail on a JSON type that does not fit with base::LeafMismatch, which the record
// reader names after the field.
base::Error readBytes(simdjson::dom::element e, std::string& v);
base::Error readInt(simdjson::dom::element e, std::int64_t lo, std::int64_t hi, std::int64_t& v);
base::Error readFloat(simdjson::dom::element e, double& v);
void writeRecord(base::JsonOut& out, const Record& r);
base::Error readRecord(simdjson::dom::element e, Record& r);
// Takes a pointer where writeRecord and readRecord take references, because the slot of a Box
// passes on get() without asking has() first.
void displayRecord(std::string& out, const Record* r);
// Float64 values that cannot be written are reported after the fact, per thread.
void noteWriteError(const base::Error& e);
}  // namespace detail

// Left undefined, so a field of a C++ type without a slot fails to compile. The second parameter
// exists for the enable_if conditions of the enumeration and record slots.
template <class S, class = void>
struct Slot;  // Slot<S>::type is the Type of a slot of C++ type S

// The address is that of a static constant, so it stays valid for the whole run and can be stored
// in other tables.
template <class T>
const Type* TypeOf() {
  return &Slot<T>::type;
}

namespace detail {
// Defaults for types that have no absent state: they count as present and never as empty, and
// reset gives 0, false or an empty text.
template <class S>
struct ops {
  static bool present(const void*) { return true; }
  static bool empty(const void*) { return false; }
  static void reset(void* p) { *static_cast<S*>(p) = S{}; }
};
// Stand in for a missing descriptor, so that record and enumeration in a Type can be called
// without testing the function pointer first.
inline const RecordDesc* noRecord() { return nullptr; }
inline const EnumDesc* noEnum() { return nullptr; }
}  // namespace detail

// Defines the whole slot of one plain type. The entries of Type are filled by position, so their
// order here and in the other slots must follow the declaration of Type. The null second entry is
// the element type, which a plain value does not have.
#define REC_SCALAR_SLOT(CT, KIND, WRITE, READ, DISPLAY)                                                  \
  template <>                                                                                           \
  struct Slot<CT> : detail::ops<CT> {                                                                   \
    static void write(base::JsonOut& out, const void* p) { WRITE(out, *static_cast<const CT*>(p)); } \
    static base::Error read(const simdjson::dom::element& e, void* p) { return READ(e, *static_cast<CT*>(p)); } \
    static void display(std::string& out, const void* p) { DISPLAY(out, *static_cast<const CT*>(p)); } \
    static constexpr Type type{KIND,  nullptr, detail::noRecord, detail::noEnum, present, empty, write, read, \
                               reset, display};                                                         \
  };

namespace detail {
// The text is shown raw, without quotes or escapes, so displayed output cannot be parsed back.
inline void dispText(std::string& out, const std::string& v) { out += v; }
inline void dispBool(std::string& out, bool v) { out += v ? "true" : "false"; }
template <class I>
void dispInt(std::string& out, I v) {
  out += std::to_string(static_cast<std::int64_t>(v));
}
// These short wrappers give the helpers the argument types the macro passes, and the integer ones
// are templates so that one name serves all three widths.
inline void wText(base::JsonOut& out, const std::string& v) { writeText(out, v); }
inline void wBytes(base::JsonOut& out, const std::string& v) { writeBytes(out, v); }
inline void wBool(base::JsonOut& out, bool v) { out.Put(v ? std::string_view("true") : std::string_view("false")); }
template <class I>
void wInt(base::JsonOut& out, I v) {
  writeInt(out, static_cast<std::int64_t>(v));
}
inline void wFloat(base::JsonOut& out, double v) { writeFloat(out, v); }
inline base::Error rText(simdjson::dom::element e, std::string& v) { return base::ReadJsonString(e, v); }
inline base::Error rBool(simdjson::dom::element e, bool& v) { return base::ReadJsonBool(e, v); }
template <class I>
base::Error rInt(simdjson::dom::element e, I& v) {
  std::int64_t x;
  // The limits are those of I, for int8_t -128 and 127, and the narrowing cast below relies on
  // readInt to refuse anything outside them. x has no value until readInt succeeds.
  if (auto err = readInt(e, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), x)) return err;
  v = static_cast<I>(x);
  return {};
}
inline base::Error rFloat(simdjson::dom::element e, double& v) { return readFloat(e, v); }
}  // namespace detail

// Bytes is not in this list because it has its own JSON form and display, although it is built on
// std::string.
REC_SCALAR_SLOT(std::string, Kind::Text, detail::wText, detail::rText, detail::dispText)
REC_SCALAR_SLOT(bool, Kind::Bool, detail::wBool, detail::rBool, detail::dispBool)
REC_SCALAR_SLOT(std::int8_t, Kind::Int8, detail::wInt, detail::rInt, detail::dispInt)
REC_SCALAR_SLOT(std::int32_t, Kind::Int32, detail::wInt, detail::rInt, detail::dispInt)
REC_SCALAR_SLOT(std::int64_t, Kind::Int64, detail::wInt, detail::rInt, detail::dispInt)
REC_SCALAR_SLOT(double, Kind::Float64, detail::wFloat, detail::rFloat, detail::displayFloat)
#undef REC_SCALAR_SLOT

template <>
struct Slot<Bytes> : detail::ops<Bytes> {
  static void write(base::JsonOut& out, const void* p) { detail::writeBytes(out, *static_cast<const Bytes*>(p)); }
  static base::Error read(const simdjson::dom::element& e, void* p) {
    // Goes through Bytes first, because a void pointer may only be cast back to the type it came
    // from. The second cast then finds the std::string base.
    return detail::readBytes(e, *static_cast<std::string*>(static_cast<Bytes*>(p)));
  }
  static void display(std::string& out, const void* p) {  // as Go shows a byte slice: [104 105]
    const auto& b = *static_cast<const Bytes*>(p);
    out += '[';
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i) out += ' ';
      // Without the cast a byte such as 0xE9 would show as -23 where char is signed, instead of
      // 233.
      out += std::to_string(static_cast<unsigned char>(b[i]));
    }
    out += ']';
  }
  static constexpr Type type{Kind::Bytes, nullptr, detail::noRecord, detail::noEnum, present, empty, write,
                             read,        reset,   display};
};


template <class E>
struct Slot<E, std::enable_if_t<std::is_enum_v<E>>> : detail::ops<E> {
  static void write(base::JsonOut& out, const void* p) {
    detail::writeInt(out, static_cast<std::int64_t>(*static_cast<const E*>(p)));
  }
  static base::Error read(const simdjson::dom::element& e, void* p) {
    std::int64_t x;
    // The limits admit the full 64-bit range, so a number that matches no enumerator is not
    // refused here. Display then falls back on whatever EnumName gives for an unlisted value.
    if (auto err = detail::readInt(e, INT64_MIN, INT64_MAX, x)) return err;
    *static_cast<E*>(p) = static_cast<E>(x);
    return {};
  }
  static void display(std::string& out, const void* p) {
    out += EnumName(*EnumTraits<E>::desc(), static_cast<std::int64_t>(*static_cast<const E*>(p)));
  }
  // The inherited functions are named in full because the base class depends on E, and a plain
  // name would not be looked up there.
  static constexpr Type type{Kind::Enum,
                             nullptr,
                             detail::noRecord,
                             &EnumTraits<E>::desc,
                             detail::ops<E>::present,
                             detail::ops<E>::empty,
                             write,
                             read,
                             detail::ops<E>::reset,
                             display};
};

// A record held by value (a list element or a map value).
template <class T>
struct Slot<T, std::enable_if_t<std::is_base_of_v<Record, T>>> {
  // The table stores this function rather than the descriptor itself, so Descriptor() runs only on
  // use and a record that holds itself poses no problem while the tables are built.
  static const RecordDesc* desc() { return &T::Descriptor(); }
  static bool present(const void*) { return true; }
  static bool empty(const void*) { return false; }
  static void write(base::JsonOut& out, const void* p) {
    detail::writeRecord(out, *static_cast<const T*>(p));
  }
  static base::Error read(const simdjson::dom::element& e, void* p) { return detail::readRecord(e, *static_cast<T*>(p)); }
  static void reset(void* p) { *static_cast<T*>(p) = T{}; }
  static void display(std::string& out, const void* p) { detail::displayRecord(out, static_cast<const T*>(p)); }
  static constexpr Type type{Kind::Record, nullptr, desc, detail::noEnum, present, empty, write, read, reset,
                             display};
};

// A record field: absent or present.
template <class T>
struct Slot<Box<T>> {
  static const RecordDesc* desc() { return &T::Descriptor(); }
  static bool present(const void* p) { return static_cast<const Box<T>*>(p)->has(); }
  static bool empty(const void*) { return false; }
  // Slot<T>::write dereferences what get() returns, so the box must hold a record.
  static void write(base::JsonOut& out, const void* p) { Slot<T>::write(out, static_cast<const Box<T>*>(p)->get()); }
  static base::Error read(const simdjson::dom::element& e, void* p) {
    auto& b = *static_cast<Box<T>*>(p);
    // The box is filled before its members are read, so after a failed read it still counts as
    // present.
    return detail::readRecord(e, b.emplace());
  }
  static void reset(void* p) { static_cast<Box<T>*>(p)->reset(); }
  static void display(std::string& out, const void* p) {
    detail::displayRecord(out, static_cast<const Box<T>*>(p)->get());
  }
  static constexpr Type type{Kind::Record, nullptr, desc, detail::noEnum, present, empty, write, read, reset,
                             display};
};

// An optional text, number, bool, bytes or enumeration.
template <class S>
struct Slot<Opt<S>> {
  using O = Opt<S>;
  static bool present(const void* p) { return static_cast<const O*>(p)->has_value(); }
  static bool empty(const void*) { return false; }
  // The first star reaches the optional and the second its value, so this must not run on an
  // absent one.
  static void write(base::JsonOut& out, const void* p) { Slot<S>::write(out, &**static_cast<const O*>(p)); }
  static base::Error read(const simdjson::dom::element& e, void* p) {
    // Read into a local first: on failure the field keeps what it had, and it becomes present only
    // on success. A 0 or an empty text that was read counts as present.
    S v{};
    if (auto err = Slot<S>::read(e, &v)) return err;
    *static_cast<O*>(p) = std::move(v);
    return {};
  }
  static void reset(void* p) { static_cast<O*>(p)->reset(); }
  static void display(std::string& out, const void* p) {
    auto& o = *static_cast<const O*>(p);
    if (o)
      Slot<S>::display(out, &*o);
    else
      out += "<nil>";
  }
  // Kind and descriptors are those of the inner type, so an optional int32 looks like Kind::Int32
  // to code that switches on the kind. Only present tells the two apart.
  static constexpr Type type{Slot<S>::type.kind,
                             nullptr,
                             Slot<S>::type.record,
                             Slot<S>::type.enumeration,
                             present,
                             empty,
                             write,
                             read,
                             reset,
                             display};
};

// A list: absent (std::nullopt) or present, possibly empty.
template <class E>
struct Slot<Opt<std::vector<E>>> {
  using L = Opt<std::vector<E>>;
  // This form is more specialised than the one for any Opt<S>, so the compiler prefers it for
  // lists. The map form below wins in the same way.
  static bool present(const void* p) { return static_cast<const L*>(p)->has_value(); }
  // True only for a list that is there and has no elements. An absent list must be sorted out with
  // present first.
  static bool empty(const void* p) { return (*static_cast<const L*>(p))->empty(); }
  static void write(base::JsonOut& out, const void* p) {
    out.Put('[');
    bool first = true;
    for (const auto& v : **static_cast<const L*>(p)) {
      if (!first) out.Put(',');
      first = false;
      Slot<E>::write(out, &v);
    }
    out.Put(']');
  }
  static base::Error read(const simdjson::dom::element& e, void* p) {
    // This test is what permits value_unsafe below, which does no check of its own.
    if (!e.is_array()) return base::LeafMismatch(e);
    auto& l = *static_cast<L*>(p);
    // Starts a new list, so earlier elements are dropped and not added to, and [] in the JSON
    // gives a present, empty list.
    l.emplace();
    simdjson::dom::array a = e.get_array().value_unsafe();
    l->reserve(a.size());
    for (auto v : a) {
      // The element is added before it is read, so ["a",null,"b"] keeps three positions. If
      // reading an element fails, the list stays present and ends with that element. E cannot be
      // bool, as std::vector<bool> has no bool to refer to.
      E& x = l->emplace_back();
      if (v.is_null()) continue;  // a null element keeps its empty value
      if (auto err = Slot<E>::read(v, &x)) return err;
    }
    return {};
  }
  static void reset(void* p) { static_cast<L*>(p)->reset(); }
  static void display(std::string& out, const void* p) {
    out += '[';
    auto& l = *static_cast<const L*>(p);
    // An absent list shows as [], just like an empty one, whereas an absent plain value shows as
    // <nil>. Two numbers show as [1 2].
    if (l)
      for (std::size_t i = 0; i < l->size(); ++i) {
        if (i) out += ' ';
        Slot<E>::display(out, &(*l)[i]);
      }
    out += ']';
  }
  // The record and enumeration of the element are repeated here, so they can be reached without
  // following the element type.
  static constexpr Type type{Kind::List, &Slot<E>::type, Slot<E>::type.record, Slot<E>::type.enumeration,
                             present,    empty,          write,                read,
                             reset,      display};
};

// A map of text to E: absent or present; entries in ascending byte order of their keys.
template <class E>
struct Slot<Opt<std::map<std::string, E>>> {
  using M = Opt<std::map<std::string, E>>;
  static bool present(const void* p) { return static_cast<const M*>(p)->has_value(); }
  static bool empty(const void* p) { return (*static_cast<const M*>(p))->empty(); }
  static void write(base::JsonOut& out, const void* p) {
    out.Put('{');
    bool first = true;
    // std::map hands out its keys in order, so a map read from {"b":1,"a":2} is written as
    // {"a":2,"b":1} and equal maps give equal text.
    for (const auto& [k, v] : **static_cast<const M*>(p)) {
      if (!first) out.Put(',');
      first = false;
      // Keys take the same path as text values, so they are quoted and escaped alike.
      detail::writeText(out, k);
      out.Put(':');
      Slot<E>::write(out, &v);
    }
    out.Put('}');
  }
  static base::Error read(const simdjson::dom::element& e, void* p) {
    if (!e.is_object()) return base::LeafMismatch(e);
    auto& m = *static_cast<M*>(p);
    m.emplace();
    simdjson::dom::object o = e.get_object().value_unsafe();
    for (auto f : o) {
      E& x = (*m)[std::string(f.key)];
      // A repeated key finds the entry of its first occurrence. Clearing it makes the last one win
      // outright, so members of an earlier record do not mix with the later one, and a later null
      // leaves an empty value.
      x = E{};
      if (f.value.is_null()) continue;
      if (auto err = Slot<E>::read(f.value, &x)) return err;
    }
    return {};
  }
  static void reset(void* p) { static_cast<M*>(p)->reset(); }
  static void display(std::string& out, const void* p) {
    out += "map[";
    auto& m = *static_cast<const M*>(p);
    bool first = true;
    // Absent and empty maps both show as map[], and two entries show as map[a:1 b:2].
    if (m)
      for (const auto& [k, v] : *m) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        Slot<E>::display(out, &v);
      }
    out += ']';
  }
  // The element type describes the values only. Keys are text in every map and have no Type entry.
  static constexpr Type type{Kind::Map, &Slot<E>::type, Slot<E>::type.record, Slot<E>::type.enumeration,
                             present,   empty,          write,                read,
                             reset,     display};
};

}  // namespace rec
