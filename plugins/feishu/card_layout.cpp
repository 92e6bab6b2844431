/*
 * Renders a stored request card as one JSON string, written front to back by a single writer:
 * config and header first, then the body elements in display order. Kind picks the title, while
 * Final picks the colour and whether buttons may appear. A button's text goes through choiceLabel
 * and then cut, so a label is shortened like free text.
 */
#include "plugins/feishu/card_layout.h"

#include <string>

#include "base/format.h"
#include "base/json.h"

namespace feishu {
namespace {

using base::TrimSpace;

void div(base::JsonWriter& w, std::string_view content) {
  w.BeginObject().Key("tag").String("div");
  w.Key("text").BeginObject().Key("tag").String("plain_text").Key("content").String(content).EndObject();
  w.EndObject();
}

}  // namespace

std::optional<std::string_view> labelOf(std::string_view choice) {
  for (const auto& l : labels)
    if (l.Key == choice) return l.Text;
  return std::nullopt;
}

std::string choiceLabel(std::string_view choice) { return std::string(labelOf(choice).value_or(choice)); }

std::string cut(std::string_view text, std::size_t n) { return base::Cut(text, n); }

std::string cardJSON(const Card& card, std::string_view key, std::int64_t epoch) {
  bool asks = card.Kind == "question" || card.Kind == "confirmation";
  std::string_view title = asks ? "需要你回答 · A question for you" : "需要你批准 · Approval needed";
  // The colour depends on the opening characters of Final, so rewording a closing text that begins
  // with "已在" turns its card from green to grey.
  std::string_view colour = card.Final.empty()                ? "orange"
                            : card.Final.starts_with("已在") ? "green"  // answered, here or elsewhere
                                                              : "grey";

  base::JsonWriter w;
  w.BeginObject();
  w.Key("schema").String("2.0");
  w.Key("config").BeginObject().Key("update_multi").Bool(true);
  w.Key("summary").BeginObject().Key("content").String(title).EndObject();
  w.EndObject();
  w.Key("header").BeginObject();
  w.Key("title").BeginObject().Key("tag").String("plain_text").Key("content").String(title).EndObject();
  w.Key("template").String(colour);
  w.EndObject();

  w.Key("body").BeginObject().Key("elements").BeginArray();
  div(w, "会话 · Session: " + card.Title);
  if (!card.Tool.empty()) div(w, "工具 · Tool: " + card.Tool);
  if (!card.Text.empty()) div(w, card.Text);
  if (!card.Final.empty()) {
    div(w, card.Final);
  } else if (card.Choices) {
    const std::string e = std::to_string(epoch);
    for (std::size_t i = 0; i < card.Choices->size(); ++i) {
      const std::string& choice = (*card.Choices)[i];
      // The label check keeps free text out of the danger style: "deny all" in first place has no
      // label and becomes primary, while "deny" in first place stays danger because this condition
      // comes before i == 0.
      std::string_view type = choice.starts_with("deny") && labelOf(choice) ? "danger"
                              : i == 0                                      ? "primary"
                                                                            : "default";
      w.BeginObject().Key("tag").String("button");
      w.Key("text").BeginObject().Key("tag").String("plain_text");
      w.Key("content").String(cut(choiceLabel(choice), 40)).EndObject();
      w.Key("type").String(type);
      w.Key("behaviors").BeginArray().BeginObject().Key("type").String("callback");
      // A press carries the choice's index, not its text, so it can only be resolved against
      // Choices in the order rendered here.
      w.Key("value").BeginObject().Key("k").String(key).Key("c").String(std::to_string(i)).Key("e").String(e);
      w.EndObject().EndObject().EndArray();
      w.EndObject();
    }
  }
  w.EndArray().EndObject();
  w.EndObject();
  return w.take();
}

}  // namespace feishu
