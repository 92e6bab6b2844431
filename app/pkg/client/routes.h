#pragma once
// The client's route rows, resolved once at start-up, and the generic reads and writes that bind a
// request to its row and send it.
#include <string>
#include <string_view>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/decode.h"
#include "server/api/routes/routes.h"

namespace client {

// Init resolves every row the client offers. main calls it right after routes::Init(); a row the
// table lacks stops the program.
void Init();

// route copies the first row of `service` named `name`; when there is none the program stops with
// "client: the route table has no SERVICE.NAME" on standard error.
routes::Op route(const routes::ServiceRoutes& service, std::string_view name);
// The same, for a service found by name among all services.
routes::Op route(std::string_view service, std::string_view name);

// The rows Init resolved, in the order it looked them up; made when first asked for, after Init.
const std::vector<routes::Op>& Resolved();

// One service's organization-setting operations.
struct orgSettingOps {
  routes::Op list, set, reset;
};
const std::vector<orgSettingOps>& OrgSettingOps();

// The row of one of the typed operations.
const routes::Op& typedRow(std::string_view service, std::string_view name);

// read binds the request to its row and sends it; the result record is a new R.
template <class R>
base::Result<R> read(const base::Context& ctx, const Client& c, const rec::Record* request, const routes::Op& row) {
  auto bound = routes::Bind(row, request);
  if (!bound) return base::Fail(base::Error::Wrap("client", bound.error()));
  R result;
  if (auto err = c.Do(ctx, row.Method, bound->path, {}, bound->body, result)) return base::Fail(err);
  return result;
}

// sent reads, then checks the result's receipt against the command id.
template <class R>
base::Result<R> sent(const base::Context& ctx, const Client& c, const rec::Record* request, std::string_view commandID,
                     const routes::Op& row) {
  if (commandID.empty()) return base::Fail(ErrCommandIDRequired());
  auto result = read<R>(ctx, c, request, row);
  if (!result) return result;
  if (auto err = checkReceipt(result->GetReceipt(), commandID)) return base::Fail(err);
  return result;
}

// write sends a request that carries write_meta; without a command id nothing is sent.
template <class R, class Req>
base::Result<R> write(const base::Context& ctx, const Client& c, const Req* request, const routes::Op& row) {
  if (!request || !request->GetWriteMeta() || request->GetWriteMeta()->GetCommandID().empty())
    return base::Fail(ErrCommandIDRequired());
  return sent<R>(ctx, c, request, request->GetWriteMeta()->GetCommandID(), row);
}

}  // namespace client
