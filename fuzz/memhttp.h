#pragma once
// A host transport that answers every request from memory: one status, headers and a body handed
// out in pieces of sizes drawn from a seed, so that every way an answer can arrive gets tried.
#include <algorithm>
#include <memory>
#include <string>

#include "app/pkg/client/client.h"
#include "app/pkg/net/http.h"
#include "app/pkg/net/url.h"

namespace fuzz {

class MemHttp final : public client::Http {
 public:
  MemHttp(int status, client::Headers headers, std::string body, std::uint32_t seed)
      : status_(status), headers_(std::move(headers)), body_(std::move(body)), seed_(seed) {}

  base::Result<std::unique_ptr<net::Streamed>> Send(const base::Context&, const net::Url&,
                                                   const net::Request&) const override {
    auto r = std::make_unique<Body>(body_, seed_);
    r->status = status_;
    r->headers = headers_;
    return r;
  }

 private:
  class Body final : public net::Streamed {
   public:
    Body(std::string_view s, std::uint32_t seed) : rest_(s), state_(seed | 1) {}
    base::Result<std::size_t> Read(const base::Context&, std::string& out, std::size_t max) override {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 17;
      state_ ^= state_ << 5;
      std::size_t n = std::min({rest_.size(), max, std::size_t{1} + state_ % 97});
      out.append(rest_.substr(0, n));
      rest_.remove_prefix(n);
      return n;
    }

   private:
    std::string_view rest_;
    std::uint32_t state_;
  };

  int status_;
  client::Headers headers_;
  std::string body_;
  std::uint32_t seed_;
};

}  // namespace fuzz
