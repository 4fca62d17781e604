// The auto-increment engine: one 32-bit counter per table, the first 4 bytes of
// header area 2, reached only through the header-access object of the caller's
// transaction. Serves the table's "nxtAutoInc" field and the server's
// auto-increment operations.
//
// Thread-safety: bound to one open table; used in the caller's transaction.
#pragma once

#include <cstdint>
#include <memory>

#include "storage/format/engine_registry.h"
#include "storage/format/file_header.h"

namespace tessera {

// Errors of the auto-increment engines.
class EnxAutoIncEngineException : public EnxServerException {
 public:
  using EnxServerException::EnxServerException;
};

class TnxBaseAutoIncEngine {
 public:
  explicit TnxBaseAutoIncEngine(TnxEngineFile file) : file_(file) {}
  TnxBaseAutoIncEngine(const TnxBaseAutoIncEngine&) = delete;
  TnxBaseAutoIncEngine& operator=(const TnxBaseAutoIncEngine&) = delete;
  virtual ~TnxBaseAutoIncEngine() = default;

  // Sets the counter to 0 in a new file (table creation).
  virtual void InitializeHeader(TnxBaseTransaction& transaction) = 0;
  // Takes block 0 for writing, adds 1 to the counter and returns the new value
  // (1 on a new table). The counter wraps from 4,294,967,295 to 0.
  virtual uint32_t NextAutoInc(TnxBaseTransaction& transaction) = 0;
  // The stored value, read without taking block 0 for writing.
  virtual uint32_t AutoIncValue(TnxBaseTransaction* transaction) = 0;
  // Takes block 0 for writing and stores `value`.
  virtual void SetAutoInc(TnxBaseTransaction& transaction, uint32_t value) = 0;

 protected:
  TnxEngineFile file_;
};

// The auto-increment engine of Tessera 1.x files, registered as "nx1xDefault".
class Tnx1xAutoIncEngine : public TnxBaseAutoIncEngine {
 public:
  // Errors: 15491 "Tnx1xAutoIncEngine can only be used with Tessera 1.x files".
  explicit Tnx1xAutoIncEngine(TnxEngineFile file);

  void InitializeHeader(TnxBaseTransaction& transaction) override;
  uint32_t NextAutoInc(TnxBaseTransaction& transaction) override;
  uint32_t AutoIncValue(TnxBaseTransaction* transaction) override;
  void SetAutoInc(TnxBaseTransaction& transaction, uint32_t value) override;
};

// The registry of auto-increment engines ("autoinc"); "nx1xDefault" is registered.
using TnxAutoIncEngineRegistry = TnxEngineRegistry<TnxBaseAutoIncEngine, TnxEngineFile>;
TnxAutoIncEngineRegistry& AutoIncEngines();

}  // namespace tessera
