/*
 * Feeds handwritten JSON to decodeResult and hand-built receipts to checkReceipt, then compares
 * the whole error text, which is kStart plus a tail given by the case. Error kinds are tested
 * apart from the text, through the chain in which a malformed answer also counts as an unavailable
 * device. To measure what a refusal costs, the program's global operator new is replaced by one
 * that adds to a counter while a CountAllocations lives. The counter pointer belongs to one
 * thread, so work on other threads is not measured.
 */
#include "app/pkg/client/decode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <new>

#include "api/common/types.h"
#include "api/data/devices.h"
#include "api/data/plugin.h"
#include "api/data/sessions.h"
#include "app/pkg/client/client.h"

// Sanitizers bring their own operator new, which libraries reach past a replacement here: under them
// allocations go uncounted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define COUNTS_ALLOCATIONS 0
#else
#define COUNTS_ALLOCATIONS 1
#endif

namespace {
// While set, the bytes this thread asks operator new for are added here.
thread_local std::size_t* allocated = nullptr;
}  // namespace

#if COUNTS_ALLOCATIONS
// The replacement pair is malloc and free underneath, which g++ cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // Adds the size asked for, and nothing is taken off on delete, so the sum is a running total and
  // not a peak.
  if (allocated) *allocated += n;
  // malloc(0) may return null, which would look like exhausted memory here, so a request for zero
  // bytes asks for one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both the plain and the sized delete
// must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace client {
namespace {

// CountAllocations adds up what this thread allocates while it lives.
struct CountAllocations {
  // Keeps only the address, so the counter must outlive this object. Scopes must not nest: the
  // inner destructor sets the pointer to null and would end the outer count too.
  explicit CountAllocations(std::size_t& bytes) { allocated = &bytes; }
  ~CountAllocations() { allocated = nullptr; }
};

// Ends with the colon and space that malformed's callers put before their own text, so a case's
// tail starts at the first word after them.
constexpr std::string_view kStart = "client: device unavailable: malformed success response: ";

// A message that holds every required member; tests take members away from it.
std::string message(int seq) {
  return R"({"id":"m)" + std::to_string(seq) +
         R"(","author":2,"text":"t","revision":1,"final":true,"runtime_id":"r","created_at":"c","updated_at":"u","seq":)" +
         std::to_string(seq) + "}";
}

// Cuts from the member's name to the next comma or brace, and takes the comma along. For
// message(4) and "text": it removes "text":"t", and leaves valid JSON. It suits members that are
// not last and whose value holds no comma or closing brace; an unknown member leaves the text as
// it was.
std::string without(std::string json, std::string_view member) {
  auto at = json.find(member);
  if (at == std::string::npos) return json;
  auto end = json.find_first_of(",}", at);
  json.erase(at, end - at + (json[end] == ',' ? 1 : 0));
  return json;
}

TEST(DecodeResult, RefusesAnswersThatFailTheChecks) {
  struct Case {
    std::string body;
    // A factory, because the result types differ from case to case and decodeResult fills the
    // record it is given; each case starts with a new one.
    std::function<std::unique_ptr<rec::Record>()> result;
    std::string rest;  // after the common start; empty when the answer passes
  };
  auto status = [] { return std::make_unique<api::ReportPluginStatusResult>(); };
  auto messages = [] { return std::make_unique<api::ListSessionCopyMessagesResult>(); };
  auto op = [] { return std::make_unique<api::GetSessionOpResult>(); };
  auto copy = [] { return std::make_unique<api::GetSessionCopyResult>(); };
  // Three whole messages come before the broken one, so the path must show index 3, counted from
  // zero, and not merely the first item.
  std::string four = message(1) + "," + message(2) + "," + message(3) + "," + without(message(4), "\"text\":");
  std::string session =
      R"({"id":"s","project_id":"p","title":"t","harness":"h","state":1,"device_id":"d","version":"v","created_at":"c","updated_at":"u"})";
  // The copy cases show how optional members are treated: without status the answer passes, but a
  // status that is present must hold its own required session. The empty and the cut-off body
  // never parse, while null, [] and "text" parse into something other than an object; both kinds
  // end in the same text.
  const Case cases[] = {
      {"{}", status, ""},
      {" { } ", status, ""},
      {"", status, "body is not a JSON object"},
      {"null", status, "body is not a JSON object"},
      {"[]", status, "body is not a JSON object"},
      {R"("text")", status, "body is not a JSON object"},
      {R"({"broken":)", status, "body is not a JSON object"},
      {R"({"items":[],"more":false})", messages, ""},
      {R"({"items":[]})", messages, "missing required field more"},
      {R"({"items":[],"more":null})", messages, "missing required field more"},
      {R"({"items":[)" + four + R"(],"more":true})", messages, "missing required field items[3].text"},
      {R"({"Items":[],"more":false})", messages, "missing required field items"},
      {R"({"items":[null],"more":false})", messages, "field items[0] is not a JSON object"},
      {R"({"op":null})", op, "missing required field op"},
      {R"({"session":)" + session + R"(,"device":"d","level":3})", copy, ""},
      {R"({"session":)" + session + R"(,"device":"d","level":3,"status":{"status":3,"needs_you":false}})", copy,
       "missing required field status.session"},
      {R"({"session":)" + without(session, "\"harness\":") + R"(,"device":"d","level":3})", copy,
       "missing required field session.harness"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body.substr(0, 120));
    auto r = tc.result();
    auto err = decodeResult(tc.body, *r);
    if (tc.rest.empty()) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    EXPECT_EQ(err.Text(), std::string(kStart) + tc.rest);
    // The malformed sentinel wraps the unavailable one, so a caller that tests only for the latter
    // still catches a bad answer. No contract Error may be found in the chain.
    EXPECT_TRUE(err.Is(ErrMalformedResponse()));
    EXPECT_TRUE(err.Is(ErrDeviceUnavailable()));
    EXPECT_EQ(err.Find<Error>(), nullptr);
  }
}

