// The exceptions of the data dictionary: every failure to build, validate, read or write a
// dictionary is an EnxDataDictionaryException carrying the error code and the system's text.
#pragma once

#include "infra/exception.h"

namespace tessera {

// Errors of the data dictionary.
class EnxDataDictionaryException : public EnxBaseException {
 public:
  using EnxBaseException::EnxBaseException;
};

// A stored dictionary (or any component stream) that cannot be read: always code 15498
// (nxe_IncompatibleStream) with the standard text "Incompatible stream".
class EnxDictionaryStreamError : public EnxDataDictionaryException {
 public:
  EnxDictionaryStreamError() : EnxDataDictionaryException(nxe_IncompatibleStream) {}
};

}  // namespace tessera
