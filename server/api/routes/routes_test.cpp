// The route table as a whole, checked against the catalogue's own figures, and the binding of
// requests to paths, queries and bodies.
#include "server/api/routes/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "api/records.h"
#include "base/json.h"

namespace {

using routes::Op;
using routes::ServiceRoutes;

// Init runs first, in the order start-up uses. The reference is to values that last until the
// program ends, so the tests may keep pointers into them.
const std::vector<ServiceRoutes>& table() {
  routes::Init();
  return routes::Services();
}

// The pointers lead into the table's own vectors, which nothing changes. They come service by
// service in table order, and the tests that compare plain lists of rows, such as the danger
// texts, rely on that order.
std::vector<const Op*> allRows() {
  std::vector<const Op*> out;
  for (const auto& s : table())
    for (const auto& op : s.Ops) out.push_back(&op);
  return out;
}

// Searches the built values instead of calling At, so what it finds does not depend on the look-up
// that RowsFoundByName checks. The result is null when either name is unknown.
const Op* find(std::string_view service, std::string_view name) {
  for (const auto& s : table())
    if (s.Name == service)
      for (const auto& op : s.Ops)
        if (op.Name == name) return &op;
  return nullptr;
}

// Reading with >> skips any run of whitespace, so doubled blanks give no empty words: "device
// tree" gives two.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Walks the path from slash to slash and keeps the segments that begin with ":", without the
// colon. In "/sessions/v1/ops/:id" the first segment is empty, since i and j are both 0, and the
// last one runs to the end of the text and gives "id".
std::vector<std::string> params(const Op& op) {
  std::vector<std::string> out;
  std::string_view p = op.Path;
  for (std::size_t i = 0; i < p.size();) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i && p[i] == ':') out.emplace_back(p.substr(i + 1, j - i - 1));
    i = j + 1;
  }
  return out;
}

// The name comes from a record actually made, so it shows what the factory does rather than what
// the row says. The two bracketed texts can match no expected name, so a failed comparison tells a
// row without a factory from a factory that returned null.
std::string recordName(std::unique_ptr<rec::Record> (*make)()) {
  if (!make) return "<no factory>";
  auto r = make();
  return r ? r->Desc().name : "<null>";
}

// Names an Op in failure messages and expected lists, as in "flow CheckFlow". The service is part
// of it because one operation name can occur in several services, as StreamFeed does in seven.
std::string key(const Op& op) { return op.Service + " " + op.Name; }

// --- the shape of the table -----------------------------------------------------------------------

struct ServiceFigure {
  const char* name;
  // Decides two things that are checked together: which of the two lists holds the service, and
  // whether the Home of its rows is empty (server) or filled (host).
  bool server;
  std::size_t rows;
  const char* homes;  // the non-empty Home values of its rows, counted
};

// The order must be that of Services, since the tests compare entry by entry. The rows add up to
// 458, 325 of them in the 12 server services and 133 in the 10 host services. For a host service
// the counts in homes add up to its rows, as in session with 43 + 10 = 53.
constexpr ServiceFigure kServices[] = {
    {"admin", true, 37, ""},
    {"agent", false, 7, "device 7"},
    {"automation", true, 7, ""},
    {"chat", true, 37, ""},
    {"devices", true, 22, ""},
    {"flow", true, 24, ""},
    {"host", false, 16, "device 12, local 4"},
    {"identity", true, 47, ""},
    {"intake", false, 5, "device 5"},
    {"intercom", true, 3, ""},
    {"link", false, 11, "account 2, local 9"},
    {"memory", true, 30, ""},
    {"plugin", false, 11, "local 11"},
    {"project", true, 35, ""},
    {"records", false, 6, "account 3, device 2, local 1"},
    {"secretary", false, 16, "device 16"},
    {"session", false, 53, "device 43, local 10"},
    {"sessions", true, 40, ""},
    {"speech", false, 2, "local 2"},
    {"terminal", false, 6, "local 6"},
    {"voice", true, 8, ""},
    {"webhooks", true, 35, ""},
};

