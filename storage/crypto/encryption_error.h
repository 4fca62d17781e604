// The exceptions of the encryption engine unit.
//   EnxBaseEncryptionEngineException  errors of the engine registry: 15503 "Unknown encryption
//                                     engine: \"<name>\"", 10009 for a name registered twice
//                                     under one selector, 9986 for a bad selector.
//   Enx1xEncryptionEngineException    errors of the engine: 8962 "Corrupt file - other than
//                                     header." when a block's check words do not match; 10503
//                                     when no pass phrase is configured (encryption_settings.h).
#pragma once

#include "infra/exception.h"

namespace tessera {

class EnxBaseEncryptionEngineException : public EnxBaseException {
 public:
  using EnxBaseException::EnxBaseException;
};

class Enx1xEncryptionEngineException : public EnxBaseEncryptionEngineException {
 public:
  using EnxBaseEncryptionEngineException::EnxBaseEncryptionEngineException;
};

}  // namespace tessera
