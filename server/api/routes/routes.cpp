/*
 * Joins the row tables of the services into one route table and turns request records into
 * concrete paths, queries and bodies. The table can be read in two ways: At and Get work on the
 * packed rows and copy out a single one, while the three list functions share one set of full
 * values built on first use. Bind encodes a record to JSON and lets FillPath take the path
 * parameters out of its members; for GET and DELETE what remains becomes the query. Values are
 * turned into text by scalar, which calls printed for lists and objects, and printed returns to
 * scalar for their plain elements.
 */
#include "server/api/routes/routes.h"

#include <simdjson.h>

#include <map>
#include <optional>
#include <span>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"
#include "server/api/routes/rows.h"

namespace routes {
namespace {

using internal::ServiceRows;

// Alphabetical, as Services lists them.
constexpr ServiceRows (*kServiceRows[])() = {
    internal::adminRows,   internal::agentRows,    internal::automationRows, internal::chatRows,
    internal::devicesRows, internal::flowRows,     internal::hostRows,       internal::identityRows,
    internal::intakeRows,  internal::intercomRows, internal::linkRows,       internal::memoryRows,
    internal::pluginRows,  internal::projectRows,  internal::recordsRows,    internal::secretaryRows,
    internal::sessionRows, internal::sessionsRows, internal::speechRows,     internal::terminalRows,
    internal::voiceRows,   internal::webhooksRows,
};
// With kHostNames this splits the 22 services into 12 and 10. A name has to match the one its row
// function gives, because pick passes over a name that matches nothing without an error.
constexpr std::string_view kServerNames[] = {"admin",    "automation", "chat",    "devices",  "flow",  "identity",
                                             "intercom", "memory",     "project", "sessions", "voice", "webhooks"};
constexpr std::string_view kHostNames[] = {"agent",   "host",      "intake",  "link",   "plugin",
                                           "records", "secretary", "session", "speech", "terminal"};

// The result points into the service's shared text, where a column is an offset and a length;
// nothing is copied until makeOp builds its strings.
std::string_view text(const ServiceRows& s, const internal::PackedRow& r, int column) {
  return {s.text + r.text[column].at, r.text[column].size};
}

// The values fill Op by position, so their order must follow the fields declared in routes.h. Row
// i and factories i belong together.
Op makeOp(const ServiceRows& s, std::size_t i) {
  const internal::PackedRow& r = s.rows[i];
  using namespace internal;
  return Op{std::string(s.name),
            std::string(text(s, r, kName)),
            std::string(text(s, r, kMethod)),
            std::string(text(s, r, kPath)),
            std::string(text(s, r, kCLI)),
            std::string(text(s, r, kHome)),
            std::string(text(s, r, kCopy)),
            std::string(text(s, r, kEffect)),
            std::string(text(s, r, kDanger)),
            r.agentsNever,
            std::string(text(s, r, kDoc)),
            s.factories[i].newRequest,
            s.factories[i].newResult};
}

// The table as values, made when first asked for: the program itself looks rows up with At and
// never needs it.
struct Built {
  // The entries of server and host are full copies of those in services, not references to them.
  std::vector<ServiceRoutes> services, server, host;
};

const Built& built() {
  // A local static is initialised once, even when threads make the first call together, so the
  // references handed out stay valid and the lists need no lock.
  static const Built b = [] {
    Built b;
    b.services.reserve(std::size(kServiceRows));
    for (auto rowsOf : kServiceRows) {
      ServiceRows s = rowsOf();
      ServiceRoutes sr{s.name, "/" + std::string(s.name) + "/v1/", {}};
      sr.Ops.reserve(s.count);
      for (std::size_t i = 0; i < s.count; ++i) sr.Ops.push_back(makeOp(s, i));
      b.services.push_back(std::move(sr));
    }
    // The names form the outer loop, so the result follows their order rather than the table's.
    auto pick = [&](std::span<const std::string_view> names, std::vector<ServiceRoutes>& into) {
      for (auto name : names)
        for (const auto& s : b.services)
          if (s.Name == name) into.push_back(s);
    };
    pick(kServerNames, b.server);
    pick(kHostNames, b.host);
    return b;
  }();
  return b;
}

void escapeSegment(std::string& out, std::string_view s) {
  // A value that is exactly "." or ".." would still be a dot segment, which servers resolve to
  // another path; its dots are written encoded so the segment stays a value.
  if (s == "." || s == "..") {
    for (std::size_t i = 0; i < s.size(); ++i) out += "%2E";
    return;
  }
  base::PercentEncode(out, s, base::kPathSegmentKeep);
}

// The last argument selects form encoding, where a blank becomes "+": "a b&c" gives "a+b%26c" here
// but "a%20b&c" as a path segment.
void escapeForm(std::string& out, std::string_view s) { base::PercentEncode(out, s, base::kQueryKeep, true); }

// The default printed form of a value nested in a list or object (Go's %v of a decoded value).
void printed(std::string& out, simdjson::dom::element e) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::NULL_VALUE:
      // Only a nested null prints like this; scalar gives a null at the top as empty text.
      out += "<nil>";
      return;
    case T::ARRAY: {
      out += '[';
      bool first = true;
      for (auto v : simdjson::dom::array(e)) {
        if (!first) out += ' ';
        first = false;
        printed(out, v);
      }
      out += ']';
      return;
    }
    case T::OBJECT: {
      // Sorting makes the text independent of member order, so {"b":1,"a":"y"} prints as map[a:y
      // b:1]. Of a repeated key the last value stays.
      std::map<std::string_view, simdjson::dom::element> sorted;
      for (auto f : simdjson::dom::object(e)) sorted.insert_or_assign(f.key, f.value);
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        printed(out, v);
      }
      out += ']';
      return;
    }
    default:
      // Only text, numbers and booleans get here, so scalar does not call back into printed.
      out += scalar(&e);
  }
}

}  // namespace