TEST(RouteTable, ServicesRowsAndLists) {
  const auto& services = table();
  // Has to stop the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(services.size(), std::size(kServices));
  std::size_t total = 0;
  std::vector<std::string> server, host;
  for (std::size_t i = 0; i < services.size(); ++i) {
    const auto& s = services[i];
    const auto& want = kServices[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(s.Name, want.name);
    // FillPath starts from the full path of a row and never reads Prefix, so the two can only be
    // held together by checks such as this one and the starts_with below.
    EXPECT_EQ(s.Prefix, "/" + s.Name + "/v1/");
    EXPECT_EQ(s.Ops.size(), want.rows);
    // A sorted map fixes the order of the text built from it below, so the records rows give
    // "account 3, device 2, local 1" wherever they stand in their table.
    std::map<std::string, int> homes;
    for (const auto& op : s.Ops) {
      EXPECT_EQ(op.Service, s.Name) << op.Name;
      EXPECT_TRUE(op.Path.starts_with(s.Prefix)) << op.Path;
      if (!op.Home.empty()) {
        ++homes[op.Home];
      }
      // Holds both ways: a server row with a Home fails, and so does a host row without one.
      EXPECT_EQ(op.Home.empty(), want.server) << op.Name;
    }
    std::string got;
    // The separator goes in front of every entry but the first, so a service without Home values
    // leaves the text empty, as kServices has it for the server services.
    for (const auto& [h, n] : homes) got += (got.empty() ? "" : ", ") + h + " " + std::to_string(n);
    EXPECT_EQ(got, want.homes);
    // Added up from the table itself, so the sum below also guards the figures in kServices
    // against two errors that hide each other.
    total += s.Ops.size();
    (want.server ? server : host).push_back(want.name);
  }
  EXPECT_EQ(total, 458u);

  auto names = [](const std::vector<ServiceRoutes>& l) {
    std::vector<std::string> out;
    for (const auto& s : l) out.push_back(s.Name);
    return out;
  };
  // Both lists are in the catalogue's order, each entry a copy of its service.
  EXPECT_EQ(names(routes::ServerServices()), server);
  // Together with the check above it, this shows that no service is in both lists or in neither,
  // since the expected names were split by one flag.
  EXPECT_EQ(names(routes::HostServices()), host);
  for (const auto* list : {&routes::ServerServices(), &routes::HostServices()})
    for (const auto& s : *list) {
      // The entries of both lists were copied out of services, so the search finds one for each of
      // them and the result can be dereferenced.
      const auto& own = *std::find_if(services.begin(), services.end(), [&](auto& x) { return x.Name == s.Name; });
      EXPECT_EQ(s.Prefix, own.Prefix);
      // The sizes must agree before the loop below uses one index for both rows.
      ASSERT_EQ(s.Ops.size(), own.Ops.size()) << s.Name;
      for (std::size_t i = 0; i < s.Ops.size(); ++i) EXPECT_EQ(s.Ops[i].Path, own.Ops[i].Path);
    }
}

// Checks rules that hold across services, which no single service's table can show: no method and
// path twice, and an effect that fits the method.
TEST(RouteTable, MethodsPathsAndEffects) {
  std::map<std::string, int> methods;
  std::set<std::pair<std::string, std::string>> seen;
  std::set<std::string> readPosts;
  for (const Op* op : allRows()) {
    SCOPED_TRACE(key(*op));
    ++methods[op->Method];
    // The second part of the result is false when the pair was already in the set. Paths are
    // compared as they are written, with the parameter names in them.
    EXPECT_TRUE(seen.emplace(op->Method, op->Path).second) << "method and path twice: " << op->Path;
    EXPECT_FALSE(op->Path.ends_with("/"));
    for (std::size_t i = 0; i < op->Path.size(); ++i) {
      char c = op->Path[i];
      // FillPath copies fixed segments as they are and encodes only the values put in for
      // parameters, so a fixed segment may hold no character that would need encoding.
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '/' || c == ':')
          << op->Path;
      // FillPath looks for ":" only as the first character of a segment; anywhere else it would go
      // out as plain text.
      if (c == ':') {
        EXPECT_EQ(op->Path[i - 1], '/') << op->Path;
      }
    }
    // Stops the test at the first row with another effect, since the branches below tell only
    // these two apart.
    ASSERT_TRUE(op->Effect == "read" || op->Effect == "write") << op->Effect;
    if (op->Method == "GET") {
      EXPECT_EQ(op->Effect, "read");
    } else if (op->Method == "POST") {
      // A POST may do either. Those that only read are collected and compared by name below, so
      // turning a writing POST into a reading one, or the reverse, has to be entered there.
      if (op->Effect == "read") readPosts.insert(key(*op));
    } else {
      EXPECT_EQ(op->Effect, "write");
    }
  }
  // The five counts add up to 458, the number of rows in the table, so no row has a method outside
  // this list.
  EXPECT_EQ(methods,
            (std::map<std::string, int>{{"GET", 161}, {"POST", 249}, {"DELETE", 23}, {"PUT", 14}, {"PATCH", 11}}));
  EXPECT_EQ(readPosts, (std::set<std::string>{"flow CheckFlow", "memory RecallMemories", "memory PreviewMemoryImport",
                                              "session StatSessionFiles", "session ListProfileModels",
                                              "session PreviewProfileImport", "sessions BrowseSessionDeviceDir",
                                              "sessions ListSessionDeviceCommands", "sessions GetSessionDeviceActivity",
                                              "sessions ListSessionCopies", "voice Recognize", "voice Synthesize"}));
}

// Each parameter is a required member of the request, marked for the path, and the path holds every
// member so marked; so Bind can always fill the path and nothing marked for it goes elsewhere.
TEST(RouteTable, PathParametersAreRequiredPathMembers) {
  // Counts rows by how many parameters their paths have; names below counts how often each
  // parameter occurs. The two describe the same parameters from different sides.
  std::map<std::size_t, int> perPath;
  std::map<std::string, int> names;
  for (const Op* op : allRows()) {
    SCOPED_TRACE(key(*op));
    auto ps = params(*op);
    ++perPath[ps.size()];
    // Bind removes a member from its map when the first parameter takes it. A second parameter of
    // that name would then find nothing, and the call would fail with "needs".
    EXPECT_EQ(std::set<std::string>(ps.begin(), ps.end()).size(), ps.size()) << "a parameter twice";
    // The record is made only for its description; no member is filled in or read.
    auto req = op->NewRequest();
    const rec::RecordDesc& d = req->Desc();
    for (const auto& p : ps) {
      ++names[p];
      const rec::Field* f = nullptr;
      for (std::size_t i = 0; i < d.count; ++i)
        if (p == d.fields[i].wire) f = &d.fields[i];
      // Has to stop the test, because the next lines read through the pointer.
      ASSERT_NE(f, nullptr) << d.name << " has no member " << p;
      // An optional member can be absent, which gives FillPath an empty value and makes the call
      // fail. A required one can fail that way only when it is an empty text.
      EXPECT_FALSE(f->optional) << p;
      EXPECT_TRUE(f->path) << p;
      // Numbers are allowed because a 0 becomes the text "0", which FillPath does not take as
      // empty. Every parameter other than seq and number has to be a text.
      rec::Kind want = p == "seq" ? rec::Kind::Int64 : p == "number" ? rec::Kind::Int32 : rec::Kind::Text;
      EXPECT_EQ(f->type->kind, want) << p;
    }
    for (std::size_t i = 0; i < d.count; ++i) {
      // The opposite direction: a member marked for the path that its path does not name would end
      // up in the query of a GET or DELETE.
      if (d.fields[i].path) {
        EXPECT_NE(std::find(ps.begin(), ps.end(), d.fields[i].wire), ps.end()) << d.fields[i].wire << " not in path";
      }
    }
  }
  // The rows add up to 190 + 237 + 31 = 458, and the parameters to 237 + 2 * 31 = 299, which is
  // also the sum of the counts by name below. A new parameter therefore changes both expectations.
  EXPECT_EQ(perPath, (std::map<std::size_t, int>{{0, 190}, {1, 237}, {2, 31}}));
  EXPECT_EQ(names, (std::map<std::string, int>{
                       {"id", 155},     {"name", 31},    {"chat", 24},   {"slug", 22},      {"username", 17},
                       {"org", 11},     {"session", 6},  {"project", 5}, {"kind", 4},       {"seq", 4},
                       {"message", 3},  {"delivery", 2}, {"setting", 2}, {"agent_name", 2}, {"image", 1},
                       {"link", 1},     {"call", 1},     {"number", 1},  {"node", 1},       {"subject", 1},
                       {"provider", 1}, {"owner", 1},    {"held_id", 1}, {"request_id", 1}, {"device", 1}}));
}

