#pragma once
// The one engine behind every host API record: each generated record carries a table of its fields,
// and the functions here write, read, display and check any record from that table by the wire rules.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace simdjson::dom {
class element;
}
namespace base {
class JsonOut;
}

namespace rec {

enum class Kind : std::uint8_t { Text, Bytes, Bool, Int8, Int32, Int64, Float64, Enum, Record, List, Map };

struct RecordDesc;
struct EnumDesc;
class Record;

// The operations on one slot (a field, a list element or a map value) of a given C++ type.
struct Type {
  Kind kind;
  const Type* elem;              // List and Map: the element type
  const RecordDesc* (*record)(); // Record: its table (a function, so tables may refer to each other)
  const EnumDesc* (*enumeration)();
  bool (*present)(const void* slot);  // false for an absent optional, record, list or map
  bool (*empty)(const void* slot);    // a present list or map without entries
  void (*write)(base::JsonOut& out, const void* slot);  // the present value
  base::Error (*read)(const simdjson::dom::element& e, void* slot);  // e is not null
  void (*reset)(void* slot);          // absent, or the empty value
  void (*display)(std::string& out, const void* slot);
};

namespace tables {
// The generated descriptor tables. Names, fields, records and enumerations are integers only, so
// they are constant data without relocations: a position-independent program loads them without
// writing a page, and the pages of records nobody uses are never touched.
extern const char kText[];  // every name, each ended by a NUL
// The slot types and factories of each schema area, which hold pointers and compile per area.
struct Area {
  const Type* const* types;
  std::unique_ptr<Record> (*const* makers)();
};
extern const Area kAreas[];
constexpr unsigned kAreaShift = 11;  // a place in an area's table: area << kAreaShift | index
}  // namespace tables

// A name in the text table. It converts to a C string and compares with texts.
class Name {
 public:
  constexpr Name() = default;
  constexpr explicit Name(std::uint32_t at) : at_(at) {}
  const char* c_str() const { return tables::kText + at_; }
  operator const char*() const { return c_str(); }
  friend bool operator==(Name a, std::string_view b) { return std::string_view(a.c_str()) == b; }
  friend bool operator==(Name a, const char* b) { return std::string_view(a.c_str()) == b; }

 private:
  std::uint32_t at_ = 0;
};

// A slot type by its place in its area's type table.
class TypeRef {
  static constexpr unsigned kIndex = (1u << tables::kAreaShift) - 1;

 public:
  constexpr TypeRef() = default;
  constexpr explicit TypeRef(std::uint16_t at) : at_(at) {}
  const Type* get() const { return tables::kAreas[at_ >> tables::kAreaShift].types[at_ & kIndex]; }
  operator const Type*() const { return get(); }
  const Type* operator->() const { return get(); }
  const Type& operator*() const { return *get(); }

 private:
  std::uint16_t at_ = 0;
};

struct Field {
  Name wire;   // the JSON member name
  Name camel;  // the name in getters and display forms
  TypeRef type;
  Kind kind;  // type->kind, at hand for the common cases
  bool optional;
  bool writeEmpty;  // (written when empty)
  bool path;
  bool query;
  std::uint16_t wireLen;  // the length of `wire`, so matching members needs no strlen
  std::uint32_t offset;
  Name typeText;  // as the schema writes it
  Name key;       // the member's opening as written after another: ',', the quoted name and ':'
  std::uint64_t head;  // the first eight bytes of the name, little-endian, zero-padded

  std::string_view name() const { return {wire.c_str(), wireLen}; }
};

struct EnumValue {
  std::int64_t value;
  Name name;
};

namespace tables {
extern const Field kFields[];
extern const EnumValue kEnumValues[];
}  // namespace tables

// Consecutive entries of the field or the value table, by the place of the first.
template <class T>
class Run {
 public:
  constexpr Run() = default;
  constexpr explicit Run(std::uint32_t first) : first_(first) {}
  const T& operator[](std::size_t i) const { return table()[first_ + i]; }

 private:
  static const T* table();
  std::uint32_t first_ = 0;
};
template <>
inline const Field* Run<Field>::table() {
  return tables::kFields;
}
template <>
inline const EnumValue* Run<EnumValue>::table() {
  return tables::kEnumValues;
}
using FieldList = Run<Field>;    // a record's fields
using EnumValues = Run<EnumValue>;  // an enumeration's values

// The factory of a record, by its place in its area's factory table.
class Maker {
  static constexpr unsigned kIndex = (1u << tables::kAreaShift) - 1;

 public:
  constexpr Maker() = default;
  constexpr explicit Maker(std::uint16_t at) : at_(at) {}
  std::unique_ptr<Record> operator()() const {
    return tables::kAreas[at_ >> tables::kAreaShift].makers[at_ & kIndex]();
  }

