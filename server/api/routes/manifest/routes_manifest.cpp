// Writes the route table as JSON: every row with its columns and the names of its two records.
#include <cstdio>
#include <fstream>
#include <string>

#include "base/json.h"
#include "server/api/routes/routes.h"

namespace {

// Turns the registered services and their operations into one JSON document and puts it at the
// path given on the command line. main() runs routes::Init() first, then manifest() walks
// routes::Services() twice, once for a summary of each service and once for its operations. Record
// names come from recordName(), which builds a throwaway record through the row's factory and
// copies the name into a string before that record is destroyed. The text goes to a temporary file
// that is renamed once complete, so a failed write leaves an earlier output as it was.
std::string recordName(std::unique_ptr<rec::Record> (*make)()) { return make()->Desc().name.c_str(); }

// Builds the whole document in memory and returns it as text, without touching files. The keys
// follow call order, so moving a Key() line moves that key in the output. Each Begin call needs
// its matching End, on the empty path too: with no services the result still holds both arrays,
// just empty.
std::string manifest() {
  base::JsonWriter w(true);
  w.BeginObject().Key("services").BeginArray();
  // Searches a service list by name, one entry at a time, because the lists are plain vectors. The
  // match is exact, and an empty list gives false.
  auto list = [](const std::vector<routes::ServiceRoutes>& l, const std::string& name) {
    for (const auto& s : l)
      if (s.Name == name) return true;
    return false;
  };
  for (const auto& s : routes::Services()) {
    w.BeginObject();
    w.Key("name").String(s.Name);
    w.Key("prefix").String(s.Prefix);
    // Decided by elimination: a name found in ServerServices() gives "server" and anything else
    // gives "host". A service in both lists would count as "server", and one in neither would
    // still be called "host".
    w.Key("list").String(list(routes::ServerServices(), s.Name) ? "server" : "host");
    // The cast turns the unsigned container size into the signed integer given to the writer. A
    // service with three operations gets 3, and one with none gets 0 and adds nothing to the
    // routes array.
    w.Key("rows").Int(static_cast<std::int64_t>(s.Ops.size()));
    w.EndObject();
  }
  w.EndArray().Key("routes").BeginArray();
  // A second pass is needed because the services array has to be closed before the routes array
  // opens. The routes form one flat array, grouped by service, and each entry repeats its service
  // name so that it can be read alone.
  for (const auto& s : routes::Services()) {
    for (const auto& op : s.Ops) {
      w.BeginObject();
      w.Key("service").String(op.Service);
      w.Key("name").String(op.Name);
      w.Key("method").String(op.Method);
      w.Key("path").String(op.Path);
      // Calls the factory, so each operation creates and drops one request record here and one
      // result record on the next line. Both pointers must be non-null, as recordName() calls them
      // unchecked. Operations that share a record type, such as ListSecondFactors and
      // RemoveSecondFactor for their result, show the same name.
      w.Key("request").String(recordName(op.NewRequest));
      w.Key("result").String(recordName(op.NewResult));
      w.Key("effect").String(op.Effect);
      w.Key("cli").String(op.CLI);
      w.Key("home").String(op.Home);
      w.Key("copy").String(op.Copy);
      w.Key("danger").String(op.Danger);
      // Written as a JSON boolean, unlike the text columns around it, so a reader must not compare
      // it with a string. The rows' doc text is not among the keys, so rewording a doc leaves this
      // output unchanged.
      w.Key("agents_never").Bool(op.AgentsNever);
      w.EndObject();
    }
  }
  w.EndArray().EndObject();
  // The added newline ends the file with a complete line, which keeps line-based tools and text
  // diffs tidy.
  return w.take() + "\n";
}

}  // namespace

// Exit codes separate the causes for a calling build step: 2 for a wrong argument count, 1 when
// writing or renaming fails, 0 once the new file is in place.
int main(int argc, char** argv) {
  // argc counts the program name as well, so 2 means exactly one argument; with none or with two,
  // nothing is created.
  if (argc != 2) {
    std::fprintf(stderr, "usage: routes_manifest OUT.json\n");
    return 2;
  }
  // Has to stay ahead of manifest(), which reads the route services that this call sets up.
  routes::Init();
  // Appending to the full output path keeps the temporary file in the same directory, so the later
  // rename does not cross file systems: out/routes.json gives out/routes.json.tmp.
  std::string tmp = std::string(argv[1]) + ".tmp";
  {
    // Binary mode stops newline translation, so the bytes are the same on each platform.
    // Truncation drops whatever an interrupted run left under this name. The enclosing block
    // matters too: it closes the stream before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << manifest();
    // One check covers opening, writing and flushing, because a failed open or write leaves the
    // stream in a failed state that the flush result still shows. Without the flush, buffered data
    // could fail to reach the file only at closing, where the destructor reports nothing.
    if (!out.flush()) {
      std::fprintf(stderr, "routes_manifest: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  // Reached only after a good flush and with the stream closed. On POSIX systems the rename
  // replaces an existing file in one step, so a reader sees either the old document or the new
  // one, not a partial one.
  if (std::rename(tmp.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "routes_manifest: cannot rename %s\n", tmp.c_str());
    return 1;
  }
  return 0;
}
