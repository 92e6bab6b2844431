// What nearly every unit of the tree includes, read once a tree into a precompiled header
// (cmake/velk.cmake) instead of once a unit. Only headers from outside the project belong here: a
// header of the project's own would rebuild every unit whenever it changed.
#include <simdjson.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
