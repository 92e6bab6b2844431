// The host client's reading of one answer: a success decoded into its result record and checked,
// a failure read as a contract error. The input is the HTTP status on the first line, the result
// record's name on the second, and the body after them.
#include <charconv>

#include "app/pkg/client/decode.h"
#include "fuzz/fuzz.h"
#include "fuzz/memhttp.h"
#include "server/api/model/api/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Bytes(data, size);
  std::string_view statusLine = fuzz::Line(in);
  int status = 200;
  std::from_chars(statusLine.data(), statusLine.data() + statusLine.size(), status);
  std::string_view name = fuzz::Line(in);
  const rec::RecordDesc* desc = rec::FindRecord(name);
  if (!desc) desc = rec::FindRecord("SessionOpResult");
  std::string body(in);

  auto http = std::make_shared<fuzz::MemHttp>(status, client::Headers{{"Content-Type", "application/json"}}, body,
                                              static_cast<std::uint32_t>(size));
  client::Client c = client::Client::New("http://velk", http, [] { return "token"; });
  auto result = desc->make();
  base::Error err = c.Do(base::Context::Background(), "GET", "/v1/answer", {}, nullptr, *result);
  bool success = status >= 200 && status <= 299;
  if (!err) {
    FUZZ_CHECK(success);
    auto again = desc->make();
    FUZZ_CHECK(!client::decodeResult(body, *again));
  }
  if (const client::Error* e = err.Find<client::Error>()) {
    FUZZ_CHECK(!success);
    FUZZ_CHECK(e->Status == status);
    FUZZ_CHECK(e->RetryAfter >= base::Duration::zero());
  }
  return 0;
}
