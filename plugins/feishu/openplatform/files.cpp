/*
 * Uploads one file to the platform as a multipart form and returns the file key from the answer.
 * UploadFile builds the whole body in memory, text fields first and the file's bytes last, sends
 * it through call, and copies the common part of the answer before it looks for the key.
 */
#include <openssl/rand.h>

#include "plugins/feishu/openplatform/client.h"

namespace openplatform {

namespace {

std::string boundary() {
  unsigned char b[12];
  if (RAND_bytes(b, sizeof b) != 1)
    for (auto& c : b) c = 'x';
  static const char hex[] = "0123456789abcdef";
  std::string out = "velk";
  // Two hex digits a byte: 12 bytes give 24 characters after the four-letter prefix.
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// A form field's name or file name, with quotes and line breaks kept out of the header.
std::string formQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) out += (c == '"' || c == '\r' || c == '\n') ? '_' : c;
  return out + "\"";
}

}  // namespace

base::Result<FileAnswer> Client::UploadFile(const base::Context& ctx, const NewFile& f) {
  std::string b = boundary();
  std::string body;
  auto field = [&](std::string_view name, std::string_view value) {
    body += "--" + b + "\r\nContent-Disposition: form-data; name=" + formQuoted(name) + "\r\n\r\n";
    body += value;
    body += "\r\n";
  };
  field("file_type", f.fileType);
  field("file_name", f.fileName);
  if (f.durationMs) field("duration", std::to_string(*f.durationMs));
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=" + formQuoted(f.fileName) +
          "\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += f.bytes;
  // The line break before the closing boundary belongs to the delimiter, not to the file.
  body += "\r\n--" + b + "--\r\n";
  net::Request req{"POST", "/open-apis/im/v1/files", {{"Content-Type", "multipart/form-data; boundary=" + b}},
              std::move(body)};
  auto raw = call(ctx, "file upload", std::move(req));
  if (!raw) return base::Fail(raw.error());
  FileAnswer a;
  static_cast<Answer&>(a) = raw->answer;
  // An answer without a document or a data member is no failure here: the key is then left unset.
  if (raw->doc) {
    auto data = base::Member(raw->doc->root(), "data");
    if (data) a.fileKey = base::MemberString(*data, "file_key");
  }
  return a;
}

}  // namespace openplatform