// The string "yes" is neither absent nor null, so the required-member check lets it through and
// the decoder refuses it for a bool. The decoder's wording is left open; only some text after the
// common start is demanded.
TEST(DecodeResult, ADecodingFailureKeepsTheDecodersTextOnly) {
  api::ListSessionCopyMessagesResult r;
  auto err = decodeResult(R"({"items":[],"more":"yes"})", r);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with(kStart)) << err.Text();
  EXPECT_GT(err.Text().size(), kStart.size());
  EXPECT_TRUE(err.Is(ErrMalformedResponse()));
}

TEST(DecodeResult, TheCheckMatchesNamesExactlyWhereDecodingDoesNot) {
  const std::string body = R"({"Items":[)" + message(1) + R"(],"more":true})";
  // Decoding fills items from "Items"; the check still misses "items".
  api::ListSessionCopyMessagesResult decoded;
  // Decode returns an error, so false means that it succeeded.
  ASSERT_FALSE(rec::Decode(body, decoded));
  EXPECT_EQ(decoded.GetItems().size(), 1u);
  api::ListSessionCopyMessagesResult r;
  EXPECT_EQ(decodeResult(body, r).Text(), std::string(kStart) + "missing required field items");
}

TEST(DecodeResult, APageOfEmptyRecordsIsRefusedBeforeAnyIsBuilt) {
  // Without the counting operator new the sum would stay 0 and the size test at the end would pass
  // without measuring anything.
  if (!COUNTS_ALLOCATIONS) GTEST_SKIP() << "allocations are the sanitizer's here";
  // 200,000 "{}" (about 600 KB) would be 200,000 messages of several hundred bytes each.
  std::string body = R"({"more":false,"items":[{})";
  // Starts at 1 because the literal above already holds the first record.
  for (int i = 1; i < 200000; ++i) body += ",{}";
  body += "]}";
  api::ListSessionCopyMessagesResult r;
  // The first call sizes the thread's parser for a body this long; the second is measured.
  (void)decodeResult(body, r);
  // Both live outside the counted scope, so the comparisons below run after counting has stopped
  // and their own strings are not added.
  std::size_t bytes = 0;
  base::Error err;
  {
    CountAllocations count(bytes);
    err = decodeResult(body, r);
  }
  EXPECT_EQ(err.Text(), std::string(kStart) + "missing required field items[0].id");
  // The bound is about 3 bytes a record. At 300 bytes each, building the 200,000 messages would
  // take some 60 MB, a hundred times the limit.
  EXPECT_LT(bytes, body.size()) << "bytes allocated while refusing the page";
}

TEST(CheckReceipt, TheFirstFailingTestWins) {
  // Takes the outcome as a plain integer so that a case can pass 3, which has no name in the enum.
  auto receipt = [](std::string id, std::int64_t outcome, std::string at) {
    api::Receipt r;
    r.command_id = std::move(id);
    r.outcome = static_cast<api::WriteOutcome>(outcome);
    r.recorded_at = std::move(at);
    return r;
  };
  struct Case {
    std::optional<api::Receipt> receipt;
    std::string command;
    std::string rest;
  };
  // The row with outcome 0 also has an empty recorded_at, yet only the outcome is reported, which
  // fixes the order of the two tests.
  const Case cases[] = {
      {receipt("c1", 1, "t"), "c1", ""},
      {receipt("c1", 2, "t"), "c1", ""},
      {receipt("c1", 3, "t"), "c1", ""},  // outside WriteOutcome, still an outcome
      {std::nullopt, "c1", "missing receipt"},
      {receipt("", 1, "t"), "c1", R"(receipt command_id "" does not match request "c1")"},
      {receipt("C1", 1, "t"), "c1", R"(receipt command_id "C1" does not match request "c1")"},
      {receipt("a\"b\n", 1, "t"), "a", R"(receipt command_id "a\"b\n" does not match request "a")"},
      {receipt("c1", 0, ""), "c1", "receipt outcome is UNSPECIFIED"},
      {receipt("c1", 1, ""), "c1", "receipt recorded_at is empty"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.rest);
    auto err = checkReceipt(tc.receipt ? &*tc.receipt : nullptr, tc.command);
    if (tc.rest.empty()) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    EXPECT_EQ(err.Text(), std::string(kStart) + tc.rest);
    EXPECT_TRUE(err.Is(ErrMalformedResponse()));
  }
}

TEST(Sentinels, TextsAndChain) {
  EXPECT_EQ(ErrDeviceUnavailable().Text(), "client: device unavailable");
  EXPECT_EQ(ErrCommandIDRequired().Text(), "client: write request requires command_id");
  EXPECT_EQ(ErrMalformedResponse().Text(), "client: device unavailable: malformed success response");
  EXPECT_TRUE(ErrMalformedResponse().Is(ErrDeviceUnavailable()));
  // A missing command id is the caller's mistake, found before sending, so it must not read as an
  // unavailable device.
  EXPECT_FALSE(ErrCommandIDRequired().Is(ErrDeviceUnavailable()));
}

}  // namespace
}  // namespace client