// Without a list of all 916 record names, the naming rule itself catches a row wired to the wrong
// record: a record named after the operation is the one used, unless the name recurs in another
// service (then the services' rows may share one service's records).
TEST(RouteTable, FactoriesMakeTheRecordsTheRowsName) {
  std::map<std::string, std::set<std::string>> servicesOf;
  // Needs a pass of its own over the rows, since whether a name recurs is known only after the
  // last service has been read.
  for (const Op* op : allRows()) servicesOf[op->Name].insert(op->Service);
  std::map<std::string, std::vector<std::string>> usersOf;
  std::set<std::string> otherResults;
  for (const Op* op : allRows()) {
    SCOPED_TRACE(key(*op));
    // The factories are called right below, and calling a null function pointer would end the
    // whole test program.
    ASSERT_TRUE(op->NewRequest && op->NewResult);
    auto a = op->NewRequest(), b = op->NewRequest();
    ASSERT_TRUE(a && b);
    // Both records are alive at this point, so equal addresses could only mean that the factory
    // gives out one shared object.
    EXPECT_NE(a.get(), b.get());
    std::string req = recordName(op->NewRequest), res = recordName(op->NewResult);
    EXPECT_TRUE(req.ends_with("Request")) << req;
    // Collected rather than refused, because some operations return something else; the full set
    // is compared after the loop, so a new kind has to be entered there.
    if (!res.ends_with("Result")) otherResults.insert(res);
    // With a name used by one service only, a record named after it can belong to no other
    // operation.
    if (servicesOf[op->Name].size() == 1) {
      // The naming rule binds only where such a record exists. SwitchVoiceOff, for one, answers
      // with the shared AccountSettingResult, which is checked by name further down.
      if (rec::FindRecord(op->Name + "Request")) {
        EXPECT_EQ(req, op->Name + "Request");
      }
      if (rec::FindRecord(op->Name + "Result")) {
        EXPECT_EQ(res, op->Name + "Result");
      }
    }
    usersOf[req].push_back(key(*op));
    usersOf[res].push_back(key(*op));
  }
  // Results that are no "...Result": event streams, raw bytes and the connection pages' own views.
  EXPECT_EQ(otherResults, (std::set<std::string>{"FeedFrame", "LinkEvent", "HostEvent", "SessionFileBytes",
                                                 "ConnectionView", "ConnectionRequestView", "ConnectionRequestPage"}));
  using testing::UnorderedElementsAre;
  // The fifteenth row is voice SwitchVoiceOff, which the next line looks for by name.
  EXPECT_EQ(usersOf["AccountSettingResult"].size(), 15u);  // 14 account and organization setting writes
  EXPECT_THAT(usersOf["AccountSettingResult"], testing::Contains("voice SwitchVoiceOff"));
  EXPECT_THAT(usersOf["SessionOpResult"], UnorderedElementsAre("sessions SendSessionOp", "sessions ReportSessionOp"));
  EXPECT_THAT(usersOf["PluginSelfResult"], UnorderedElementsAre("plugin GetPluginSelf", "plugin SetPluginSelfSetting"));
  std::vector<std::string> feeds;
  // The seven services with a StreamFeed operation. They share one request and one result record,
  // so both lists of users must be exactly these.
  for (auto s : {"chat", "devices", "flow", "memory", "project", "sessions", "voice"})
    feeds.push_back(std::string(s) + " StreamFeed");
  EXPECT_THAT(usersOf["StreamFeedRequest"], testing::UnorderedElementsAreArray(feeds));
  EXPECT_THAT(usersOf["FeedFrame"], testing::UnorderedElementsAreArray(feeds));
}

// Gathers the descriptive columns over the whole table and compares them as complete lists, so a
// change to any copy, danger or agents-never entry has to be made here as well.
TEST(RouteTable, CommandWordsCopiesDangerAndAgents) {
  std::map<std::string, std::vector<std::string>> cli;
  std::map<std::string, std::vector<std::string>> copies;
  std::vector<std::string> danger, agentsNever;
  int dangerPost = 0, dangerDelete = 0;
  for (const Op* op : allRows()) {
    SCOPED_TRACE(key(*op));
    if (!op->CLI.empty()) {
      // The command words are always a pair, such as "sync wait", or the column is empty.
      EXPECT_EQ(words(op->CLI).size(), 2u) << op->CLI;
      cli[op->CLI].push_back(key(*op));
    }
    if (!op->Copy.empty()) {
      // A Copy value may stand only on a read by GET in a server service, since rows of host
      // services have a Home.
      EXPECT_EQ(op->Method, "GET");
      EXPECT_TRUE(op->Home.empty());
      copies[op->Copy].push_back(key(*op));
    }
    if (!op->Danger.empty()) {
      EXPECT_EQ(op->Effect, "write");
      // A comparison adds 1 when true and 0 when false, so a dangerous row with a third method
      // would be in the list but in neither count.
      dangerPost += op->Method == "POST";
      dangerDelete += op->Method == "DELETE";
      danger.push_back(key(*op) + ": " + op->Danger);
    }
    if (op->AgentsNever) {
      // Marking a row as never for agents requires a danger text that says what is lost.
      EXPECT_FALSE(op->Danger.empty());
      agentsNever.push_back(key(*op));
    }
  }
  std::size_t cliRows = 0;
  std::map<std::string, std::vector<std::string>> shared;
  for (const auto& [words, rows] : cli) {
    cliRows += rows.size();
    // Keeps only the words that more than one row answers to, so that each such sharing has to be
    // listed below.
    if (rows.size() > 1) shared[words] = rows;
  }
  // 335 rows use 332 different pairs of words. The difference of 3 is the three pairs below, each
  // shared by one row of chat and one of project.
  EXPECT_EQ(cliRows, 335u);
  EXPECT_EQ(cli.size(), 332u);
  // Each pair has chat before project because the rows were collected in table order, and the
  // vectors are compared in order.
  std::vector<std::string> chatAndProject[3] = {{"chat ListOrgSettings", "project ListOrgSettings"},
                                                {"chat SetOrgSetting", "project SetOrgSetting"},
                                                {"chat ResetOrgSetting", "project ResetOrgSetting"}};
  EXPECT_EQ(shared, (std::map<std::string, std::vector<std::string>>{{"org settings", chatAndProject[0]},
                                                                     {"org set", chatAndProject[1]},
                                                                     {"org unset", chatAndProject[2]}}));

  // The map sorts the copy names, but within one name the rows keep table order, so moving a row
  // inside its service can break this without any change of content.
  EXPECT_EQ(
      copies,
      (std::map<std::string, std::vector<std::string>>{
          {"chat.inbox", {"chat ListInbox", "chat GetInboxSummary"}},
          {"chat.chat", {"chat ListChats", "chat GetChat", "chat ListChatTopics", "chat GetChatTopic"}},
          {"devices.device", {"devices ListTree"}},
          {"people.person", {"identity ListPeople"}},
          {"memory.memory", {"memory ListMemories", "memory GetMemory"}},
          {"project.project", {"project ListProjects", "project GetProject"}},
          {"project.subject", {"project ListSubjects", "project GetSubject"}},
          {"session.meta", {"sessions GetSessionMeta", "sessions ListSubjectSessions", "sessions ListSessionMeta"}},
          {"session.op", {"sessions GetSessionOp", "sessions ListSessionOps"}},
          {"viewer.copy",
           {"sessions GetSessionCopy", "sessions ListSessionCopyMessages", "sessions ListSessionCopyTurns",
            "sessions ListSessionCopyRequests"}},
      }));

  // The full texts are compared, in table order, so a reworded warning fails here as much as a new
  // or a dropped one.
  EXPECT_EQ(danger,
            (std::vector<std::string>{
                "admin DeleteOperatorAccount: the account is deleted",
                "admin ResetSecondFactors: the account's second factors are gone",
                "admin RetireOperatorAppSecret: the secret stops working",
                "admin RemoveOrgMember: they leave the organization and every Subject in it",
                "agent DeleteAgent: the Agent and its settings are gone; its Sessions stay",
                "chat TransferGroupChat: the group's ownership passes to another member",
                "chat DissolveGroupChat: the group can no longer be written in",
                "devices RevokeDevice: the device is signed out and must be signed in again",
                "devices RemoveDevice: the device and what the server keeps of it are gone",
                "identity RemoveSecondFactor: the second factor is gone and must be set up again",
                "identity DeleteMyAccount: the account is deleted",
                "identity ResetPassword: the old password stops working",
                "identity DissolveOrg: every member leaves the organization",
                "identity LeaveOrg: they leave the organization and every Subject in it",
                "identity TransferOrgOwnership: the organization's ownership passes to another member",
                "intake ForgetDeviceMemory: the note is gone",
                "link RemoveOwnerData: that account's sessions and data on this device are gone",
                "link RevokeAccountDevice: the device is signed out and must be signed in again",
                "project DeleteSkill: the skill is gone",
                "project DeleteProject: the Project and its Subjects are gone for everyone; it cannot be undone",
                "project DeleteSubject: the Subject is gone for everyone with its sessions' copies; it cannot "
                "be undone",
                "project TransferSubject: the Subject's management passes to another participant",
                "session RemoveSessionWorktree: the worktree and what was not committed in it are gone",
                "session DeleteSession: the conversation, its turns and its attachments are gone",
                "sessions ClearSession: the server's copy of the Session is gone",
                "sessions DeleteAgent: the Agent and its settings are gone; its Sessions stay",
                "webhooks DeleteWebhook: the webhook stops at once with its rules and credentials; it cannot be "
                "undone",
            }));
  // 19 + 8 = 27, the number of entries in the list above, so no PUT or PATCH row is marked as
  // dangerous.
  EXPECT_EQ(dangerPost, 19);
  EXPECT_EQ(dangerDelete, 8);
  EXPECT_EQ(agentsNever, (std::vector<std::string>{"identity DeleteMyAccount", "identity ResetPassword"}));
}

