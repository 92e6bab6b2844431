/*
 * Turns HTTP responses into answers whose refusals callers can tell from failures, and sends
 * requests under a cached tenant token. A call takes a token from the cache, which fetches through
 * TenantToken when it needs one, adds it to a copy of the request and reads the response with
 * ReadRefusal. A refusal by Feishu travels back as a value with its status, headers and code; an
 * error means that no usable answer came. A token refused by a call is dropped and replaced once.
 */
#include "plugins/feishu/openplatform/client.h"

#include <algorithm>
#include <iterator>

#include "plugins/feishu/openplatform/codes.h"

namespace openplatform {

namespace {

bool invalidToken(std::int64_t code) { return std::ranges::find(kTokenCodes, code) != std::end(kTokenCodes); }

}  // namespace

base::Result<base::JsonDoc> ReadAnswer(const net::Response& res, Answer& out) {
  // Status and headers are filled in before the body is parsed, so they hold even when this fails;
  // ReadRefusal builds its answer from them.
  out.status = res.status;
  out.headers = res.headers;
  auto doc = base::JsonDoc::Parse(res.body);
  // A proxy's page or an empty body says nothing of what Feishu did.
  if (!doc || !doc->root().is_object())
    return base::Fail(base::Error::Format("answer is not JSON, HTTP {}", res.status));
  out.code = base::MemberInt(doc->root(), "code");
  out.msg = base::MemberString(doc->root(), "msg");
  return doc;
}

base::Result<std::optional<base::JsonDoc>> ReadRefusal(const net::Response& res, Answer& out) {
  auto doc = ReadAnswer(res, out);
  if (doc) return std::optional<base::JsonDoc>(std::move(*doc));
  // A 200 with an HTML page fails here, while a 502 with the same page goes on to an answer with
  // code 0, json false and an empty optional.
  if (res.status >= 200 && res.status <= 299) return base::Fail(doc.error());
  out.json = false;
  out.code = 0;
  out.msg.clear();
  return std::optional<base::JsonDoc>();
}

// The token callback keeps this, so the client must stay at one address; New puts it on the heap
// behind a shared_ptr. The reporter reads cfg_, not the moved-from parameter, and so needs cfg_
// declared before it.
Client::Client(Config cfg, net::HttpClient http)
    : cfg_(std::move(cfg)),
      http_(std::move(http)),
      report_(cfg_.logger, cfg_.level),
      tokens_([this](const base::Context& ctx) { return TenantToken(ctx); }) {}

base::Result<std::shared_ptr<Client>> Client::New(Config cfg) {
  if (cfg.baseURL.empty()) cfg.baseURL = std::string(kDefaultBase);
  auto http = net::HttpClient::New(cfg.baseURL, net::HttpOptions{cfg.timeout, 8 << 20, cfg.env});
  if (!http) return base::Fail(http.error());
  return std::shared_ptr<Client>(new Client(std::move(cfg), std::move(*http)));
}

base::Result<TokenAnswer> Client::TenantToken(const base::Context& ctx) const {
  base::JsonWriter w;
  w.BeginObject().Key("app_id").String(cfg_.appID).Key("app_secret").String(cfg_.appSecret).EndObject();
  net::Request req{"POST", "/open-apis/auth/v3/tenant_access_token/internal",
              {{"Content-Type", "application/json; charset=utf-8"}}, w.take()};
  auto res = http_.Do(ctx, req);
  if (!res) return base::Fail(base::Error::Wrap("tenant token", res.error()));
  Answer a;
  auto doc = ReadRefusal(*res, a);
  if (!doc) return base::Fail(base::Error::Wrap("tenant token", doc.error()));
  TokenAnswer t;
  t.status = a.status;
  t.headers = std::move(a.headers);
  t.json = a.json;
  t.code = a.code;
  t.msg = a.msg;
  // Anything else, such as HTTP 403 with code 0, leaves the token empty, and call takes an empty
  // token as a refusal.
  if (*doc && a.status == 200 && a.code == 0) {
    t.token = base::MemberString((*doc)->root(), "tenant_access_token");
    t.expire = base::MemberInt((*doc)->root(), "expire");
    // Success without a token is no refusal to act on, only an answer that came to nothing: the
    // next ask may bring one.
    if (t.token.empty()) return base::Fail(base::Error::New("tenant token: the answer holds no token"));
  }
  return t;
}

base::Result<Client::Raw> Client::call(const base::Context& ctx, std::string_view what, net::Request req) {
  for (int attempt = 0;; ++attempt) {
    auto tok = tokens_.Get(ctx);
    if (!tok) return base::Fail(base::Error::Wrap(what, tok.error()));
    Raw raw;
    if (tok->token.empty()) {  // the token was refused: that refusal, and its advice, is the call's answer
      // Status and code as Feishu gave them: a status other than 200 already reads as no success.
      raw.answer.status = tok->status;
      raw.answer.headers = tok->headers;
      raw.answer.json = tok->json;
      raw.answer.code = tok->code;
      raw.answer.msg = tok->msg;
      return raw;
    }
    // Each attempt works on its own copy; adding to req itself would give the second attempt two
    // Authorization headers.
    net::Request r = req;
    r.headers.emplace_back("Authorization", "Bearer " + tok->token);
    auto res = http_.Do(ctx, r);
    if (!res) return base::Fail(base::Error::Wrap(what, res.error()));
    auto doc = ReadRefusal(*res, raw.answer);
    if (!doc) return base::Fail(base::Error::Wrap(what, doc.error()));
    // Only the first attempt may loop. The same code on the second falls through and is returned
    // as the answer, so one call sends its request at most twice.
    if (invalidToken(raw.answer.code) && attempt == 0) {
      tokens_.Drop(tok->token);
      report_.Warn(ctx, {"the tenant token was refused in a ", what, ", asking for a new one"});
      continue;
    }
    raw.doc = std::move(*doc);
    return raw;
  }
}

}  // namespace openplatform