 private:
  std::uint16_t at_ = 0;
};

struct RecordDesc {
  Name name;
  Name area;  // the schema file, e.g. "data/session"
  FieldList fields;
  std::uint32_t count;
  Maker make;
};

struct EnumDesc {
  Name name;
  Name area;
  EnumValues values;
  std::uint32_t count;
};

// The common base of every record: what the route table's factories return and the client decodes.
class Record {
 public:
  virtual ~Record() = default;
  virtual const RecordDesc& Desc() const = 0;
};

// A nullable record held by value semantics: copies are deep. A plain owning pointer rather than
// std::unique_ptr, because hundreds of these are instantiated in every file that sees the records.
template <class T>
class Box {
 public:
  Box() = default;
  Box(T v) : p_(new T(std::move(v))) {}
  Box(const Box& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
  Box(Box&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Box& operator=(const Box& o) {
    if (this != &o) {
      T* n = o.p_ ? new T(*o.p_) : nullptr;
      delete p_;
      p_ = n;
    }
    return *this;
  }
  Box& operator=(Box&& o) noexcept {
    if (this != &o) {
      delete p_;
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Box() { delete p_; }

  explicit operator bool() const { return p_ != nullptr; }
  bool has() const { return p_ != nullptr; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  T& emplace() {
    T* n = new T();
    delete p_;
    p_ = n;
    return *p_;
  }
  void reset() {
    delete p_;
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// An optional value: absent, or present (possibly holding the empty value). Lighter to compile than
// std::optional, which matters across a thousand records.
template <class T>
class Opt {
 public:
  Opt() = default;
  Opt(std::nullopt_t) {}
  Opt(T v) : v_(std::move(v)), set_(true) {}
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Opt> &&
                                          !std::is_same_v<std::decay_t<U>, T>,
                                      int> = 0>
  Opt(U&& v) : v_(std::forward<U>(v)), set_(true) {}
  Opt& operator=(std::nullopt_t) {
    reset();
    return *this;
  }

  explicit operator bool() const { return set_; }
  bool has_value() const { return set_; }
  T& operator*() { return v_; }
  const T& operator*() const { return v_; }
  T* operator->() { return &v_; }
  const T* operator->() const { return &v_; }
  T& value() { return v_; }
  const T& value() const { return v_; }
  template <class U>
  T value_or(U&& other) const {
    return set_ ? v_ : static_cast<T>(std::forward<U>(other));
  }
  template <class... A>
  T& emplace(A&&... a) {
    v_ = T(std::forward<A>(a)...);
    set_ = true;
    return v_;
  }
  void reset() {
    v_ = T();
    set_ = false;
  }
  bool operator==(const Opt& o) const { return set_ == o.set_ && (!set_ || v_ == o.v_); }

 private:
  T v_{};
  bool set_ = false;
};

template <class T>
const T& Empty() {
  static const T v{};
  return v;
}

// --- the engine ---------------------------------------------------------------------------------

// Encode writes a record as compact JSON by the wire rules. It fails only for a float64 that is NaN
// or infinite.
base::Result<std::string> Encode(const Record& r);
base::Error EncodeTo(std::string& out, const Record& r);
// Decode reads JSON into a record (reset first): members matched without regard to case, unknown
// ones ignored, null as absent, a member of the wrong JSON type failing the whole decoding.
base::Error Decode(std::string_view json, Record& r);
base::Error DecodeElement(const simdjson::dom::element& e, Record& r);
// Display gives the record's display form; a null pointer displays as "<nil>".
std::string Display(const Record* r);
inline std::string Display(const Record& r) { return Display(&r); }
std::string_view EnumName(const EnumDesc& d, std::int64_t v);  // "<UNSET>" for a value without name

// The required-member check of a successful answer, over the raw JSON by exact member name, null
// counting as missing, walking nested records and lists of records.
struct Missing {
  enum What { None, Required, NotObject, NotArray } what = None;
  std::string path;
};
Missing CheckRequired(const RecordDesc& d, const simdjson::dom::element& obj, const std::string& prefix = "");

// Every record and enumeration table, for the manifest and table tests.
const std::vector<const RecordDesc*>& AllRecords();
const std::vector<const EnumDesc*>& AllEnums();
const RecordDesc* FindRecord(std::string_view name);

// Bytes are held in a std::string too; this tag type marks them so they travel as base64.
struct Bytes : std::string {
  using std::string::string;
  Bytes() = default;
  Bytes(std::string s) : std::string(std::move(s)) {}
};


// Enumerations: generated as `enum class X : std::int64_t` with an EnumTraits<X> specialisation.
template <class E>
struct EnumTraits;  // static const EnumDesc* desc();

// A new empty record of type T. Written without std::make_unique, whose std::unique_ptr<T> would
// have each record's whole destructor inlined here, once per record type.
template <class T>
std::unique_ptr<Record> New() {
  return std::unique_ptr<Record>(new T());
}

}  // namespace rec
