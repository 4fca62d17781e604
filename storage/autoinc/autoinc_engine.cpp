/*
 * Keeps a table's auto-increment counter in the file header and reads it afresh on every call, so
 * the engine object caches no value. The registry at the end builds engines by name, and the
 * constructor checks the file's signature before any method can touch the header.
 */
#include "storage/autoinc/autoinc_engine.h"

#include "storage/dict/data_dictionary.h"

namespace tessera {

namespace {
uint8_t* Counter(const TnxBaseFileHeaderAccess& header) {
  return header.Area(TnxHeaderArea::AutoIncEngine) + kAutoIncAreaValue;
}
}  // namespace

Tnx1xAutoIncEngine::Tnx1xAutoIncEngine(TnxEngineFile file) : TnxBaseAutoIncEngine(file) {
  if (file.format.Signature() != std::array<char, 4>{'N', 'X', '!', '1'}) {
    throw EnxAutoIncEngineException(nxe_IncompatibleSubEngine,
                                    "%s can only be used with Tessera 1.x files",
                                    "Tnx1xAutoIncEngine");
  }
}

void Tnx1xAutoIncEngine::InitializeHeader(TnxBaseTransaction& transaction) {
  auto header = file_.AccessHeader(&transaction, true);
  putU32(Counter(*header), 0);
}

uint32_t Tnx1xAutoIncEngine::NextAutoInc(TnxBaseTransaction& transaction) {
  auto header = file_.AccessHeader(&transaction, true);
  // The counter holds the last number given out, not the next free one: a stored 41 becomes 42,
  // which is both written back and returned.
  const uint32_t value = getU32(Counter(*header)) + 1;
  putU32(Counter(*header), value);
  return value;
}

uint32_t Tnx1xAutoIncEngine::AutoIncValue(TnxBaseTransaction* transaction) {
  auto header = file_.AccessHeader(transaction, false);
  return getU32(Counter(*header));
}

void Tnx1xAutoIncEngine::SetAutoInc(TnxBaseTransaction& transaction, uint32_t value) {
  auto header = file_.AccessHeader(&transaction, true);
  putU32(Counter(*header), value);
}

TnxAutoIncEngineRegistry& AutoIncEngines() {
  // Built once on first use, even with concurrent callers, and never deleted, so it stays usable
  // while other static objects are destroyed at exit.
  static TnxAutoIncEngineRegistry* registry = [] {
    auto* r = new TnxAutoIncEngineRegistry("autoinc");
    r->Register(std::string(kDefaultEngineName), [](TnxEngineFile file) {
      return std::unique_ptr<TnxBaseAutoIncEngine>(new Tnx1xAutoIncEngine(file));
    });
    return r;
  }();
  return *registry;
}

}  // namespace tessera
