#pragma once
// The route table: every host API operation with its method, path and descriptive columns, the
// factories of its records, and the binding of a request record to a path and a body or query.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/api/model/api/record.h"

namespace simdjson::dom {
class element;
}

namespace routes {

// One row of the table; copies are independent.
struct Op {
  std::string Service;
  std::string Name;
  std::string Method;
  std::string Path;
  std::string CLI;
  std::string Home;
  std::string Copy;
  std::string Effect;
  std::string Danger;
  bool AgentsNever = false;
  std::string Doc;
  std::unique_ptr<rec::Record> (*NewRequest)() = nullptr;
  std::unique_ptr<rec::Record> (*NewResult)() = nullptr;
};

struct ServiceRoutes {
  std::string Name;
  std::string Prefix;
  std::vector<Op> Ops;
};

// The table is constant data, in place before the program starts, so Init, the first step of
// start-up, has nothing to build. Nothing changes the table.
void Init();

// The 22 services in alphabetical order, as values made when first asked for.
const std::vector<ServiceRoutes>& Services();
// The 12 services the account server answers, and the 10 the local host answers itself.
const std::vector<ServiceRoutes>& ServerServices();
const std::vector<ServiceRoutes>& HostServices();
// The names of ServerServices, in their order.
std::span<const std::string_view> ServerServiceNames();

// Where a row lies in the table. At finds the first row of a service by name reading only names,
// and Get makes the Op of a row found: look-ups at start-up touch neither the whole table nor
// anything they do not keep.
struct Place {
  std::uint16_t service = 0;
  std::uint16_t row = 0;
};
std::optional<Place> At(std::string_view service, std::string_view name);
Op Get(Place p);

// A request bound to its row: the concrete path (with the query appended for GET and DELETE) and the
// body (the request record itself for other methods, or nothing).
struct Bound {
  std::string path;
  const rec::Record* body = nullptr;
};
base::Result<Bound> Bind(const Op& op, const rec::Record* request);

// FillPath is the row's path with each parameter segment ":name" replaced by value(name), percent-
// encoded as one path segment (a value of "." or ".." with its dots encoded, so that it stays a
// value). A parameter whose value is empty fails with "<row name> needs <name>".
base::Result<std::string> FillPath(const Op& op, const std::function<std::string(std::string_view name)>& value);

// scalar gives the text of a JSON value for a path segment or a query value.
std::string scalar(const simdjson::dom::element* value);

}  // namespace routes
