/*
 * Builds the client's errors as a chain in which a malformed answer wraps an unavailable device
 * and each text begins with the text of the error it wraps.
 */
#include "app/pkg/client/errors.h"

#include <string>

#include "app/pkg/client/client.h"

namespace client {

namespace {

// The rest goes in as an argument and not as the format, so braces inside it stay plain text.
base::Error extend(const base::Error& cause, std::string_view rest) { return base::Error::Wrapf(cause, "{}{}", cause, rest); }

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
  static const base::Error e = base::Error::Wrapf(ErrDeviceUnavailable(), "{}: malformed success response", ErrDeviceUnavailable());
  return e;
}

base::Error unavailable(std::string_view rest) { return extend(ErrDeviceUnavailable(), rest); }

base::Error malformed(std::string_view rest) { return extend(ErrMalformedResponse(), rest); }

base::Error transportError(const base::Error& cause) {
  // A contract error is handed on alone; whatever wrapped it is dropped.
  if (const Error* e = cause.Find<Error>()) return e->Err();
  return unavailable(": " + cause.Text());
}

}  // namespace client
