#pragma once
// The route table: every host API operation with its method, path and descriptive columns, the
// factories of its records, and the binding of a request record to a path and a body or query.
#include <memory>
#include <string>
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

// Init builds the table and the two service lists. It is the program's first start-up step; nothing
// reads the table before it, and nothing changes it after.
void Init();

// The 22 services in alphabetical order.
const std::vector<ServiceRoutes>& Services();
// The 12 services the account server answers, and the 10 the local host answers itself.
const std::vector<ServiceRoutes>& ServerServices();
const std::vector<ServiceRoutes>& HostServices();

// A request bound to its row: the concrete path (with the query appended for GET and DELETE) and the
// body (the request record itself for other methods, or nothing).
struct Bound {
  std::string path;
  const rec::Record* body = nullptr;
};
base::Result<Bound> Bind(const Op& op, const rec::Record* request);

// scalar gives the text of a JSON value for a path segment or a query value.
std::string scalar(const simdjson::dom::element* value);

}  // namespace routes
