/*
 * Turns a Data into the text of state.json and back. encodeState walks the records through one
 * JsonWriter in a fixed order; decodeState parses the text and hands the root to readData, from
 * where a function per record matches member names and passes each value to a typed reader or to
 * the next record's function. The first error returns straight up through them, and no half-filled
 * Data comes out. Writing and reading list the fields separately, so a new field needs a line in
 * both: one that is only written is skipped as unknown when read, and gone after the next read and
 * write.
 */
#include "plugins/feishu/state_codec.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace feishu {
namespace {

using base::Error;
using simdjson::dom::element;

// ---- writing

void writeStrings(base::JsonWriter& w, const std::vector<std::string>& list) {
  // An empty list comes out as [], so a caller that wants the member left out must test for that
  // before it writes the key, as encodeState does for Sent.
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// Members skipped here lose nothing: the reader starts from a zero Card, so an absent Op, Final or
// Patched reads back as empty or false. The order of the calls is the order in the file.
void writeCard(base::JsonWriter& w, const Card& c) {
  w.BeginObject();
  w.Key("Session").String(c.Session);
  w.Key("Message").String(c.Message);
  w.Key("Kind").String(c.Kind);
  w.Key("Title").String(c.Title);
  w.Key("Tool").String(c.Tool);
  w.Key("Text").String(c.Text);
  w.Key("Question").String(c.Question);
  // Null and [] are different values: no Choices at all gives null, a present but empty list gives
  // [], and readCard keeps them apart. Leaving out an empty list would turn the second into the
  // first.
  w.Key("Choices");
  if (c.Choices)
    writeStrings(w, *c.Choices);
  else
    w.Null();
  if (!c.Op.empty()) w.Key("Op").String(c.Op);
  if (!c.Final.empty()) w.Key("Final").String(c.Final);
  if (c.Patched) w.Key("Patched").Bool(true);
  w.Key("ClosedAt").String(base::FormatStamp(c.ClosedAt, base::Zone::UTC));
  w.EndObject();
}

// ---- reading
//
// The reading rules are those of the writer of the file's first versions: JSON null leaves a value
// as it is (and empties an optional record, a list or a table), a repeated member is read again
// over what the earlier one gave, and a JSON type that does not fit the member fails the read.

// At names the member being read, for error texts: "Card.Choices".
struct At {
  // Both are views that own nothing. The readers here build them from string literals; a view of a
  // temporary string would dangle by the time an error text is made.
  std::string_view parent;
  std::string_view field;
  std::string path() const { return std::string(parent) + "." + std::string(field); }
  Error mismatch(element e, std::string_view type) const { return base::JsonMismatch(e, path(), type); }
  // A success passes through untouched, so the path string is built only when there is an error to
  // name.
  Error named(Error err, std::string_view type) const { return err ? base::NameMismatch(err, path(), type) : err; }
};

Error readString(element e, std::string& out, const At& at) {
  if (e.is_null()) return {};
  return at.named(base::ReadJsonString(e, out), "string");
}

Error readInt(element e, std::int64_t& out, const At& at) {
  if (e.is_null()) return {};
  return at.named(base::ReadJsonInt(e, out), "int64");
}

Error readBool(element e, bool& out, const At& at) {
  if (e.is_null()) return {};
  return at.named(base::ReadJsonBool(e, out), "bool");
}

// Unlike the readers above, this hands the path over up front, so it is built for every time read,
// not just on an error.
Error readTime(element e, Stamp& out, const At& at) {
  if (e.is_null()) return {};
  return base::ReadJsonStamp(e, at.path(), out);
}

// Elements go through readString on a fresh string, so a null inside the list becomes an empty
// entry and not a gap: ["a", null] gives {"a", ""}. An element of another type fails under the
// list's own path, without its index.
Error readStrings(element e, std::vector<std::string>& out, const At& at) {
  if (e.is_null()) {
    out.clear();
    return {};
  }
  if (!e.is_array()) return at.mismatch(e, "[]string");
  // A repeated list replaces the earlier one. Without this, ["a"] followed by ["b"] would add up
  // to both.
  out.clear();
  // value_unsafe skips the error check, which the is_array test above has already settled. The
  // explicit dom::array gives the loop a value that lives as long as the loop does.
  for (element v : simdjson::dom::array(e.get_array().value_unsafe())) {
    std::string s;
    if (auto err = readString(v, s, at)) return err;
    out.push_back(std::move(s));
  }
  return {};
}

// readObject calls field(name, value) for each member of an object, in order.
template <class F>
Error readObject(element e, const At& at, std::string_view type, F&& field) {
  // Null counts as success without a single call of field, so the record keeps what it held.
  // Callers that want null to empty something handle it before they come here.
  if (e.is_null()) return {};
  if (!e.is_object()) return at.mismatch(e, type);
  for (auto m : simdjson::dom::object(e.get_object().value_unsafe()))
    if (auto err = field(m.key, m.value)) return err;
  return {};
}

// readTable reads an object of records by key; each entry starts from the zero record.
template <class T, class F>
Error readTable(element e, std::map<std::string, T>& out, const At& at, std::string_view type, F&& entry) {
  if (e.is_null()) {
    out.clear();
    return {};
  }
  if (!e.is_object()) return at.mismatch(e, type);
  for (auto m : simdjson::dom::object(e.get_object().value_unsafe())) {
    // An entry is built apart and stored only once it has been read. Since it starts from zero, a
    // null entry still adds its key with an empty record, and a repeated key replaces the whole
    // record, not just the members it names.
    T v{};
    if (auto err = entry(m.value, v)) return err;
    // The key is a view into the parsed document, so it is copied for a map that outlives the
    // document. The table is not cleared first: when the table itself is repeated, {"a": …} and
    // then {"b": …} leave both keys.
    out.insert_or_assign(std::string(m.key), std::move(v));
  }
  return {};
}

// readOptional reads a record that may be absent: null drops it, an object fills it (making it
// when absent).
template <class T, class F>
Error readOptional(element e, std::optional<T>& out, const At& at, std::string_view type, F&& fill) {
  if (e.is_null()) {
    out.reset();
    return {};
  }
  if (!e.is_object()) return at.mismatch(e, type);
  // A record already there is kept and filled further, so a repeated Binding merges: {"AppID":
  // "x"} and then {"OpenID": "y"} gives one with both set.
  if (!out) out.emplace();
  return fill(*out);
}

Error readCard(element e, Card& c) {
  // The At given here is used only when the entry itself is not an object; it says "Data.Cards"
  // and not which key. Errors inside the card are named by the at below.
  return readObject(e, {"Data", "Cards"}, "Card", [&](std::string_view k, element v) -> Error {
    auto at = [&](std::string_view f) { return At{"Card", f}; };
    if (base::EqualFoldName(k, "Session")) return readString(v, c.Session, at("Session"));
    if (base::EqualFoldName(k, "Message")) return readString(v, c.Message, at("Message"));
    if (base::EqualFoldName(k, "Kind")) return readString(v, c.Kind, at("Kind"));
    if (base::EqualFoldName(k, "Title")) return readString(v, c.Title, at("Title"));
    if (base::EqualFoldName(k, "Tool")) return readString(v, c.Tool, at("Tool"));
    if (base::EqualFoldName(k, "Text")) return readString(v, c.Text, at("Text"));
    if (base::EqualFoldName(k, "Question")) return readString(v, c.Question, at("Question"));
    if (base::EqualFoldName(k, "Choices")) {
      // Null has to be caught before readStrings, which would only clear the list and leave it
      // present. It would then be written back as [] where the file had null.
      if (v.is_null()) {
        c.Choices.reset();
        return {};
      }
      if (!c.Choices) c.Choices.emplace();
      return readStrings(v, *c.Choices, at("Choices"));
    }
    if (base::EqualFoldName(k, "Op")) return readString(v, c.Op, at("Op"));
    if (base::EqualFoldName(k, "Final")) return readString(v, c.Final, at("Final"));
    if (base::EqualFoldName(k, "Patched")) return readBool(v, c.Patched, at("Patched"));
    if (base::EqualFoldName(k, "ClosedAt")) return readTime(v, c.ClosedAt, at("ClosedAt"));
    return {};
  });
}

Error readHeld(element e, Held& h) {
  return readObject(e, {"Turns", "Held"}, "Held", [&](std::string_view k, element v) -> Error {
    auto at = [&](std::string_view f) { return At{"Held", f}; };
    if (base::EqualFoldName(k, "ID")) return readString(v, h.ID, at("ID"));
    if (base::EqualFoldName(k, "Text")) return readString(v, h.Text, at("Text"));
    // Created and Updated are kept as plain text, so unlike BoundAt or ClosedAt they are neither
    // parsed nor brought to UTC, and go back to the file as they came.
    if (base::EqualFoldName(k, "Created")) return readString(v, h.Created, at("Created"));
    if (base::EqualFoldName(k, "Updated")) return readString(v, h.Updated, at("Updated"));
    if (base::EqualFoldName(k, "Texted")) return readBool(v, h.Texted, at("Texted"));
    return {};
  });
}

Error readBinding(element e, Binding& b) {
  return readObject(e, {"Data", "Binding"}, "Binding", [&](std::string_view k, element v) -> Error {
    auto at = [&](std::string_view f) { return At{"Binding", f}; };
    if (base::EqualFoldName(k, "AppID")) return readString(v, b.AppID, at("AppID"));
    if (base::EqualFoldName(k, "TenantKey")) return readString(v, b.TenantKey, at("TenantKey"));
    if (base::EqualFoldName(k, "OpenID")) return readString(v, b.OpenID, at("OpenID"));
    if (base::EqualFoldName(k, "ChatID")) return readString(v, b.ChatID, at("ChatID"));
    if (base::EqualFoldName(k, "MessageID")) return readString(v, b.MessageID, at("MessageID"));
    if (base::EqualFoldName(k, "BoundAt")) return readTime(v, b.BoundAt, at("BoundAt"));
    return {};
  });
}

Error readReplies(element e, Replies& r) {
  return readObject(e, {"Data", "Replies"}, "Replies", [&](std::string_view k, element v) -> Error {
    auto at = [&](std::string_view f) { return At{"Replies", f}; };
    if (base::EqualFoldName(k, "Device")) return readString(v, r.Device, at("Device"));
    if (base::EqualFoldName(k, "Session")) return readString(v, r.Session, at("Session"));
    if (base::EqualFoldName(k, "Messages")) return readInt(v, r.Messages, at("Messages"));
    if (base::EqualFoldName(k, "Sent")) return readStrings(v, r.Sent, at("Sent"));
    return {};
  });
}

Error readTurns(element e, Turns& t) {
  return readObject(e, {"Data", "Turns"}, "Turns", [&](std::string_view k, element v) -> Error {
    auto at = [&](std::string_view f) { return At{"Turns", f}; };
    if (base::EqualFoldName(k, "Session")) return readString(v, t.Session, at("Session"));
    if (base::EqualFoldName(k, "Seq")) return readInt(v, t.Seq, at("Seq"));
    // A repeated Held adds to the entries already read, while Session and Seq are simply
    // overwritten.
    if (base::EqualFoldName(k, "Held"))
      return readTable(v, t.Held, at("Held"), "map[string]Held", [](element e, Held& h) { return readHeld(e, h); });
    return {};
  });
}

Error readWithheld(element e, Withheld& w) {
  return readObject(e, {"Data", "Withheld"}, "Withheld", [&](std::string_view k, element v) -> Error {
    auto at = [&](std::string_view f) { return At{"Withheld", f}; };
    if (base::EqualFoldName(k, "MessageID")) return readString(v, w.MessageID, at("MessageID"));
    if (base::EqualFoldName(k, "Text")) return readString(v, w.Text, at("Text"));
    return {};
  });
}

Error readData(element root, Data& d) {
  // Checked ahead of readObject so that the error carries no member path; the At passed below has
  // an empty field and would give "Data.". A null root passes and leaves the zero Data.
  if (!root.is_null() && !root.is_object())
    return base::JsonMismatch(root, "Data");
  return readObject(root, {"Data", ""}, "Data", [&](std::string_view k, element v) -> Error {
    auto at = [&](std::string_view f) { return At{"Data", f}; };
    // readOptional passes only the record to its callback, so the value to read from is captured.
    // It has already dealt with null, and readBinding sees nothing but objects.
    if (base::EqualFoldName(k, "Binding"))
      return readOptional(v, d.Binding, at("Binding"), "Binding", [&](Binding& b) { return readBinding(v, b); });
    if (base::EqualFoldName(k, "Epoch")) return readInt(v, d.Epoch, at("Epoch"));
    // Replies, like Turns below, is a plain member and not an optional one: null leaves it as it
    // was and there is no absent state to return to.
    if (base::EqualFoldName(k, "Replies")) return readReplies(v, d.Replies);
    if (base::EqualFoldName(k, "Stopped")) return readString(v, d.Stopped, at("Stopped"));
    if (base::EqualFoldName(k, "Cards"))
      return readTable(v, d.Cards, at("Cards"), "map[string]Card", [](element e, Card& c) { return readCard(e, c); });
    if (base::EqualFoldName(k, "Turns")) return readTurns(v, d.Turns);
    if (base::EqualFoldName(k, "Withheld"))
      return readOptional(v, d.Withheld, at("Withheld"), "Withheld", [&](Withheld& w) { return readWithheld(v, w); });
    return {};
  });
}

}  // namespace

std::string encodeState(const Data& d) {
  base::JsonWriter w(true);
  w.BeginObject();
  // Presence decides, not content: a Binding whose fields are all empty is still written, and so
  // reads back as present. Withheld below follows the same rule.
  if (const auto& b = d.Binding) {
    w.Key("Binding").BeginObject();
    w.Key("AppID").String(b->AppID);
    w.Key("TenantKey").String(b->TenantKey);
    w.Key("OpenID").String(b->OpenID);
    w.Key("ChatID").String(b->ChatID);
    if (!b->MessageID.empty()) w.Key("MessageID").String(b->MessageID);
    w.Key("BoundAt").String(base::FormatStamp(b->BoundAt, base::Zone::UTC));
    w.EndObject();
  }
  w.Key("Epoch").Int(d.Epoch);

  const Replies& r = d.Replies;
  w.Key("Replies").BeginObject();
  w.Key("Device").String(r.Device);
  w.Key("Session").String(r.Session);
  w.Key("Messages").Int(r.Messages);
  if (!r.Sent.empty()) {
    w.Key("Sent");
    writeStrings(w, r.Sent);
  }
  w.EndObject();

  if (!d.Stopped.empty()) w.Key("Stopped").String(d.Stopped);
  if (!d.Cards.empty()) {
    w.Key("Cards").BeginObject();
    // Cards is a std::map, so the loop gives the keys in sorted order and equal states give equal
    // text, whatever the order of insertion.
    for (const auto& [key, card] : d.Cards) {
      w.Key(key);
      writeCard(w, card);
    }
    w.EndObject();
  }
  const Turns& t = d.Turns;
  // One of the three is enough to write the record, and Session and Seq then both appear: with Seq
  // 1 alone the file has an empty Session, Seq 1 and no Held.
  if (!t.Session.empty() || t.Seq != 0 || !t.Held.empty()) {
    w.Key("Turns").BeginObject();
    w.Key("Session").String(t.Session);
    w.Key("Seq").Int(t.Seq);
    if (!t.Held.empty()) {
      w.Key("Held").BeginObject();
      for (const auto& [turn, h] : t.Held) {
        w.Key(turn).BeginObject();
        w.Key("ID").String(h.ID);
        w.Key("Text").String(h.Text);
        w.Key("Created").String(h.Created);
        w.Key("Updated").String(h.Updated);
        if (h.Texted) w.Key("Texted").Bool(true);
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndObject();
  }
  if (const auto& wh = d.Withheld) {
    w.Key("Withheld").BeginObject();
    w.Key("MessageID").String(wh->MessageID);
    w.Key("Text").String(wh->Text);
    w.EndObject();
  }
  w.EndObject();
  return w.take();
}

base::Result<Data> decodeState(std::string_view text) {
  // The elements point into doc, so it must stay alive until readData is done. What ends up in the
  // Data is copied out of it.
  auto doc = base::JsonDoc::Parse(text);
  if (!doc) return base::Fail(doc.error());
  Data d;
  // Members read before the error sit in d, which is dropped here, so the caller gets the error
  // alone.
  if (auto err = readData(doc->root(), d)) return base::Fail(err);
  return d;
}

}  // namespace feishu
