/*
 * Writes and reads frames in the protobuf wire format, and joins payloads that were split over
 * several frames. The put helpers build up to EncodeFrame; DecodeFrame and decodeHeader each walk
 * their bytes with a Reader. SplitSets::Add then takes a frame's headers with its payload and
 * holds the parts by message id until all have come. One mutex guards the sets and their byte
 * total, which must change together for the limits to hold.
 */
#include "plugins/feishu/openplatform/frame.h"

#include <algorithm>
#include <charconv>

namespace openplatform {

namespace {

enum Wire { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// Seven bits a byte, lowest first, the high bit set while more follow: 300 becomes 0xac 0x02. Zero
// still takes one byte.
void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// The field number sits above three bits of wire type: field 5 as bytes gives 5 << 3 | 2 = 0x2a.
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

// A cursor over bytes it does not own. The views that bytes gives out point into the same input,
// so callers copy what they keep. After a false return they stop, as the position no longer means
// anything.
struct Reader {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  bool varint(std::uint64_t& v) {
    v = 0;
    // Shifts 0 to 63 allow ten bytes; a tenth that still has its high bit set fails.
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
    // The length is compared with what is left, not added to i, so a huge one cannot overflow the
    // sum.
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
    // Wire types 3, 4, 6 and 7 end here and fail the frame, since the reader has no rule for their
    // length.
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
  // Presence is tracked apart from content, so an empty value passes as long as its field was
  // sent.
  if (!key || !value) return base::Fail(bad("header without key or value"));
  return h;
}

}  // namespace

// The first match wins, and an absent header looks the same as an empty one.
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

// Zeros and empty texts are written too, because DecodeFrame wants fields 1 to 4 present; only an
// empty payload is left out.
std::string EncodeFrame(const Frame& f) {
  std::string out;
  putUint(out, 1, f.seqID);
  putUint(out, 2, f.logID);
  putInt32(out, 3, f.service);
  putInt32(out, 4, f.method);
  for (const auto& [k, v] : f.headers) {
    // Each header is built apart first, as its length must stand before its bytes.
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
    // A known field number with another wire type falls to skip below, and so does not count as
    // seen.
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
  // Bits 1 to 4 stand for fields 1 to 4, together 0x1e. Fields 1 and 3 alone give 0x0a and are
  // refused.
  if ((seen & 0x1e) != 0x1e) return base::Fail(bad("without a required field"));
  return f;
}

std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  std::int64_t v = 0;
  // from_chars would take a minus sign, so it is turned away here. A plus sign or a leading blank
  // it refuses itself, and trailing text leaves end short of the input.
  if (s.empty() || s.front() == '-') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

base::Result<std::optional<std::string>> SplitSets::Add(const Frame& f, std::string payload, base::Mono now) {
  std::int64_t sum = 1;
  if (std::string text = f.Header("sum"); !text.empty()) {
    auto n = ParseDecimal(text);
    if (!n) return base::Fail(base::Error::New("split frame refused, its sum is no number"));
    if (*n > limits_.parts) return base::Fail(base::Error::Format("split payload of {} parts refused", *n));
    sum = *n;
  }
  // Such a payload passes through without the lock, and its seq and message_id are not looked at.
  if (sum <= 1) return std::optional<std::string>(std::move(payload));
  auto seq = ParseDecimal(f.Header("seq"));
  if (!seq || *seq >= sum) return base::Fail(base::Error::New("split frame refused, its seq is out of range"));

  std::string id = f.Header("message_id");
  std::lock_guard l(m_);
  auto it = sets_.find(id);
  if (it != sets_.end() && it->second.sum != sum) {
    erase(it, false);
    return base::Fail(base::Error::New("split payload refused, its parts disagree on the sum"));
  }
  // The cost of this part: its bytes, less those of a part it replaces; a new set also costs its id.
  std::string* same = nullptr;
  if (it != sets_.end())
    for (auto& [n, part] : it->second.parts)
      if (n == *seq) same = &part;
  std::size_t before = it == sets_.end() ? 0 : it->second.bytes;
  // For a set of 300 bytes, a part of 50 that replaces one of 20 gives 300 - 20 + 50 = 330. The
  // same part opening a set with a one-letter id gives 51.
  std::size_t after = (it == sets_.end() ? id.size() : before - (same ? same->size() : 0)) + payload.size();
  if (after > limits_.setBytes) {
    if (it != sets_.end()) erase(it, false);
    return base::Fail(base::Error::Format("split payload over {} bytes refused", limits_.setBytes));
  }
  // Room is made by dropping the oldest other incomplete payloads.
  while ((it == sets_.end() && sets_.size() >= limits_.sets) || bytes_ - before + after > limits_.bytes) {
    auto oldest = sets_.end();
    for (auto o = sets_.begin(); o != sets_.end(); ++o)
      if (o != it && (oldest == sets_.end() || o->second.since < oldest->second.since)) oldest = o;
    if (oldest == sets_.end()) {
      if (it != sets_.end()) erase(it, false);
      return base::Fail(base::Error::New("split payload refused, no room for it"));
    }
    erase(oldest, true);
  }
  // The set is made only once there is room, so a refused first part leaves nothing behind.
  if (it == sets_.end()) it = sets_.emplace(std::move(id), Set{sum, {}, 0, now}).first;
  Set& set = it->second;
  // This pointer is still good: the loop above erased other map nodes only, which moves nothing in
  // this set.
  if (same)
    *same = std::move(payload);
  else
    set.parts.emplace_back(*seq, std::move(payload));
  // When a shorter part replaces a longer one the difference wraps, and the unsigned addition
  // wraps back to the right total.
  bytes_ += after - before;
  set.bytes = after;
  // The seqs held are distinct and below sum, so as many parts as sum means that none is missing.
  if (static_cast<std::int64_t>(set.parts.size()) < sum) return std::optional<std::string>();

  std::sort(set.parts.begin(), set.parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string whole;
  whole.reserve(set.bytes);
  for (const auto& part : set.parts) whole += part.second;
  erase(it, false);
  return std::optional<std::string>(std::move(whole));
}

// The caller holds m_. Only sets that expired or made room pass dropped as true; finished and
// refused ones are not counted.
void SplitSets::erase(std::map<std::string, Set>::iterator it, bool dropped) {
  bytes_ -= it->second.bytes;
  dropped_ += dropped;
  sets_.erase(it);
}

void SplitSets::Expire(base::Mono now) {
  std::lock_guard l(m_);
  for (auto it = sets_.begin(); it != sets_.end();) {
    // Taken before the erase, which invalidates it.
    auto next = std::next(it);
    if (now - it->second.since >= limits_.kept) erase(it, true);
    it = next;
  }
}

std::optional<base::Mono> SplitSets::Next() const {
  std::lock_guard l(m_);
  std::optional<base::Mono> next;
  // The map is ordered by id, not by age, so the earliest end needs a full scan. The wait runs
  // from a set's first part; later parts do not extend it.
  for (const auto& [id, set] : sets_)
    if (!next || set.since + limits_.kept < *next) next = set.since + limits_.kept;
  return next;
}

std::size_t SplitSets::Dropped() {
  std::lock_guard l(m_);
  return std::exchange(dropped_, 0);
}

std::size_t SplitSets::Sets() const {
  std::lock_guard l(m_);
  return sets_.size();
}

std::size_t SplitSets::Bytes() const {
  std::lock_guard l(m_);
  return bytes_;
}

}  // namespace openplatform
