#pragma once
// The rows of each service as constant data: every service file holds one array of them, laid down
// at compile time, and Init turns them into the table. Only this package includes this header.
#include <cstddef>
#include <iterator>
#include <memory>

#include "server/api/model/api/record.h"

namespace routes::internal {

// One row as its service file writes it; the columns of Op in the same order, Service aside.
struct Row {
  const char* name;
  const char* method;
  const char* path;
  const char* cli;
  const char* home;
  const char* copy;
  const char* effect;
  const char* danger;
  bool agentsNever;
  const char* doc;
  std::unique_ptr<rec::Record> (*newRequest)();
  std::unique_ptr<rec::Record> (*newResult)();
};

struct ServiceRows {
  const char* name;
  const Row* rows;
  std::size_t count;
};

ServiceRows adminRows();
ServiceRows agentRows();
ServiceRows automationRows();
ServiceRows chatRows();
ServiceRows devicesRows();
ServiceRows flowRows();
ServiceRows hostRows();
ServiceRows identityRows();
ServiceRows intakeRows();
ServiceRows intercomRows();
ServiceRows linkRows();
ServiceRows memoryRows();
ServiceRows pluginRows();
ServiceRows projectRows();
ServiceRows recordsRows();
ServiceRows secretaryRows();
ServiceRows sessionRows();
ServiceRows sessionsRows();
ServiceRows speechRows();
ServiceRows terminalRows();
ServiceRows voiceRows();
ServiceRows webhooksRows();

}  // namespace routes::internal
