/*
 * Runs postText over a table of contents with one shared mentions map and compares the whole
 * output, from title trimming and language choice to input that must give the empty text.
 */
#include "plugins/feishu/openplatform/post.h"

#include <gtest/gtest.h>

namespace openplatform {
namespace {

// The "empty preferred entry" row gives "" although de_de has a title: zh_cn is picked, is empty,
// and the fallback takes the first entry, which is zh_cn again.
TEST(PostText, Flattens) {
  // Of the user ids in the rows only "@_user_1" has an entry; "ou_x" has neither that nor a
  // user_name, so it adds nothing.
  std::map<std::string, std::string> mentions{{"@_user_1", "Li Lei"}};
  struct Case {
    const char* name;
    std::string content, want;
  } cases[] = {
      {"title and lines", R"({"title":" T ","content":[[{"tag":"text","text":"a "},{"tag":"a","text":"","href":"h"}],[{"tag":"md","text":"m"}]]})",
       "T\na h\nm"},
      {"member names in other capitals", R"({"Title":"T","CONTENT":[[{"tag":"code_block","text":"c"}]]})", "T\nc"},
      {"en_us before others", R"({"de_de":{"title":"D"},"en_us":{"title":"E"}})", "E"},
      {"zh_cn first", R"({"en_us":{"title":"E"},"zh_cn":{"title":"Z"}})", "Z"},
      {"any other language", R"({"de_de":{"content":[[{"tag":"text","text":"d"}]]}})", "d"},
      {"empty preferred entry", R"({"zh_cn":{},"de_de":{"title":"D"}})", ""},
      {"blank paragraph", R"({"content":[[{"tag":"text","text":"   "}],[{"tag":"text","text":"x  "}]]})", "x"},
      {"at all and mentions", R"({"content":[[{"tag":"at","user_id":"all"},{"tag":"at","user_id":"@_user_1"},{"tag":"at","user_id":"ou_x"},{"tag":"at","user_name":"Han"}]]})",
       "@所有人@Li Lei@Han"},
      {"img and media", R"({"content":[[{"tag":"text","text":"a"},{"tag":"img"},{"tag":"text","text":"b"},{"tag":"media"}]]})",
       "a[图片]b[视频]"},
      {"unknown tag and odd members", R"({"content":[[{"tag":"emotion"},{"tag":5},{"text":"t"},{"tag":"text","text":7},null]]})", ""},
      {"not JSON", "not json", ""},
      {"wrong type", R"({"title":3})", ""},
      {"empty table", "{}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(postText(c.content, mentions), c.want) << c.name;
}

}  // namespace
}  // namespace openplatform