// The docs follow a fixed form that can be searched by its labels: opening text, then "Errors:",
// then possibly "Retry:", all on one line.
TEST(RouteTable, DocsAreOneParagraphWithErrors) {
  for (const Op* op : allRows()) {
    SCOPED_TRACE(key(*op));
    const std::string& doc = op->Doc;
    EXPECT_EQ(doc.find_first_of("\r\n"), std::string::npos);
    auto errors = doc.find("Errors:");
    // Has to stop the test: npos is the largest value of its type, so a doc without errors would
    // pass the next check.
    ASSERT_NE(errors, std::string::npos) << doc;
    // Position 0 would mean that the doc begins with its errors and says nothing about the
    // operation.
    EXPECT_GT(errors, 0u) << "no opening";
    // "Retry:" is optional, but where it occurs it has to come after "Errors:".
    if (auto retry = doc.find("Retry:"); retry != std::string::npos) {
      EXPECT_GT(retry, errors);
    }
    // This label belongs only in the docs of server services; every row of a host service has a
    // Home, so there it fails.
    if (doc.find("On a host:") != std::string::npos) {
      EXPECT_TRUE(op->Home.empty()) << "a host row";
    }
  }
  for (auto [service, name] : {std::pair{"secretary", "WaitSecretary"}, {"session", "WaitSessions"}})
    EXPECT_THAT(find(service, name)->Doc, testing::HasSubstr("Long poll.")) << name;
}

// The look-up that start-up uses finds each row as the table lists it, and nothing else.
TEST(RouteTable, RowsFoundByName) {
  for (const Op* op : allRows()) {
    auto at = routes::At(op->Service, op->Name);
    ASSERT_TRUE(at) << key(*op);
    Op got = routes::Get(*at);
    // Compares all 13 columns, the two factories as function pointers. As At returns the first row
    // with a name, a second row of that name in the service would be compared with the first and
    // fail, so this also shows that names are unique within a service.
    EXPECT_EQ(std::tie(got.Service, got.Name, got.Method, got.Path, got.CLI, got.Home, got.Copy, got.Effect,
                       got.Danger, got.AgentsNever, got.Doc, got.NewRequest, got.NewResult),
              std::tie(op->Service, op->Name, op->Method, op->Path, op->CLI, op->Home, op->Copy, op->Effect,
                       op->Danger, op->AgentsNever, op->Doc, op->NewRequest, op->NewResult))
        << key(*op);
  }
  // Three ways to miss: a name that differs only in the case of one letter, an operation of
  // "sessions" asked for under "session", and a service that does not exist. The second shows that
  // the service is compared in full and not by its beginning.
  EXPECT_FALSE(routes::At("sessions", "GetSessionop"));
  EXPECT_FALSE(routes::At("session", "SendSessionOp"));
  EXPECT_FALSE(routes::At("nowhere", "GetSessionOp"));
}

