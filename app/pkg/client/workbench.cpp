/*
 * Builds the client's error chains: text added to a shared base error keeps that error as its
 * cause, so callers can still test for it. A malformed answer itself wraps the unavailable error
 * and so matches both.
 */
#include "app/pkg/client/workbench.h"

#include <string>

#include "app/pkg/client/client.h"

namespace client {

namespace {

// The cause's text goes into a format string: its braces must not count as fields.
base::Error extend(const base::Error& cause, std::string_view rest) {
  // The leading field takes the cause's text and braces in rest are doubled: ": a{b}" gives "{}:
  // a{{b}}", which formats back to ": a{b}" after the cause.
  std::string f = "{}";
  f.reserve(rest.size() + 2);
  for (char c : rest) {
    f += c;
    if (c == '{' || c == '}') f += c;
  }
  return base::Error::Wrap(f, cause);
}

}  // namespace

const base::Error& ErrDeviceUnavailable() {
  static const base::Error e = base::Error::New("client: device unavailable");
  return e;
}

const base::Error& ErrCommandIDRequired() {
  static const base::Error e = base::Error::New("client: write request requires command_id");
  return e;
}

const base::Error& ErrMalformedResponse() {
  static const base::Error e = base::Error::Wrap("{}: malformed success response", ErrDeviceUnavailable());
  return e;
}

base::Error unavailable(std::string_view rest) { return extend(ErrDeviceUnavailable(), rest); }

base::Error malformed(std::string_view rest) { return extend(ErrMalformedResponse(), rest); }

// A contract error found in the chain wins; otherwise the cause survives only as text.
base::Error transportError(const base::Error& cause) {
  if (const Error* e = Find(cause)) return e->Err();
  return unavailable(": " + cause.Text());
}

}  // namespace client
