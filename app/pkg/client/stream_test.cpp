/*
 * Runs the client's event stream reader against a fake host on a Unix socket and checks which
 * callbacks it makes and which error it returns. Some tests give the host a complete raw answer,
 * so the stream ends with the body and Stream can run on the test's own thread. Others keep a live
 * stream open: a second thread blocks in Stream while the test waits for the host to count the
 * stream, then pushes, cuts or cancels. What that thread writes has no lock, so it is read after a
 * join or a signal. The last tests need no shared recorder and build their own clients.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/pkg/client/client.h"
#include "base/signal.h"
#include "testing/fakehost/fakehost.h"

using namespace std::chrono_literals;
using fakehost::Reply;

namespace client {
namespace {

// One callback as a value: the defaulted comparison lets whole sequences be checked with
// EXPECT_EQ, order and count included.
struct got {
  std::string event, data;
  bool operator==(const got&) const = default;
};

std::ostream& operator<<(std::ostream& os, const got& g) { return os << "{" << g.event << ", " << g.data << "}"; }

class StreamTest : public ::testing::Test {
 protected:
  // Must stay declared before the client, whose initializer asks it for the socket path; members
  // are built in declaration order.
  fakehost::FakeHost host;
  Client c = Client::NewSocket(host.SocketPath(), "tok-1");
  std::vector<got> seen;
  // Appends without a lock, on whichever thread runs Stream; the empty error it returns tells
  // Stream to go on.
  StreamFunc record = [this](const std::string& event, std::string data) {
    seen.push_back({event, std::move(data)});
    return base::Error();
  };

  // Blocks until the stream ends, so a test that pushes events while it runs has to call it from
  // another thread.
  base::Error stream(const base::Context& ctx = base::Context::Background()) {
    return c.Stream(ctx, "/host/v1/events", {}, record);
  }
};

TEST_F(StreamTest, OpenedRunsOnceTheAnswerIsAStreamBeforeItsFirstLine) {
  host.On("host", "StreamEvents", Reply::Raw(200, "text/event-stream", "data: a\ndata: b\n"));
  // Both callbacks write to this one list, so their relative order shows: "opened" has to stand
  // before "a".
  std::vector<std::string> order;
  auto err = c.Stream(
      base::Context::Background(), "/host/v1/events", {},
      [&](const std::string&, std::string data) {
        order.push_back(data);
        return base::Error();
      },
      [&] { order.push_back("opened"); });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(order, (std::vector<std::string>{"opened", "a", "b"}));

  host.On("host", "StreamEvents", Reply::Raw(404, "text/html", "<html>"));
  bool opened = false;
  EXPECT_TRUE(c.Stream(base::Context::Background(), "/host/v1/events", {}, record, [&] { opened = true; }));
  EXPECT_FALSE(opened) << "an answer that is no stream opens nothing";
}

TEST_F(StreamTest, ReadsLineByLineAsTheLinesCome) {
  // Every data line is its own call under the current name; nothing waits for the blank line that
  // ends an event, and only "event: " and "data: " with their blank count.
  const std::string body =
      "data: before any event\n"
      ": a comment\n"
      "event: event\n"
      "data: {}\n"
      "data: second under one name\n"
      "id: 7\n"
      "retry: 100\n"
      "data:no blank\n"
      "event:ping\n"
      "data: \n"
      "\n"
      "data: name reset by the blank line\n"
      "event: heartbeat\r\n"
      "data: {\"crlf\":true}\r\n"
      "\r\n"
      "event: event\n"
      "data: last line without its line feed";
  host.On("host", "StreamEvents", Reply::Raw(200, "text/event-stream", body));
  auto err = stream();
  ASSERT_FALSE(err) << err.Text();
  // Seventeen lines give seven calls. "event:ping" and "data:no blank" lack the blank after the
  // colon and are skipped, so the empty "data: " after them still comes under "event". The blank
  // line then resets the name to "". With CRLF endings the carriage return belongs to neither the
  // name nor the data.
  const std::vector<got> want = {
      {"", "before any event"},
      {"event", "{}"},
      {"event", "second under one name"},
      {"event", ""},
      {"", "name reset by the blank line"},
      {"heartbeat", "{\"crlf\":true}"},
      {"event", "last line without its line feed"},
  };
  EXPECT_EQ(seen, want);
  // The latest request the host saw: the token given to NewSocket comes out as the bearer token,
  // and a GET without a body names no content type.
  auto r = host.Requests().back();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.Header("Accept"), "text/event-stream");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
}

TEST_F(StreamTest, CallsBackBeforeTheEventEndsAndReturnsWhenTheHostEndsTheStream) {
  // Sent from inside the callback. The test waits for it before pushing anything more, which
  // proves that the data line was delivered while its event was still open.
  base::Signal got1;
  std::vector<got> live;
  base::Error err;
  std::thread t([&] {
    err = c.Stream(base::Context::Background(), "/host/v1/events", {}, [&](const std::string& event, std::string data) {
      live.push_back({event, data});
      got1.Send();
      return base::Error();
    });
  });
  ASSERT_TRUE(host.WaitStreams(1));
  host.PushRaw("event: event\ndata: {\"plugins\":1}\n");  // no blank line yet
  ASSERT_TRUE(got1.Wait(base::Context::Background()));
  host.Heartbeat();
  host.Push(R"({"status":2})");
  host.EndStreams();
  // The stream's thread writes both err and live, so neither may be checked before the join.
  t.join();
  EXPECT_FALSE(err) << err.Text();
  // The heartbeat replaces the name left by the unfinished first event, and the last push sets
  // "event" again.
  const std::vector<got> want = {{"event", R"({"plugins":1})"}, {"heartbeat", "{}"}, {"event", R"({"status":2})"}};
  EXPECT_EQ(live, want);
}

TEST_F(StreamTest, ACutStreamIsATransportErrorAndTheCallersEndIsNone) {
  base::Error cut;
  std::thread t([&] { cut = stream(); });
  ASSERT_TRUE(host.WaitStreams(1));
  host.Push("{}");
  host.DropStreams();
  t.join();
  EXPECT_TRUE(cut.Is(ErrDeviceUnavailable())) << cut.Text();
  EXPECT_TRUE(cut.Text().starts_with("client: device unavailable: read event stream: ")) << cut.Text();

  // The two ways a caller can end a stream, cancelling and a deadline, must both give an empty
  // error, unlike the cut connection above.
  for (bool deadline : {false, true}) {
    // With a fake clock the one-second deadline passes through Advance, without a real wait.
    base::FakeClock clock;
    auto [ctx, cancel] = deadline ? base::WithTimeout(base::Context::Background(clock), 1s)
                                  : base::WithCancel(base::Context::Background(clock));
    // Starts as a real error, so the check after the join passes only if Stream returned and put
    // an empty one in its place.
    base::Error ended = base::Error::New("not returned");
    std::thread w([&, ctx = ctx] { ended = stream(ctx); });
    ASSERT_TRUE(host.WaitStreams(1));
    if (deadline)
      clock.Advance(1s);
    else
      cancel();
    w.join();
    EXPECT_FALSE(ended) << ended.Text();
  }
}

// Two data lines are on offer, but the error from the first call stops the reading: the count
// stays at 1 and the same error comes back to the caller.
TEST_F(StreamTest, TheCallbacksErrorEndsTheStreamUnchanged) {
  host.On("host", "StreamEvents", Reply::Raw(200, "text/event-stream", "data: 1\ndata: 2\n"));
  auto stop = base::Error::New("enough");
  int calls = 0;
  auto err = c.Stream(base::Context::Background(), "/host/v1/events", {}, [&](const std::string&, std::string) {
    ++calls;
    return stop;
  });
  EXPECT_TRUE(err.Is(stop));
  EXPECT_EQ(calls, 1);
}

TEST_F(StreamTest, TheContentTypeAloneDecidesWhetherItIsAStream) {
  // An empty text marks an answer that must be read as a stream; a status of 0 means that no
  // contract error is expected in the returned one.
  struct Case {
    Reply reply;
    std::string text;  // of the error; empty when the answer is read as a stream
    int status = 0;    // of the contract error
  };
  // Status and content type are crossed on purpose: a 401 with the stream type is read as a
  // stream, while a 200 with JSON is a contract error that keeps status 200. An answer that is
  // neither a stream nor a JSON error counts as the device being unavailable, even with status 200
  // and a body that looks like events.
  const Case cases[] = {
      {Reply::Raw(401, "text/event-stream", "data: x\n"), ""},
      {Reply::Raw(200, "text/event-stream; charset=utf-8", "data: x\n"), ""},
      {Reply::Json(R"({"error":{"code":6,"message":"m"}})"), "UNAUTHENTICATED: m", 200},
      {Reply::Json(R"({"error":{"code":7,"message":"no"}})", 403), "PERMISSION_DENIED: no", 403},
      {Reply::Raw(404, "text/html", "<html>not here</html>"),
       "client: device unavailable: status 404 is not an event stream"},
      {Reply::Raw(200, "", "data: x\n"), "client: device unavailable: status 200 is not an event stream"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply.contentType + " " + tc.reply.body);
    // The cases share one fixture, so lines recorded by the case before would spoil the
    // comparison.
    seen.clear();
    host.On("host", "StreamEvents", tc.reply);
    auto err = stream();
    if (tc.text.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(seen, (std::vector<got>{{"", "x"}}));
      continue;
    }
    EXPECT_EQ(err.Text(), tc.text);
    // Find gives null when the chain holds no contract error; that maps to 0, the default status
    // of a case.
    const Error* e = err.Find<Error>();
    EXPECT_EQ(e ? e->Status : 0, tc.status);
  }
}

TEST_F(StreamTest, ALineLongerThanTheBufferFailsTheStream) {
  // A line that fits with its line feed is read; one byte more does not fit.
  std::string fits = "data: " + std::string(kMaxAnswer - 7, 'x') + "\n";
  host.On("host", "StreamEvents", Reply::Raw(200, "text/event-stream", fits + "data: after\n"));
  auto err = stream();
  ASSERT_FALSE(err) << err.Text();
  // The short line after the full one must arrive too: a line that fills the buffer leaves room
  // for the next once it is read.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].data.size(), kMaxAnswer - 7);

  // One more byte of data, kMaxAnswer - 6, makes the line kMaxAnswer + 1 bytes long with its line
  // feed.
  std::string tooLong = "data: " + std::string(kMaxAnswer - 6, 'x') + "\n";
  host.On("host", "StreamEvents", Reply::Raw(200, "text/event-stream", tooLong));
  err = stream();
  EXPECT_EQ(err.Text(), "client: device unavailable: read event stream: line too long");
  EXPECT_TRUE(err.Is(ErrDeviceUnavailable()));
}

TEST(StreamTransport, AnUnreachableHostIsATransportErrorUnlessTheCallerEnded) {
  auto c = Client::NewSocket("/tmp/no-such-dir-for-velk/host.sock", "t");
  auto noop = [](const std::string&, std::string) { return base::Error(); };
  auto err = c.Stream(base::Context::Background(), "/host/v1/events", {}, noop);
  EXPECT_TRUE(err.Text().starts_with("client: device unavailable: dial unix ")) << err.Text();

  // The same unreachable path with a context that ended before the call: the caller's end outranks
  // the dial error, and the result is empty.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(c.Stream(ctx, "/host/v1/events", {}, noop));
}

TEST(StreamTransport, DoesNotRunHold) {
  fakehost::FakeHost host;
  host.On("host", "StreamEvents", Reply::Raw(200, "text/event-stream", ""));
  bool held = false;
  // The hold function would both set the flag and fail the call, so an empty error and an unset
  // flag together show that Stream went past it.
  auto c = Client::NewSocket(host.SocketPath(), "t").WithHold([&](auto&&...) {
    held = true;
    return base::Error::New("held");
  });
  EXPECT_FALSE(c.Stream(base::Context::Background(), "/host/v1/events", {{"holder", {"a b"}}},
                        [](const std::string&, std::string) { return base::Error(); }));
  EXPECT_FALSE(held);
  // The query value "a b" travels form-encoded, its blank as a plus sign.
  EXPECT_EQ(host.Requests().back().target, "/host/v1/events?holder=a+b");
}

}  // namespace
}  // namespace client
