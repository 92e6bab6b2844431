// Feishu's events as the bridge's dispatcher takes them: received messages (rich text flattened),
// read receipts and card button presses. A press's answer is JSON that carries the handler's toast
// unchanged; only a card action has an answer, and only it is answered after its handler.
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "fuzz/fuzz.h"
#include "plugins/feishu/feishu.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload = fuzz::Bytes(data, size);
  std::string toast;
  auto d = feishu::dispatch(
      [](const base::Context&, const feishu::Msg& m) {
        FUZZ_CHECK(m.Kind == "text" || m.Kind == "post" || m.Text.empty());
        return true;
      },
      [&toast](const base::Context&, const feishu::Click& c) {
        toast = c.OpenID + c.Key + c.Choice + c.Epoch;
        return toast;
      },
      base::Logger::Discard());
  d->OnMessageRead([](const base::Context&, const openplatform::MessageReadEvent&) { return base::Error(); });

  auto answer = d->Do(base::Context::Background(), payload);
  if (!answer || answer->empty()) return 0;
  FUZZ_CHECK(!d->AnswerFirst(payload));
  auto doc = base::JsonDoc::Parse(*answer);
  FUZZ_CHECK(doc.has_value() && doc->root().is_object());
  auto t = base::Member(doc->root(), "toast");
  FUZZ_CHECK(toast.empty() == !t.has_value());
  if (t) FUZZ_CHECK(base::MemberString(*t, "content") == toast);
  return 0;
}
