#include "plugins/feishu/openplatform/frame.h"

namespace openplatform {

namespace {

enum Wire { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void putTag(std::string& out, int field, Wire w) { putVarint(out, (static_cast<std::uint64_t>(field) << 3) | w); }

void putBytes(std::string& out, int field, std::string_view s) {
  putTag(out, field, kBytes);
  putVarint(out, s.size());
  out += s;
}

void putUint(std::string& out, int field, std::uint64_t v) {
  putTag(out, field, kVarint);
  putVarint(out, v);
}

// int32 goes out sign-extended to 64 bits, as protobuf writes it.
void putInt32(std::string& out, int field, std::int32_t v) {
  putUint(out, field, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}

struct Reader {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (i >= s.size()) return false;
      auto b = static_cast<unsigned char>(s[i++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool bytes(std::string_view& out) {
    std::uint64_t n;
    if (!varint(n) || n > s.size() - i) return false;
    out = s.substr(i, n);
    i += n;
    return true;
  }
  bool skip(Wire w) {
    std::uint64_t v;
    std::string_view b;
    switch (w) {
      case kVarint: return varint(v);
      case kBytes: return bytes(b);
      case kFixed64: return (i += 8) <= s.size();
      case kFixed32: return (i += 4) <= s.size();
    }
    return false;
  }
};

base::Error bad(std::string_view why) { return base::Error::Format("frame {}", why); }

base::Result<std::pair<std::string, std::string>> decodeHeader(std::string_view bytes) {
  Reader r{bytes};
  std::pair<std::string, std::string> h;
  bool key = false, value = false;
  while (!r.done()) {
    std::uint64_t tag;
    if (!r.varint(tag)) return base::Fail(bad("header truncated"));
    auto w = static_cast<Wire>(tag & 7);
    auto field = tag >> 3;
    std::string_view s;
    if ((field == 1 || field == 2) && w == kBytes) {
      if (!r.bytes(s)) return base::Fail(bad("header truncated"));
      (field == 1 ? h.first : h.second) = std::string(s);
      (field == 1 ? key : value) = true;
    } else if (!r.skip(w)) {
      return base::Fail(bad("header truncated"));
    }
  }
  if (!key || !value) return base::Fail(bad("header without key or value"));
  return h;
}

}  // namespace

std::string Frame::Header(std::string_view key) const {
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return "";
}

void Frame::SetHeader(std::string_view key, std::string value) {
  for (auto& [k, v] : headers)
    if (k == key) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::string(key), std::move(value));
}

std::string EncodeFrame(const Frame& f) {
  std::string out;
  putUint(out, 1, f.seqID);
  putUint(out, 2, f.logID);
  putInt32(out, 3, f.service);
  putInt32(out, 4, f.method);
  for (const auto& [k, v] : f.headers) {
    std::string h;
    putBytes(h, 1, k);
    putBytes(h, 2, v);
    putBytes(out, 5, h);
  }
  putBytes(out, 6, f.payloadEncoding);
  putBytes(out, 7, f.payloadType);
  if (!f.payload.empty()) putBytes(out, 8, f.payload);
  putBytes(out, 9, f.logIDNew);
  return out;
}

base::Result<Frame> DecodeFrame(std::string_view bytes) {
  Reader r{bytes};
  Frame f;
  unsigned seen = 0;
  while (!r.done()) {
    std::uint64_t tag, v;
    std::string_view s;
    if (!r.varint(tag)) return base::Fail(bad("truncated"));
    auto w = static_cast<Wire>(tag & 7);
    auto field = tag >> 3;
    if (field >= 1 && field <= 4 && w == kVarint) {
      if (!r.varint(v)) return base::Fail(bad("truncated"));
      seen |= 1u << field;
      switch (field) {
        case 1: f.seqID = v; break;
        case 2: f.logID = v; break;
        case 3: f.service = static_cast<std::int32_t>(v); break;
        case 4: f.method = static_cast<std::int32_t>(v); break;
      }
    } else if (field >= 5 && field <= 9 && w == kBytes) {
      if (!r.bytes(s)) return base::Fail(bad("truncated"));
      switch (field) {
        case 5: {
          auto h = decodeHeader(s);
          if (!h) return base::Fail(h.error());
          f.headers.push_back(std::move(*h));
          break;
        }
        case 6: f.payloadEncoding = std::string(s); break;
        case 7: f.payloadType = std::string(s); break;
        case 8: f.payload = std::string(s); break;
        case 9: f.logIDNew = std::string(s); break;
      }
    } else if (!r.skip(w)) {
      return base::Fail(bad("truncated"));
    }
  }
  if ((seen & 0x1e) != 0x1e) return base::Fail(bad("without a required field"));
  return f;
}

}  // namespace openplatform
