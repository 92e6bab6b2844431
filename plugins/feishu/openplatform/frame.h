#pragma once
// The long connection's binary frames: two small proto2 messages, written and read by hand; and
// the payloads that the server splits over several frames.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace openplatform {

inline constexpr std::int32_t kMethodControl = 0;
inline constexpr std::int32_t kMethodData = 1;

struct Frame {
  std::uint64_t seqID = 0;
  std::uint64_t logID = 0;
  std::int32_t service = 0;
  std::int32_t method = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payloadEncoding;
  std::string payloadType;
  std::string payload;
  std::string logIDNew;

  std::string Header(std::string_view key) const;
  void SetHeader(std::string_view key, std::string value);
};

std::string EncodeFrame(const Frame& f);
// DecodeFrame refuses a frame without one of its required fields (1 to 4, and both of a header's).
base::Result<Frame> DecodeFrame(std::string_view bytes);

// ParseDecimal reads a whole text as a decimal integer without sign or blanks; none when it is not
// one or does not fit.
std::optional<std::int64_t> ParseDecimal(std::string_view s);

// What the parts of split payloads may take. The server says how many parts a payload has before
// they arrive, so nothing is sized by its word: a set grows only by the parts that came.
struct SplitLimits {
  std::int64_t parts = 256;                        // of one payload
  std::size_t setBytes = 4 << 20;                  // of one payload
  std::size_t sets = 16;                           // incomplete payloads at once
  std::size_t bytes = 8 << 20;                     // of all incomplete payloads
  base::Duration kept = std::chrono::seconds(10);  // an incomplete payload waits this long
};

// SplitSets joins the parts of split payloads (headers sum, seq and message_id). Parts of an
// incomplete payload are dropped when it waited too long, or, oldest first, to make room for
// newer ones; those are never acknowledged, so the server delivers them again. Safe to share
// between the task that reads frames and the one that expires them.
class SplitSets {
 public:
  explicit SplitSets(SplitLimits l = {}) : limits_(l) {}

  // Add takes the payload of one data frame: the whole payload when the frame is not split or
  // completes its set, none while parts are missing, an error when the frame is refused (a
  // malformed or oversized part; its set is dropped).
  base::Result<std::optional<std::string>> Add(const Frame& f, std::string payload, base::Mono now);
  // Expire drops the incomplete payloads that waited `kept`; Next tells when the oldest one will.
  void Expire(base::Mono now);
  std::optional<base::Mono> Next() const;
  // Dropped counts the incomplete payloads dropped (expired or made room for) since it was last asked.
  std::size_t Dropped();

  std::size_t Sets() const;
  std::size_t Bytes() const;

 private:
  struct Set {
    std::int64_t sum = 0;
    std::vector<std::pair<std::int64_t, std::string>> parts;  // as they came
    std::size_t bytes = 0;
    base::Mono since;
  };
  void erase(std::map<std::string, Set>::iterator it, bool dropped);

  const SplitLimits limits_;
  mutable std::mutex m_;
  std::map<std::string, Set> sets_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace openplatform
