#pragma once
// The API client of a self-built Feishu app: the tenant token and the message and file calls. Each
// call gives Feishu's answer (status, headers, code) or, when no answer came, an error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "app/pkg/net/http.h"
#include "base/json.h"
#include "plugins/feishu/openplatform/log.h"
#include "plugins/feishu/openplatform/token.h"

namespace openplatform {

// The network types of the calls, under the names this library's users know.
using net::Headers;
using net::HeaderValue;
using base::Base64;

inline constexpr std::string_view kDefaultBase = "https://open.feishu.cn";

struct Config {
  std::string appID;
  std::string appSecret;
  std::string baseURL = std::string(kDefaultBase);
  base::Duration timeout = std::chrono::seconds(10);
  std::shared_ptr<Logger> logger;
  LogLevel level = LogLevel::Warn;
  net::Env env = net::OsEnv;  // where proxy settings come from
};

// Answer is what every call reads of Feishu's answer.
struct Answer {
  int status = 0;
  Headers headers;
  bool json = true;  // false: the body was no JSON (a gateway's or a proxy's page); code is then 0
  std::int64_t code = 0;
  std::string msg;
};

struct MessageAnswer : Answer {
  std::string messageID;
};

struct FileAnswer : Answer {
  std::string fileKey;
};

struct NewMessage {
  std::string receiveIDType = "open_id";
  std::string receiveID;
  std::string msgType;
  std::string content;  // a JSON text
  std::string uuid;     // left out when empty
};

struct NewFile {
  std::string fileType;  // "opus"
  std::string fileName;
  std::optional<std::int64_t> durationMs;
  std::string bytes;
};

class Client {
 public:
  static base::Result<std::shared_ptr<Client>> New(Config cfg);

  // TenantToken asks for a fresh token, past the cache; a success that holds none is an error, as
  // no answer is.
  base::Result<TokenAnswer> TenantToken(const base::Context& ctx) const;
  base::Result<MessageAnswer> CreateMessage(const base::Context& ctx, const NewMessage& m);
  base::Result<Answer> UpdateMessage(const base::Context& ctx, std::string_view messageID, std::string_view content);
  base::Result<FileAnswer> UploadFile(const base::Context& ctx, const NewFile& f);

  const Config& config() const { return cfg_; }
  const Reporter& reporter() const { return report_; }

 private:
  struct Raw {
    Answer answer;
    std::optional<base::JsonDoc> doc;  // absent when the token was refused or the body was no JSON
  };
  Client(Config cfg, net::HttpClient http);
  // call sends an authorised request; on an invalid-token code it drops the token and tries once more.
  base::Result<Raw> call(const base::Context& ctx, std::string_view what, net::Request req);

  Config cfg_;
  net::HttpClient http_;
  Reporter report_;
  TokenCache tokens_;
};

// ReadAnswer reads status, headers, code and msg from a response whose body must be a JSON object.
base::Result<base::JsonDoc> ReadAnswer(const net::Response& res, Answer& out);
// ReadRefusal reads as ReadAnswer does, but takes a body that is no JSON outside 2xx as an answer by
// its status alone (json false, no document): such a status says what became of the request. A 2xx
// without JSON says nothing of what Feishu did and stays a failure.
base::Result<std::optional<base::JsonDoc>> ReadRefusal(const net::Response& res, Answer& out);

}  // namespace openplatform
