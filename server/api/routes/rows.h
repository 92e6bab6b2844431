#pragma once
// The rows of each service as constant data. A service file writes its rows as Row values, which
// exist only while compiling: packedRows lays each service down as one text and rows of places in
// it, so that the table holds no pointers (a position-independent program loads it without
// writing a page, and a look-up reads names only). Only the record factories are pointers. Only
// this package includes this header.
#include <array>
#include <cstddef>
#include <cstdint>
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

// The text columns of a row, in the order of Op.
enum Column { kName, kMethod, kPath, kCLI, kHome, kCopy, kEffect, kDanger, kDoc, kColumns };

// A text of a packed row: its place in the service's text and its length.
struct Span {
  std::uint32_t at;
  std::uint32_t size;
};

struct PackedRow {
  Span text[kColumns];
  bool agentsNever;
};

struct Factories {
  std::unique_ptr<rec::Record> (*newRequest)();
  std::unique_ptr<rec::Record> (*newResult)();
};

// One service's rows as the table reads them.
struct ServiceRows {
  const char* name;
  const char* text;
  const PackedRow* rows;
  const Factories* factories;
  std::size_t count;
};

consteval const char* column(const Row& r, int c) {
  switch (c) {
    case kName: return r.name;
    case kMethod: return r.method;
    case kPath: return r.path;
    case kCLI: return r.cli;
    case kHome: return r.home;
    case kCopy: return r.copy;
    case kEffect: return r.effect;
    case kDanger: return r.danger;
    default: return r.doc;
  }
}

consteval std::size_t length(const char* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

template <std::size_t N>
consteval std::size_t textSize(const Row (&rows)[N]) {
  std::size_t n = 1;  // never an empty array
  for (const Row& r : rows)
    for (int c = 0; c < kColumns; ++c) n += length(column(r, c));
  return n;
}

template <std::size_t Size, std::size_t N>
struct Packed {
  char text[Size];
  PackedRow rows[N];
};

// pack lays the texts down column by column, all names first, so that looking a row up by name
// reads one short stretch of the text.
template <std::size_t Size, std::size_t N>
consteval Packed<Size, N> pack(const Row (&rows)[N]) {
  Packed<Size, N> p{};
  std::uint32_t at = 0;
  for (int c = 0; c < kColumns; ++c)
    for (std::size_t i = 0; i < N; ++i) {
      const char* s = column(rows[i], c);
      std::uint32_t n = static_cast<std::uint32_t>(length(s));
      for (std::uint32_t k = 0; k < n; ++k) p.text[at + k] = s[k];
      p.rows[i].text[c] = {at, n};
      at += n;
    }
  for (std::size_t i = 0; i < N; ++i) p.rows[i].agentsNever = rows[i].agentsNever;
  return p;
}

template <std::size_t N>
consteval std::array<Factories, N> factoriesOf(const Row (&rows)[N]) {
  std::array<Factories, N> f{};
  for (std::size_t i = 0; i < N; ++i) f[i] = {rows[i].newRequest, rows[i].newResult};
  return f;
}

template <const auto& rows>
ServiceRows packedRows(const char* name) {
  static constexpr auto packed = pack<textSize(rows)>(rows);
  static constexpr auto factories = factoriesOf(rows);
  return {name, packed.text, packed.rows, factories.data(), std::size(rows)};
}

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
