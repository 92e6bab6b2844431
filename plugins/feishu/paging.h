#pragma once
// Walking a host list page by page after a sequence number, as the follower and the request cards
// read the turns, messages and requests of a session.
#include <cstddef>
#include <cstdint>

namespace feishu {

// The most records one page of a host list holds, as the bridge asks for them.
inline constexpr std::int32_t kPageSize = 200;

// What follows one page of a host list read after a sequence number: the next page when the host
// says there are more, the page held records and they moved the sequence on from `from` to `to`.
// A page that moved nothing would be asked for again for ever: the walk is Stuck, and the caller
// logs kStuckPage and goes on with what it read.
enum class Paging { Last, Next, Stuck };
inline Paging nextPage(bool more, std::size_t count, std::int64_t from, std::int64_t to) {
  if (!more || count == 0) return Paging::Last;
  return to > from ? Paging::Next : Paging::Stuck;
}
inline constexpr const char* kStuckPage = "the host's page did not move the cursor";

}  // namespace feishu
