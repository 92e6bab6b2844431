#include "plugins/feishu/control/voice_state.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace control {

using base::Error;
using simdjson::dom::element;

namespace {

// The reading rules: names match without regard to case, unknown members are ignored, null leaves
// a member as it is, and a JSON type that does not fit fails the read.
// named gives a leaf reader's mismatch its place in State.
Error named(Error err, std::string_view member, std::string_view type) {
  return err ? base::NameMismatch(err, fmt::format("State.{}", member), type) : err;
}

Error readMember(std::string_view key, element v, State& s) {
  if (v.is_null()) return {};
  if (base::EqualFoldName(key, "month")) return named(base::ReadJsonString(v, s.Month), "month", "string");
  if (base::EqualFoldName(key, "spent")) {
    double spent;
    if (Error err = base::ReadJsonNumber(v, spent)) return named(err, "spent", "float64");
    // An infinite or negative sum would bend the budget either way, and an infinite one never saves.
    if (!std::isfinite(spent) || spent < 0)
      return Error::Format("json: State.spent: {} is no month's spending", base::FormatGoFloat(spent, 'g'));
    s.Spent = spent;
    return {};
  }
  if (base::EqualFoldName(key, "since")) return base::ReadJsonStamp(v, "State.since", s.Since);
  if (base::EqualFoldName(key, "was_on")) return named(base::ReadJsonBool(v, s.WasOn), "was_on", "bool");
  if (base::EqualFoldName(key, "unread")) {
    std::int64_t n;
    if (Error err = base::ReadJsonInt(v, n)) return named(err, "unread", "int");
    if (n < 0) return Error::New("json: State.unread: a count below zero");
    s.Unread = n;
    return {};
  }
  if (base::EqualFoldName(key, "off")) return named(base::ReadJsonString(v, s.Off), "off", "string");
  if (base::EqualFoldName(key, "off_at")) return base::ReadJsonStamp(v, "State.off_at", s.OffAt);
  return {};
}

}  // namespace

base::Result<std::string> encodeVoiceState(const State& s) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("month").String(s.Month);
  w.Key("spent").Double(s.Spent);
  w.Key("since").String(base::FormatStamp(s.Since, base::Zone::Local));
  w.Key("was_on").Bool(s.WasOn);
  w.Key("unread").Int(s.Unread);
  if (!s.Off.empty()) w.Key("off").String(s.Off);
  if (s.OffAt) w.Key("off_at").String(base::FormatStamp(s.OffAt, base::Zone::Local));
  w.EndObject();
  if (w.error()) return base::Fail(w.error());
  return w.take();
}

Error decodeVoiceState(std::string_view text, State& out) {
  State s;
  Error err = base::WithJson(text, [&](element root) -> Error {
    if (root.is_null()) return {};
    if (!root.is_object()) return base::JsonMismatch(root, "State");
    for (auto m : simdjson::dom::object(root.get_object().value_unsafe()))
      if (auto e = readMember(m.key, m.value, s)) return e;
    return {};
  });
  if (err) return err;
  out = std::move(s);
  return {};
}

}  // namespace control