// Every row that the host API client resolves at start-up, and the bridge's nine.
TEST(RouteTable, RowsLookedUpAtStartUpArePresent) {
  // Each entry is a service and a list of operation names separated by blanks. Adjacent literals
  // are joined without anything between them, so each line that continues must end in a blank, or
  // two names become one. A service may have several entries: the last six lines after terminal
  // begin with webhooks, and the five after that hold the bridge's 3 + 1 + 1 + 2 + 2 = 9 names.
  const std::pair<const char*, const char*> kLookups[] = {
      {"agent",
       "CreateAgent DeleteAgent GetHostedAgent ListHostedAgents PauseAgent ResumeAgent "
       "UpdateAgent"},
      {"automation",
       "CreateAutomation ListAutomations GetAutomation UpdateAutomation PauseAutomation "
       "ArchiveAutomation ListAutomationRuns"},
      {"chat",
       "AddChatMembers CreateGroupChat GetChat GetInboxSummary LeaveChat ListChats ListInbox "
       "MarkReplyRequest MarkInbox PinChat ReadChat RemoveChatMember RetitleChat "
       "TransferGroupChat SetGroupChat SetGroupAdmin DissolveGroupChat RetractChatMessage "
       "SendChatMessage StartChat UnpinChat"},
      {"devices", "DisconnectDevice ListDevices ListPresence ListTree"},
      {"flow",
       "GetFlow UpdateFlow CheckFlow PublishFlow ArchiveFlow SetFlowSchedule ExportFlow "
       "ListFlowRuns ListSubjectFlowRuns GetFlowRun PauseFlowRun RetryFlowRun CancelFlowRun "
       "SubmitFlowOutput ListFlows CreateFlow StartFlowRun"},
      {"host",
       "ApplyUpdate RestartForUpdate BackupHost CheckUpdate GetSetting GetStatus ListHostLogs "
       "ListSettings ResetSetting RunDoctor SetSetting StopHost RestartHost"},
      {"identity",
       "AcceptInvitation CreateOrg GetLogins CreateOrgBot DeclineInvitation GetOrg "
       "InviteOrgMember LeaveOrg ListMyInvitations ListOrgInvitations ListMyOrgs ListPeople "
       "RevokeOrgInvitation SetOrgMemberRole TransferOrgOwnership"},
      {"intake",
       "NoteDeviceMemory RecallDeviceMemories ForgetDeviceMemory GetMemoryStatus "
       "LearnFromSession"},
      {"intercom", "MessageSession"},
      {"link",
       "GetAccountStatus ReconnectDevice RemoveOwnerData RevokeAccountDevice SignIn "
       "SendEmailCode StartSignInFactor SendResetCode SendSignInFactorCode SignOut UpdateProfile"},
      {"memory",
       "CancelMemoryRun CorrectMemory CreateMemory DecideMemoryReview ExportMemories "
       "ForgetMemory GetMemory GetMemoryRun ListOrgSettings PreviewMemoryImport ImportMemories "
       "ListMemories ListMemoryInjections ListMemoryReviews ListMemoryRuns ListMemoryVersions "
       "PromoteMemory ProposeMemory RecallMemories RestoreMemory ResumeMemoryRun"},
      {"project",
       "AddSubjectParticipants BindProjectRepo CreateProject CreateSubject DeleteProject "
       "DeleteSubject GetProject GetSubject LeaveSubject LinkSubjectGroup RequestToJoinSubject "
       "WithdrawSubjectJoinRequest ListSubjectJoinRequests AnswerSubjectJoinRequest ListProjects "
       "ListSubjects RemoveSubjectParticipant TransferSubject UnbindProjectRepo "
       "UnlinkSubjectGroup UpdateProject UpdateSubject ListSkills GetSkill CreateSkill "
       "UpdateSkill DeleteSkill ListSkillUses"},
      {"records", "GetSyncStatus Search SearchMemories SyncNow WaitAccount"},
      {"secretary", "GetSecretary OpenSecretary WaitSecretary"},
      {"session",
       "ArchiveSession AttachSessionFile CompactSession CreateFolder CreateSession GetSession "
       "ImportConversations InterruptSession ListFolders ListHarnesses ListMessages ListRequests "
       "ListSessionCommands ListSessions ListWaiting MarkSessionSeen OpenSession "
       "ReadSessionAttachment ReadSessionDiagnostics RespondRequest RequestApproval SendMessage "
       "ShutdownSession StartSession UnarchiveSession DeleteSession ForkSession UpdateSession "
       "SetSessionMode UpdateSessionGoal WaitSessions"},
      {"sessions",
       "CancelSessionOp DeleteAgent EditAgent GetSessionCopy GetSessionMeta GetSessionOp "
       "ListAgents ListDeviceSessions ListProjectLabels ListSessionCopies "
       "ListSessionCopyMessages ListSessionMeta ListSessionOps ListSubjectSessions PauseAgent "
       "ResumeAgent SendSessionOp UpdateSessionMeta"},
      {"terminal", "CloseTerminal ListTerminals OpenTerminal TerminalInput TerminalOutput TerminalResize"},
      {"webhooks", "ListObjectEvents"},
      {"plugin", "GetPluginSelf ReportPluginStatus SetPluginSelfSetting"},
      {"host", "StreamEvents"},
      {"devices", "GetAccountSecretary"},
      {"sessions", "ListSessionCopyRequests ListSessionCopyTurns"},
      {"voice", "ListAccountSettings SwitchVoiceOff"},
  };
  std::size_t n = 0;
  for (auto [service, names] : kLookups)
    for (const auto& name : words(names)) {
      ++n;
      EXPECT_NE(find(service, name), nullptr) << service << "." << name;
    }
  // 223 names in all. The count notices a name dropped from the lists above, which the look-ups
  // alone would not.
  EXPECT_EQ(n, 214u + 9u);

  // The organization-setting triples the client collects, walking the server services in order.
  std::vector<std::string> withOrgSettings;
  // A service counts only when all three operations are there, so one with just a part of them is
  // left out. The order of the result is that of ServerServices.
  for (const auto& s : routes::ServerServices()) {
    int found = 0;
    for (const auto& op : s.Ops)
      found += op.Name == "ListOrgSettings" || op.Name == "SetOrgSetting" || op.Name == "ResetOrgSetting";
    if (found == 3) withOrgSettings.push_back(s.Name);
  }
  EXPECT_EQ(withOrgSettings, (std::vector<std::string>{"chat", "memory", "project"}));
}