void Init() {}

const std::vector<ServiceRoutes>& Services() { return built().services; }
const std::vector<ServiceRoutes>& ServerServices() { return built().server; }
const std::vector<ServiceRoutes>& HostServices() { return built().host; }

std::span<const std::string_view> ServerServiceNames() { return kServerNames; }

// Both numbers in the Place are positions in the table. A service that matches without having the
// row ends the search at once, as service names do not repeat.
std::optional<Place> At(std::string_view service, std::string_view name) {
  for (std::size_t k = 0; k < std::size(kServiceRows); ++k) {
    ServiceRows s = kServiceRows[k]();
    if (s.name != service) continue;
    for (std::size_t i = 0; i < s.count; ++i)
      if (text(s, s.rows[i], internal::kName) == name)
        return Place{static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(i)};
    return std::nullopt;
  }
  return std::nullopt;
}

// The place is used as an index without a check, so it has to be one that At returned.
Op Get(Place p) { return makeOp(kServiceRows[p.service](), p.row); }

std::string scalar(const simdjson::dom::element* value) {
  using T = simdjson::dom::element_type;
  if (!value) return "";
  const auto& e = *value;
  switch (e.type()) {
    case T::NULL_VALUE:
      return "";
    case T::STRING:
      return std::string(std::string_view(e));
    // The values Bind reads are the record encoder's own output, so printing a number back in the
    // encoder's form (integers in decimal, floats in their shortest JSON form) gives its literal text.
    case T::INT64:
      return std::to_string(std::int64_t(e));
    case T::UINT64:
      return std::to_string(std::uint64_t(e));
    case T::DOUBLE:
      return base::FormatGoFloat(double(e), 'j');
    case T::BOOL:
      return bool(e) ? "true" : "false";
    default: {
      std::string out;
      printed(out, e);
      return out;
    }
  }
}

// The path begins with "/", so the first segment is empty and the second pass writes the leading
// slash. With id "op_1/2", "/sessions/v1/ops/:id" becomes "/sessions/v1/ops/op_1%2F2".
base::Result<std::string> FillPath(const Op& op, const std::function<std::string(std::string_view name)>& value) {
  std::string path;
  path.reserve(op.Path.size() + 32);
  std::string_view rest = op.Path;
  for (bool first = true;; first = false) {
    auto slash = rest.find('/');
    auto seg = rest.substr(0, slash);
    if (!first) path += '/';
    if (!seg.empty() && seg[0] == ':') {
      auto name = seg.substr(1);
      std::string v = value(name);
      if (v.empty()) return base::Fail(base::Error::Format("{} needs {}", op.Name, name));
      escapeSegment(path, v);
    } else {
      path += seg;
    }
    // The last segment has to end the loop here: npos + 1 wraps to 0, which would leave rest as it
    // is and repeat the segment for ever.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return path;
}

base::Result<Bound> Bind(const Op& op, const rec::Record* request) {
  std::optional<base::JsonDoc> doc;  // owns what the members point into
  std::map<std::string, simdjson::dom::element, std::less<>> members;
  if (request) {
    auto json = rec::Encode(*request);
    if (!json) return base::Fail(json.error());
    auto parsed = base::JsonDoc::Parse(*json);
    if (!parsed) return base::Fail(parsed.error());
    doc.emplace(std::move(*parsed));
    auto root = doc->root();
    // A record that encodes to null counts as one without members; any other root that is no
    // object is an error.
    if (root.type() == simdjson::dom::element_type::OBJECT) {
      for (auto f : simdjson::dom::object(root)) members.insert_or_assign(std::string(f.key), f.value);
    } else if (root.type() != simdjson::dom::element_type::NULL_VALUE) {
      return base::Fail(base::JsonMismatch(root, "a map of members"));
    }
  }

  // Every parameter's member leaves the map, so that none goes into the query as well.
  auto filled = FillPath(op, [&](std::string_view name) {
    auto it = members.find(name);
    if (it == members.end()) return std::string();
    std::string value = scalar(&it->second);
    // The text is taken before the erase, which destroys the map entry that the iterator points
    // to.
    members.erase(it);
    return value;
  });
  if (!filled) return base::Fail(filled.error());
  std::string path = std::move(*filled);

  // The body is the caller's own record, not a copy, so it must outlive the Bound.
  if (op.Method != "GET" && op.Method != "DELETE") return Bound{std::move(path), request};

  std::string query;
  auto add = [&](std::string_view name, const std::string& value) {
    if (!query.empty()) query += '&';
    escapeForm(query, name);
    query += '=';
    escapeForm(query, value);
  };
  for (const auto& [name, v] : members) {  // the map keeps names in ascending byte order
    if (v.is_null()) continue;
    if (v.is_array()) {
      // One pair per element, in list order: a, "b c" and "" under ids give ids=a&ids=b+c&ids=,
      // and an empty list adds nothing.
      for (auto e : simdjson::dom::array(v)) add(name, scalar(&e));
      continue;
    }
    add(name, scalar(&v));
  }
  if (!query.empty()) {
    path += '?';
    path += query;
  }
  return Bound{std::move(path), nullptr};
}

}  // namespace routes
