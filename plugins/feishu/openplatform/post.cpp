// Feishu's rich-text ("post") message content, read as a JSON decoder into a record reads it.
#include "plugins/feishu/openplatform/post.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"

namespace openplatform {

using simdjson::dom::element;

namespace {

// memberFold finds a member as a JSON decoder into a record does: the exact name first, else the
// name in other capitals.
std::optional<element> memberFold(element obj, std::string_view key) {
  if (auto m = base::Member(obj, key)) return m;
  simdjson::dom::object o = obj.get_object().value_unsafe();
  for (auto field : o)
    if (base::EqualFoldName(field.key, key)) return field.value;
  return std::nullopt;
}

// A text member, empty when absent or not a text.
std::string text(element obj, std::string_view key) { return obj.is_object() ? base::MemberString(obj, key) : ""; }

struct Body {
  std::string Title;
  std::optional<element> Content;  // a list of paragraphs; absent or null: none
};

// readBody reads a rich-text body; nothing when a member has a type that does not fit.
std::optional<Body> readBody(element e) {
  Body b;
  if (e.is_null()) return b;
  if (!e.is_object()) return std::nullopt;
  if (auto t = memberFold(e, "title"); t && !t->is_null()) {
    if (!t->is_string()) return std::nullopt;
    b.Title = std::string(t->get_string().value_unsafe());
  }
  if (auto c = memberFold(e, "content"); c && !c->is_null()) {
    if (!c->is_array()) return std::nullopt;
    simdjson::dom::array paras = c->get_array().value_unsafe();
    for (element p : paras) {
      if (p.is_null()) continue;
      if (!p.is_array()) return std::nullopt;
      simdjson::dom::array els = p.get_array().value_unsafe();
      for (element el : els)
        if (!el.is_object() && !el.is_null()) return std::nullopt;
    }
    b.Content = *c;
  }
  return b;
}

std::string piece(element el, const std::map<std::string, std::string>& mentions) {
  std::string tag = text(el, "tag");
  if (tag == "text" || tag == "md" || tag == "code_block") return text(el, "text");
  if (tag == "a") {
    std::string t = text(el, "text");
    return t.empty() ? text(el, "href") : t;
  }
  if (tag == "at") {
    std::string name = text(el, "user_name");
    std::string id = text(el, "user_id");
    if (name.empty())
      if (auto it = mentions.find(id); it != mentions.end()) name = it->second;
    if (name.empty() && id == "all") name = "所有人";
    return name.empty() ? "" : "@" + name;
  }
  if (tag == "img") return "[图片]";
  if (tag == "media") return "[视频]";
  return "";
}

}  // namespace

std::string postText(std::string_view content, const std::map<std::string, std::string>& mentions) {
  auto doc = base::JsonDoc::Parse(content);
  if (!doc) return "";
  auto b = readBody(doc->root());
  if (!b) return "";
  if (b->Title.empty() && !b->Content) {
    // The per-language form: {"zh_cn": {...}, "en_us": {...}}.
    if (!doc->root().is_object()) return "";
    std::vector<std::pair<std::string, Body>> langs;
    simdjson::dom::object o = doc->root().get_object().value_unsafe();
    for (auto field : o) {
      auto lb = readBody(field.value);
      if (!lb) return "";
      langs.emplace_back(std::string(field.key), *lb);
    }
    std::optional<Body> pick;
    for (const char* lang : {"zh_cn", "en_us", "ja_jp"}) {
      for (const auto& [k, v] : langs)
        if (k == lang) pick = v;
      if (pick) break;
    }
    if ((!pick || (pick->Title.empty() && !pick->Content)) && !langs.empty()) pick = langs.front().second;
    if (!pick) return "";
    b = pick;
  }
  std::vector<std::string> lines;
  if (auto t = base::TrimSpace(b->Title); !t.empty()) lines.emplace_back(t);
  if (b->Content) {
    simdjson::dom::array paras = b->Content->get_array().value_unsafe();
    for (element p : paras) {
      if (!p.is_array()) continue;
      std::string line;
      simdjson::dom::array els = p.get_array().value_unsafe();
      for (element el : els) line += piece(el, mentions);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (!base::TrimSpace(line).empty()) lines.push_back(std::move(line));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace openplatform
