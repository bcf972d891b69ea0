// The updater's failures. Callers rely on the display text (and, for installation, on whether
// the folder could not be written). Every text except the not-writable one, which names the folder
// for the user, is fixed wording without URLs, host names or paths, so that what a caller reads
// in it comes from the kind of failure and not from an address that happens to hold some word.
#pragma once

#include <expected>
#include <string>

namespace corvane::updater {

struct UpdaterError {
  enum class Kind {
    Configuration,      // the updater was set up wrongly (endpoints, key)
    Network,            // no answer: resolving, connecting, timing out, broken transfers
    Server,             // an answer that is not the document asked for (status, size, certificate)
    Feed,               // the release description does not read
    Verification,       // the package's signature does not hold
    Install,            // the package could not be put in place
    FolderNotWritable,  // the executable's folder refuses new files
  };
  Kind kind = Kind::Configuration;
  std::string message;  // the display text
};

template <class T>
using UpdaterResult = std::expected<T, UpdaterError>;

inline std::unexpected<UpdaterError> updater_error(UpdaterError::Kind kind, std::string message) {
  return std::unexpected(UpdaterError{kind, std::move(message)});
}

}  // namespace corvane::updater