// The rows this program sends, every column.
TEST(RouteTable, RowsThisProgramSends) {
  struct Sent {
    // The values below fill these by position, and since all are plain texts, two in the wrong
    // order would compile and fail only when compared.
    const char *service, *name, *method, *path, *cli, *home, *copy, *effect, *request, *result;
  };
  // An empty home marks a row of a server service. All the rows with a copy here are such rows, in
  // line with the rule in CommandWordsCopiesDangerAndAgents.
  const Sent kSent[] = {
      {"plugin", "GetPluginSelf", "GET", "/plugin/v1/self", "", "local", "", "read", "GetPluginSelfRequest",
       "PluginSelfResult"},
      {"plugin", "ReportPluginStatus", "POST", "/plugin/v1/self/status", "", "local", "", "write",
       "ReportPluginStatusRequest", "ReportPluginStatusResult"},
      {"plugin", "SetPluginSelfSetting", "PUT", "/plugin/v1/self/settings/:setting", "", "local", "", "write",
       "SetPluginSelfSettingRequest", "PluginSelfResult"},
      {"host", "StreamEvents", "GET", "/host/v1/events", "host events", "local", "", "read", "StreamEventsRequest",
       "HostEvent"},
      {"devices", "GetAccountSecretary", "GET", "/devices/v1/me/secretary", "", "", "", "read",
       "GetAccountSecretaryRequest", "GetAccountSecretaryResult"},
      {"devices", "ListTree", "GET", "/devices/v1/tree", "device tree", "", "devices.device", "read", "ListTreeRequest",
       "ListTreeResult"},
      {"sessions", "SendSessionOp", "POST", "/sessions/v1/ops", "op send", "", "", "write", "SendSessionOpRequest",
       "SessionOpResult"},
      {"sessions", "GetSessionOp", "GET", "/sessions/v1/ops/:id", "op view", "", "session.op", "read",
       "GetSessionOpRequest", "GetSessionOpResult"},
      {"sessions", "GetSessionCopy", "GET", "/sessions/v1/copies/:session", "copy view", "", "viewer.copy", "read",
       "GetSessionCopyRequest", "GetSessionCopyResult"},
      {"sessions", "ListSessionCopyMessages", "GET", "/sessions/v1/copies/:session/messages", "copy messages", "",
       "viewer.copy", "read", "ListSessionCopyMessagesRequest", "ListSessionCopyMessagesResult"},
      {"sessions", "ListSessionCopyTurns", "GET", "/sessions/v1/copies/:session/turns", "copy turns", "", "viewer.copy",
       "read", "ListSessionCopyTurnsRequest", "ListSessionCopyTurnsResult"},
      {"sessions", "ListSessionCopyRequests", "GET", "/sessions/v1/copies/:session/requests", "copy requests", "",
       "viewer.copy", "read", "ListSessionCopyRequestsRequest", "ListSessionCopyRequestsResult"},
      {"voice", "ListAccountSettings", "GET", "/voice/v1/me/settings", "", "", "", "read", "ListAccountSettingsRequest",
       "ListAccountSettingsResult"},
      {"voice", "SwitchVoiceOff", "POST", "/voice/v1/me/settings/feishu/off", "", "", "", "write",
       "SwitchVoiceOffRequest", "AccountSettingResult"},
  };
  for (const auto& s : kSent) {
    SCOPED_TRACE(s.name);
    const Op* op = find(s.service, s.name);
    // Has to stop the test, since every line after it reads through the pointer.
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->Method, s.method);
    EXPECT_EQ(op->Path, s.path);
    EXPECT_EQ(op->CLI, s.cli);
    EXPECT_EQ(op->Home, s.home);
    EXPECT_EQ(op->Copy, s.copy);
    EXPECT_EQ(op->Effect, s.effect);
    EXPECT_EQ(recordName(op->NewRequest), s.request);
    EXPECT_EQ(recordName(op->NewResult), s.result);
    // None of these rows may carry a danger text or be closed to agents; a row that gains either
    // fails here even if its other columns are unchanged.
    EXPECT_TRUE(op->Danger.empty());
    EXPECT_FALSE(op->AgentsNever);
  }
}

// Holds the JSON manifest and the compiled table to the same content in the same order, so a
// change to a row has to be made in both.
TEST(RouteTable, ManifestListsTheTable) {
  // The path is a macro that the build has to define, and the line after it puts it into the
  // message when the file cannot be opened.
  std::ifstream in(VELK_ROUTES_MANIFEST);
  ASSERT_TRUE(in) << VELK_ROUTES_MANIFEST;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = base::JsonDoc::Parse(text.str());
  ASSERT_TRUE(doc) << doc.error().Text();
  auto rows = allRows();
  auto member = [](simdjson::dom::element e, const char* k) { return base::Member(e, k).value(); };
  simdjson::dom::array got = simdjson::dom::array(member(doc->root(), "routes"));
  // Entries are matched by position alone, so the lengths must agree before the loop indexes rows.
  ASSERT_EQ(got.size(), rows.size());
  std::size_t i = 0;
  for (auto e : got) {
    // Moves to the next row with each entry. The names are compared first, so an entry out of
    // place shows up as a wrong service or name.
    const Op& op = *rows[i++];
    SCOPED_TRACE(key(op));
    auto text = [&](const char* k) { return base::MemberString(e, k); };
    EXPECT_EQ(text("service"), op.Service);
    EXPECT_EQ(text("name"), op.Name);
    EXPECT_EQ(text("method"), op.Method);
    EXPECT_EQ(text("path"), op.Path);
    // The manifest gives the record names as text, while the table has only factories, so a record
    // is made to learn its name.
    EXPECT_EQ(text("request"), recordName(op.NewRequest));
    EXPECT_EQ(text("result"), recordName(op.NewResult));
    EXPECT_EQ(text("effect"), op.Effect);
    EXPECT_EQ(text("cli"), op.CLI);
    EXPECT_EQ(text("home"), op.Home);
    EXPECT_EQ(text("copy"), op.Copy);
    EXPECT_EQ(text("danger"), op.Danger);
    EXPECT_EQ(bool(member(e, "agents_never")), op.AgentsNever);
  }
  std::size_t services = 0;
  // The services are compared with kServices rather than with the table, because the flag for the
  // list exists only there.
  for (auto s : simdjson::dom::array(member(doc->root(), "services"))) {
    const auto& want = kServices[services++];
    EXPECT_EQ(base::MemberString(s, "name"), want.name);
    EXPECT_EQ(base::MemberString(s, "list"), want.server ? "server" : "host");
  }
  // The loop runs over the manifest's entries, so only this count notices when the manifest ends
  // early.
  EXPECT_EQ(services, std::size(kServices));
}

// --- Bind ---------------------------------------------------------------------------------------------

struct BindCase {
  // Says what the case shows and is the trace printed with a failure.
  const char* what;
  const char* service;
  const char* op;
  std::function<std::unique_ptr<rec::Record>()> request;  // empty: bound with no request
  // Compared in full, so a case fixes the order of the query members and the exact encoding as
  // well.
  std::string want;                                       // the path, or the error's text
  // When set, want is the text of the error, and the case ends without a look at the path or body.
  bool fails = false;
};

