// velk-fakehost: the fake host as a program, for runs of the real plugin against it by hand or from
// a script. It prints "socket=PATH" and then reads one command a line from standard input:
//   push JSON          an event "event" with JSON as its data
//   heartbeat          an event "heartbeat"
//   set KEY VALUE      one of the plugin's settings
//   end | drop         ends or cuts the open event streams
//   requests           prints every request received so far, one a line
//   statuses           prints every status line reported so far
// It stops at the end of its input.
#include <iostream>
#include <string>

#include "testing/fakehost/fakehost.h"

int main() {
  fakehost::FakeHost host;
  std::cout << "socket=" << host.SocketPath() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string word = line.substr(0, line.find(' '));
    std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
    if (word == "push") {
      host.Push(rest);
    } else if (word == "heartbeat") {
      host.Heartbeat();
    } else if (word == "set") {
      auto sp = rest.find(' ');
      host.SetSetting(rest.substr(0, sp), sp == std::string::npos ? "" : rest.substr(sp + 1));
    } else if (word == "end") {
      host.EndStreams();
    } else if (word == "drop") {
      host.DropStreams();
    } else if (word == "requests") {
      for (const auto& r : host.Requests())
        std::cout << r.method << " " << r.target << " " << r.service << "." << r.op << " " << r.body << "\n";
      std::cout << std::flush;
    } else if (word == "statuses") {
      for (const auto& s : host.Statuses()) std::cout << s << "\n";
      std::cout << std::flush;
    } else if (!word.empty()) {
      std::cerr << "velk-fakehost: unknown command " << word << std::endl;
    }
  }
  return 0;
}
