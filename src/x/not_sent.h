// The error of a sending that cannot have reached its peer, for callers
// that count what may have arrived.
//
// Thread-safety: immutable error values, as every Error.
#pragma once

#include <memory>

#include "x/error.h"

namespace pivra {

// Wrapped around the error of a sending none of whose data can have reached
// its peer: a request whose connection, tunnel or handshake was never made,
// or a delivery each of whose requests was refused or never left. Its text
// is its cause's.
class NotSentError : public WrappedError {
 public:
  explicit NotSentError(const Error& cause) : WrappedError(cause.Message(), cause.Node()) {}
};

// `cause` as the error of a sending none of whose data left.
inline Error WrapNotSent(const Error& cause) { return Error(std::make_shared<NotSentError>(cause)); }

// Whether an error says that none of what was being sent left.
inline bool NotSent(const Error& err) { return err.As<NotSentError>() != nullptr; }

}  // namespace pivra
