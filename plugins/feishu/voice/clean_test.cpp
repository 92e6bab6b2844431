/*
 * Checks the cleaning by comparing inputs with the exact text expected. Line-level behaviour is
 * tested through Clean and Prepare, while inline_ and the small helpers are called directly, so
 * their expected texts lack the full stop that sentence adds. The cases are independent of each
 * other, and a failing one in a table prints its input and lets the rest run.
 */
#include "plugins/feishu/voice/internal/clean.h"

#include <gtest/gtest.h>

namespace voice {
namespace {

// Both views point at string literals, which outlive the tests.
struct Case {
  std::string_view in, want;
};

// Blank lines inside a fence count: the first case has two statements and an empty line between
// them, so 3 lines.
TEST(Clean, CodeFences) {
  Case cases[] = {
      {"前\n```go\nx := 1\n\ny := 2\n```\n后", "前。\n这里有一段代码，共 3 行。\n后。"},
      {"```\na\n~~~\nb", "这里有一段代码，共 1 行。\nb。"},  // either fence closes
      // A fence that never closes takes the rest of the reply with it.
      {"前\n  ~~~\na\n```x\n", "前。\n这里有一段代码，共 1 行。"},
      {"前\n```\na\nb", "前。\n这里有一段代码，共 2 行。"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(Clean, TablesAreReadOrKept) {
  // Five body rows are one more than table reads out, so only the summary is expected.
  std::string five = "| 名字 | 状态 |\n|---|---|\n|a|1|\n|b|2|\n|c|3|\n|d|4|\n|e|5|\n之后";
  EXPECT_EQ(Clean(five), "附了一张 5 行的表，列是名字、状态。\n之后。");

  // Alignment colons must still be recognised as a separator, and the empty cells must not shift
  // the values after them: "慢" belongs to the third column.
  std::string two = "| 名字 | 状态 | 备注 |\n| :-- | --: | --- |\n| a | 好 | |\n| b | | 慢 |";
  EXPECT_EQ(Clean(two), "a，状态是好。b，备注是慢。");
  // The empty cell is kept between its bars, which leaves two blanks there.
  EXPECT_EQ(Prepare(two), "| 名字 | 状态 | 备注 |\n| a | 好 |  |\n| b |  | 慢 |");

  // Keeping rows does not mean keeping marks: each cell is still cleaned.
  EXPECT_EQ(Prepare("| 名字 | 链接 |\n|---|---|\n| **a** | [文档](http://x/y) |"), "| 名字 | 链接 |\n| a | 文档 |");
  EXPECT_EQ(Clean("| a | b |"), "附了一张 0 行的表，列是a、b。");
  EXPECT_EQ(Clean("|---|"), "") << "a table of separators alone";
  // A row longer than the header names its extra cells by nothing.
  EXPECT_EQ(Clean("| a |\n| x | y |"), "x，是y。");
}

// The first two cases sit on either side of the limit: six items are all read, seven give five and
// a remark about the other 2. The second also mixes the number markers and shows that closing
// marks of items are trimmed.
TEST(Clean, Lists) {
  Case cases[] = {
      {"- 一\n- 二\n* 三\n+ 四\n- 五\n- 六", "第一，一；第二，二；第三，三；第四，四；第五，五；第六，六。"},
      {"1. a。\n2) b；\n3、 c,\n4. d\n5. e\n6. f\n7. g\n后", "第一，a；第二，b；第三，c；第四，d；第五，e。还有 2 项。\n后。"},
      {"- 运行 `make all`", "第一，运行 一个命令。"},
      // The list rule comes first: three dashes with blanks are an item, without blanks a rule.
      {"- - -", "第一，- -。"},
      {"前\n---\n***\n _ _ _\n后", "前。\n后。"},
      {"* * *", "第一，。"},  // an item whose text was only marks
      {"1.5 倍", "1.5 倍。"},  // no blank after the marker
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

// Each source line ends on its own; a mark already there is kept, Western or Chinese, and blank
// lines leave no trace in the result.
TEST(Clean, LinesBecomeSentences) {
  Case cases[] = {
      {"## 结论", "结论。"},
      {"####### 七个", "七个。"},  // no heading, but the marks go anyway
      {"> 引用\n> > 嵌套", "引用。\n嵌套。"},
      {"注意：", "注意："},
      {"Done.\r\n好的！\r\n\r\n\r\n真的…", "Done.\n好的！\n真的…"},
      {"**\n好", "好。"},  // a line left empty says nothing
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

// Several cases come in pairs around a limit: eight characters after "ms_" make an id and seven do
// not, month 03 makes a date and 13 does not. Others hold only because of the order of the rules
// in inline_, so moving a replacement there should be checked against this table.
TEST(Clean, InlineRules) {
  Case cases[] = {
      {"看 ![图](a.png) 这里", "看 这里"},
      {"[文档](https://x.com/a)", "文档"},
      {"见 https://example.com/a?b=1 吧", "见 附了一个链接 吧"},
      {"https://abc.feishu.cn/docx/XYZ", "附了一个飞书文档"},
      {"https://x.larksuite.com/wiki/abc", "附了一个飞书文档"},
      {"https://abc.feishu.cn/calendar/1", "附了一个链接"},
      {"`docs/guide/intro.md`", "intro点 md"},
      {"运行 `make all`", "运行 一个命令"},
      {"`x_y`", "一个标识"},
      {"`a=b`", "一个标识"},
      {"`abcdefghijklmnopqrstu`", "一个标识"},
      {"`ms_abcdefgh`", "一个标识"},
      {"`ok`", "ok"},
      {"会话se_abcdefgh12结束", "会话某个会话结束"},
      {"ms_12345678@3 到了", "某个编号 到了"},
      {"ms_1234567", "ms_1234567"},
      {"commit 3f2a9c1 done", "commit 某个提交 done"},
      {"1234567 和 deadbeef", "1234567 和 deadbeef"},
      {"se_aaaaaaaa1、ms_bbbbbbbb2和3f2a9c1 完成", "某个会话 完成"},
      {"打开 /usr/local/etc/app.conf 看看", "打开 app点 conf 看看"},
      {"(~/notes/todo.txt)", "(todo点 txt)"},
      {"见：./build/", "见：build"},
      {"见 src/main.go。", "见 main点 go。"},
      {"看 report.pdf", "看 report点 pdf"},
      {"PR #12 和 issue#42", "PR 一二 和 issue 四二"},
      {"Issue #3，见#7", "Issue 三，见七号"},
      {"2025-03-07 发布", "2025 年 3 月 7 日 发布"},
      {"2025-13-07", "2025-13-07"},
      {"3 × 4 和 5*6", "3乘4 和 5乘6"},
      {"2*3*4", "2乘34"},  // matches do not overlap, and the left '*' is a mark
      {"**粗体**和__下划__~~删~~", "粗体和下划删"},
      {"25℃", "25摄氏度"},
      {"A → B，a->b，a=>b，1–2", "A 到 B，a到b，a到b，1到2"},
      {"←返回", "返回"},
      {"好——走—吧", "好，走，吧"},
      {"a|b # c", "a，b c"},
      {"好的👍 ❤️ 👨‍💻 a^b", "好的 ab"},
      {"a  \t b", "a b"},
      {"\u3000 x \t", "x"},
      {"坏\xff字", "坏字"},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_(c.in), c.want) << c.in;
}

// Covers edges that ordinary replies seldom reach, such as a path of slashes alone, the first
// number without a Chinese numeral, 11, and an empty cell between two full ones.
TEST(Clean, Helpers) {
  Case names[] = {
      {"a/b/", "b"}, {"/", "."}, {".bashrc", ".bashrc"}, {"x.tar.gz", "x.tar点 gz"},
      {"name.", "name."}, {"docs/report.pdf", "report点 pdf"},
  };
  for (const auto& c : names) EXPECT_EQ(fileName(c.in), c.want) << c.in;
  EXPECT_EQ(spell("4207"), "四二零七");
  EXPECT_EQ(ordinal(1), "一");
  EXPECT_EQ(ordinal(10), "十");
  EXPECT_EQ(ordinal(11), "11");
  EXPECT_EQ(sentence("好"), "好。");
  EXPECT_EQ(sentence("好吗?"), "好吗?");
  EXPECT_EQ(cells(" | a | | b | "), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(table({}), "");
}

}  // namespace
}  // namespace voice