// Turns a function that fills in a T into one that makes a filled T and returns it as a plain
// rec::Record, so cases with different request types fit into one array. The record is made only
// when the case runs, and each call makes a new one.
template <class T>
std::function<std::unique_ptr<rec::Record>()> req(std::function<void(T&)> fill) {
  return [fill] {
    auto r = std::make_unique<T>();
    fill(*r);
    return std::unique_ptr<rec::Record>(std::move(r));
  };
}

// The id is captured by value because the function runs long after opID has returned.
auto opID(std::string id) {
  return req<api::GetSessionOpRequest>([id](auto& r) { r.id = id; });
}

auto copyMessages(std::string session, std::function<void(api::ListSessionCopyMessagesRequest&)> more = {}) {
  return req<api::ListSessionCopyMessagesRequest>([=](auto& r) {
    r.session = session;
    // The default is an empty function, and calling one throws, so it has to be tested first.
    if (more) more(r);
  });
}

// The slug is fixed at "o" so that the path parameter is always filled and a case varies only the
// text in the query.
auto invitees(std::string match) {
  return req<api::FindInviteesRequest>([match](auto& r) {
    r.slug = "o";
    r.match = match;
  });
}

// Nearly every case isolates one rule of FillPath or Bind and gives the exact result. Those that
// succeed are all GET or DELETE rows, as PathsAndQueries expects no body from them.
const BindCase kBindCases[] = {
    // Path members: a value that holds "/", "?", "#" or "%" stays one segment of the same operation.
    {"slash in a path member", "sessions", "GetSessionOp", opID("op_1/2"), "/sessions/v1/ops/op_1%2F2"},
    {"query and fragment marks, percent, blanks and separators", "sessions", "GetSessionOp", opID("a?b#c%d e;f,g"),
     "/sessions/v1/ops/a%3Fb%23c%25d%20e%3Bf%2Cg"},
    {"characters a segment keeps", "sessions", "GetSessionOp", opID("A-z_0.~$&+:=@"), "/sessions/v1/ops/A-z_0.~$&+:=@"},
    {"bytes beyond ASCII", "sessions", "GetSessionOp", opID("\xc3\xa9"), "/sessions/v1/ops/%C3%A9"},
    {"a lone dot is no dot segment", "sessions", "GetSessionOp", opID("."), "/sessions/v1/ops/%2E"},
    {"two dots are no dot segment", "sessions", "GetSessionOp", opID(".."), "/sessions/v1/ops/%2E%2E"},
    {"other dotted values stay", "sessions", "GetSessionOp", opID("...a."), "/sessions/v1/ops/...a."},
    {"an empty path member", "sessions", "GetSessionOp", opID(""), "GetSessionOp needs id", true},
    {"no request for a path with a member", "sessions", "GetSessionOp", {}, "GetSessionOp needs id", true},
    {"the first of two path members empty", "chat", "GetChatTopic",
     req<api::GetChatTopicRequest>([](auto& r) { r.chat = ""; }), "GetChatTopic needs chat", true},
    {"a 64-bit member of 0 is not empty", "chat", "GetChatTopic",
     req<api::GetChatTopicRequest>([](auto& r) { r.chat = "c"; }), "/chat/v1/chats/c/topics/0"},
    {"a 32-bit member", "flow", "GetFlowVersion", req<api::GetFlowVersionRequest>([](auto& r) {
       // A negative number shows that the sign is kept and that a number reaches the path as
       // decimal text.
       r.id = "f";
       r.number = -7;
     }),
     "/flow/v1/flows/f/versions/-7"},
    {"the same text in a path and a query", "identity", "FindInvitees", req<api::FindInviteesRequest>([](auto& r) {
       // One text in both places shows the two encodings side by side: the blank is "%20" in the
       // path but "+" in the query, and "&" stays in the path but becomes "%26" in the query,
       // where it separates members.
       r.slug = "a b&c";
       r.match = "a b&c";
     }),
     "/identity/v1/orgs/a%20b&c/invitees?match=a+b%26c"},

    // Queries: path members leave the map, names sorted, absent optional members left out.
    {"path member not repeated, names sorted", "sessions", "ListSessionCopyMessages",
     copyMessages("S/1",
                  [](auto& r) {
                    // Set in the opposite order to the result: the query has after before limit,
                    // so the order comes from the names and not from the assignments.
                    r.limit = 50;
                    r.after = 10;
                  }),
     "/sessions/v1/copies/S%2F1/messages?after=10&limit=50"},
    {"no optional members, no question mark", "sessions", "ListSessionCopyMessages", copyMessages("S"),
     "/sessions/v1/copies/S/messages"},
    {"present optional members holding 0 and true", "sessions", "ListSessionCopyMessages",
     copyMessages("S",
                  [](auto& r) {
                    // Both members are optional, so a value that is present but 0 must be told
                    // apart from an absent one: before=0 is sent, while the members left unset do
                    // not appear.
                    r.latest = true;
                    r.before = 0;
                  }),
     "/sessions/v1/copies/S/messages?before=0&latest=true"},
    {"a required text that is empty", "identity", "FindInvitees", invitees(""), "/identity/v1/orgs/o/invitees?match="},
    {"form escaping", "identity", "FindInvitees", invitees("~-._+/*=\xc3\xa9%"),
     "/identity/v1/orgs/o/invitees?match=~-._%2B%2F%2A%3D%C3%A9%25"},
    {"a list, once per element in order", "identity", "ListPeople", req<api::ListPeopleRequest>([](auto& r) {
       // The empty text at the end is still an element and gives "ids=" with nothing after it;
       // leaving it out would shorten the list that the receiver reads.
       r.ids = std::vector<std::string>{"a", "b c", ""};
     }),
     "/identity/v1/people?ids=a&ids=b+c&ids="},
    {"an absent list is null and left out", "identity", "ListPeople", req<api::ListPeopleRequest>([](auto&) {}),
     "/identity/v1/people"},
    {"an empty list adds nothing", "identity", "ListPeople",
     req<api::ListPeopleRequest>([](auto& r) { r.ids.emplace(); }), "/identity/v1/people"},
    {"an enumeration travels as its number", "sessions", "ListSessionMeta",
     req<api::ListSessionMetaRequest>([](auto& r) {
       // The encoder writes the enumeration as the number 3, so the query has work_status=3 and
       // not its name. The label comes first because "l" sorts before "w".
       r.work_status = api::WorkStatus::IN_REVIEW;
       r.label = "x";
     }),
     "/sessions/v1/sessions?label=x&work_status=3"},
    {"a delete's command id and options in the query", "project", "DeleteSkill",
     req<api::DeleteSkillRequest>([](auto& r) {
       // Goes into the path and is taken out of the map, so the query holds only the other three
       // members.
       r.id = "s1";
       r.command_id = "c 1";
       r.expected_version = "v1";
       r.unselect = true;
     }),
     "/project/v1/skills/s1?command_id=c+1&expected_version=v1&unselect=true"},
    {"a delete's empty command id is still sent", "session", "DeleteSession",
     req<api::DeleteSessionRequest>([](auto& r) { r.id = "x"; }), "/session/v1/sessions/x?command_id="},
    {"an empty record", "devices", "ListTree", req<api::ListTreeRequest>([](auto&) {}), "/devices/v1/tree"},
    {"a get with no request", "devices", "GetAccountSecretary", {}, "/devices/v1/me/secretary"},
    {"the same name in another service", "chat", "ListAccountSettings",
     req<api::ListAccountSettingsRequest>([](auto&) {}), "/chat/v1/me/settings"},
    {"a write with a path member and no request",
     "sessions",
     "UpdateSessionMeta",
     {},
     "UpdateSessionMeta needs id",
     true},
};

