// velk-feishu: the plugin the velk host starts, with the host's token on the first line of standard
// input and the host's socket in VELK_SOCKET.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/pkg/client/routes.h"
#include "base/log.h"
#include "base/strings.h"
#include "plugins/feishu/cmd/velk-feishu/runctx.h"
#include "plugins/feishu/voicesteps/sample.h"
#include "plugins/feishu/supervisor.h"
#include "plugins/feishu/velk.h"
#include "server/api/fail/fail.h"
#include "server/api/routes/routes.h"

namespace {

// readToken reads standard input up to the first line feed, one byte at a time so that nothing past
// the line is taken from the watcher that drains the rest. A read error ends the line.
std::string readToken() {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  return std::string(base::TrimSpace(line));
}

base::Error run(const base::Result<feishu::Dashscope>& dashscope) {
  std::string token = readToken();
  const char* env = std::getenv("VELK_SOCKET");
  std::string socket = env ? env : "";
  if (token.empty() || socket.empty())
    return base::Error::New(
        "velk-feishu is a plugin the host runs: velk plugin install, then velk plugin enable feishu");
  velkfeishu::RunContext runCtx(base::Context::Background(), 0);
  base::Logger log;
  // A speech provider address that cannot be used is a mistake in the set-up, told at once rather
  // than found out at the first reply read aloud; it costs voice for this run, never the text.
  feishu::Dashscope at;
  if (dashscope) {
    at = *dashscope;
  } else {
    log.Error("voice is off for this run", {{"error", base::said(dashscope.error())}});
    at.Unusable = dashscope.error().Text();
  }
  feishu::Velk velk(client::Client::NewSocket(socket, token));
  return feishu::Serve(runCtx.ctx(), velk, log, feishu::openBase(std::getenv("FEISHU_OPEN_BASE_URL")), at);
}

// runSample runs voice-sample; its run context watches the signals alone, as standard input holds
// just the key, which sample reads.
base::Error runSample(const std::vector<std::string>& args, const feishu::Dashscope& at) {
  velkfeishu::RunContext runCtx(base::Context::Background(), -1);
  return feishu::sample(runCtx.ctx(), std::cin, args, std::cout, at);
}

}  // namespace

int main(int argc, char** argv) {
  // The plugin's threads mostly wait and allocate little; one allocator arena for all of them keeps
  // the idle process about a megabyte smaller than an arena per thread would.
  ::mallopt(M_ARENA_MAX, 1);
  ::signal(SIGPIPE, SIG_IGN);  // standard output is the host's log pipe; a closed pipe is no reason to die
  routes::Init();
  client::Init();
  feishu::initVelk();
  fail::InitPatterns();
  const char* dashscopeEnv = std::getenv("DASHSCOPE_BASE_URL");
  auto dashscope = feishu::dashscopeAt(dashscopeEnv ? dashscopeEnv : "");
  base::Error err;
  if (argc > 1 && std::string(argv[1]) == "voice-sample")
    err = dashscope ? runSample(std::vector<std::string>(argv + 2, argv + argc), *dashscope) : dashscope.error();
  else
    err = run(dashscope);
  if (err) {
    std::fprintf(stderr, "velk-feishu: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