TEST(Bind, PathsAndQueries) {
  for (const auto& c : kBindCases) {
    SCOPED_TRACE(c.what);
    const Op* op = find(c.service, c.op);
    ASSERT_NE(op, nullptr);
    // The record is kept in a variable because Bind takes a plain pointer. A case without a maker
    // gives a null pointer, which stands for no request at all.
    auto request = c.request ? c.request() : nullptr;
    auto got = routes::Bind(*op, request.get());
    if (c.fails) {
      ASSERT_FALSE(got);
      // The text names the operation and the parameter, so a caller can tell which value was
      // empty.
      EXPECT_EQ(got.error().Text(), c.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->path, c.want);
    // For GET and DELETE everything has gone into the path and query, so handing on the record too
    // would send its members twice.
    EXPECT_EQ(got->body, nullptr);
  }
}

// Other methods send the request itself, path members and query-marked members included.
TEST(Bind, BodyIsTheWholeRequest) {
  api::SetPluginSelfSettingRequest set;
  // The slash has to be encoded in the path but must reach the body unchanged, which the checks
  // below show for one and the same request.
  set.setting = "a/b";
  set.value = "v";
  auto bound = routes::Bind(*find("plugin", "SetPluginSelfSetting"), &set);
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(bound->path, "/plugin/v1/self/settings/a%2Fb");
  // Compares addresses: Bind hands back the caller's record and makes no copy. It stops the test
  // on a mismatch because the next line encodes what body points to.
  ASSERT_EQ(bound->body, &set);
  EXPECT_EQ(rec::Encode(*bound->body).value(), R"({"setting":"a/b","value":"v"})");

  api::AskHandoffRequest ask;
  // The nested record is optional and has to be created before its command_id can be set.
  ask.write_meta = api::WriteMeta{};
  ask.write_meta->command_id = "c";
  ask.session = "s";
  // Must not show up in the path: for a POST, Bind adds no query, so the value travels in the body
  // alone.
  ask.prompt_wait_ms = 5;
  bound = routes::Bind(*find("host", "AskHandoff"), &ask);
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(bound->path, "/host/v1/sessions/s/handoff");
  EXPECT_EQ(bound->body, &ask);

  // This path has no parameter, so it comes out exactly as it stands in the row, whatever the
  // record holds.
  api::SendSessionOpRequest op;
  op.kind = api::SessionOpKind::INPUT;
  bound = routes::Bind(*find("sessions", "SendSessionOp"), &op);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->path, "/sessions/v1/ops");
  EXPECT_EQ(bound->body, &op);

  // A missing request is an error only when the path needs a value. Here it needs none, so Bind
  // succeeds and the null pointer becomes the body.
  bound = routes::Bind(*find("plugin", "ReportPluginStatus"), nullptr);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->path, "/plugin/v1/self/status");
  EXPECT_EQ(bound->body, nullptr);
}

// The encoder's refusal comes back as it is, rather than a body or query that lost the value.
TEST(Bind, FailsOnARecordThatCannotBeEncoded) {
  // Any record with a floating-point member serves here, since Bind does not compare the type of
  // the request with the row's own. JSON has no form for infinity, so encoding it fails.
  api::RecognizeResult r;
  r.seconds = std::numeric_limits<double>::infinity();
  // The row is a POST without path parameters, whose result needs nothing from the encoded form.
  // It fails all the same because Bind encodes every request before it looks at the method.
  auto bound = routes::Bind(*find("sessions", "SendSessionOp"), &r);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().Text(), "json: unsupported value: +Inf");
}

// Covers each branch of scalar and, through the list and the object, the nested forms of printed.
TEST(Scalar, TextOfEachKindOfValue) {
  auto doc =
      base::JsonDoc::Parse(R"({"null":null,"text":"a<b","int":-12,"big":18446744073709551615,"float":1.5,"small":1e-7,)"
                           R"("bool":false,"list":["x",1,null,[2]],"object":{"b":1,"a":"y"}})");
  ASSERT_TRUE(doc) << doc.error().Text();
  // Looks a member up afresh on each call and passes the address of a local element, which is
  // enough because scalar returns a text of its own.
  auto of = [&](const char* k) {
    auto e = base::Member(doc->root(), k).value();
    return routes::scalar(&e);
  };
  EXPECT_EQ(routes::scalar(nullptr), "");
  // At the top a null is empty text, the same as no value; inside the list below it appears as
  // "<nil>".
  EXPECT_EQ(of("null"), "");
  EXPECT_EQ(of("text"), "a<b");
  EXPECT_EQ(of("int"), "-12");
  // This is 2^64 - 1, too large for a signed 64-bit integer, so it goes through the unsigned
  // branch and keeps every digit.
  EXPECT_EQ(of("big"), "18446744073709551615");
  EXPECT_EQ(of("float"), "1.5");
  // The exponent keeps the short form, without a padding zero as in "1e-07".
  EXPECT_EQ(of("small"), "1e-7");
  EXPECT_EQ(of("bool"), "false");
  // Elements are separated by single blanks and texts are not quoted, so the text cannot be read
  // back into a list; the inner list shows that printed calls itself.
  EXPECT_EQ(of("list"), "[x 1 <nil> [2]]");
  // The members stand as b, a in the document and come out as a, b, because printed sorts them by
  // name.
  EXPECT_EQ(of("object"), "map[a:y b:1]");
}

}  // namespace
