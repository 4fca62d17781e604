// The class registries of the descriptor kinds, filled with the built-in classes on first use.
#include <map>
#include <mutex>
#include <string>

#include "platform/text/cp1252.h"
#include "storage/dict/data_dictionary.h"

namespace tessera {
namespace {

// Holds only while kCustom has the highest value of the enumeration. A kind added after it would
// index past the end of classes_.
constexpr int kKindCount = static_cast<int>(TnxDescriptorKind::kCustom) + 1;

// Each instantiation is a plain function whose address can be stored as a factory. The owner goes
// in through the constructor because some classes use it there: a constant default sizes its value
// from the owning field.
template <typename T>
std::unique_ptr<TnxDictionaryItem> Make(TnxDictionaryItem* owner) {
  return std::make_unique<T>(owner);
}

// True when `item` is an object of the kind's base class.
bool IsOfKind(TnxDescriptorKind kind, const TnxDictionaryItem* item) {
  // The casts also accept derived classes, so a TnxTextKeyFieldDescriptor passes as kKeyField. A
  // null item gives false for every kind.
  switch (kind) {
    case TnxDescriptorKind::kRecord:
      return dynamic_cast<const TnxBaseRecordDescriptor*>(item) != nullptr;
    case TnxDescriptorKind::kBlob:
      return dynamic_cast<const TnxBaseBlobDescriptor*>(item) != nullptr;
    case TnxDescriptorKind::kFile:
      return dynamic_cast<const TnxFileDescriptor*>(item) != nullptr;
    case TnxDescriptorKind::kField:
      return dynamic_cast<const TnxFieldDescriptor*>(item) != nullptr;
    case TnxDescriptorKind::kIndex:
      return dynamic_cast<const TnxIndexDescriptor*>(item) != nullptr;
    case TnxDescriptorKind::kKey:
      return dynamic_cast<const TnxBaseKeyDescriptor*>(item) != nullptr;
    case TnxDescriptorKind::kKeyField:
      return dynamic_cast<const TnxKeyFieldDescriptor*>(item) != nullptr;
    case TnxDescriptorKind::kDefaultValue:
      return dynamic_cast<const TnxBaseDefaultValueDescriptor*>(item) != nullptr;
    case TnxDescriptorKind::kHeap:
      return dynamic_cast<const TnxBaseHeapDescriptor*>(item) != nullptr;
    case TnxDescriptorKind::kBlockHeap:
      return dynamic_cast<const TnxBaseBlockHeapDescriptor*>(item) != nullptr;
    case TnxDescriptorKind::kCustom:
      return dynamic_cast<const TnxBaseCustomDescriptor*>(item) != nullptr;
  }
  return false;
}

// Holds one table per kind, from upper-cased class name to factory. Register and Find take the
// same mutex, so a class can be registered while other threads create descriptors.
class Registry {
 public:
  static Registry& Instance() {
    // A function-local static is initialised once, even when several threads arrive together, so
    // the built-in classes are present before the first Register or Find runs.
    static Registry registry;
    return registry;
  }

  void Register(TnxDescriptorKind kind, std::string_view className, TnxDescriptorFactory factory) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Assignment replaces an existing entry. Registering a built-in name again, in whatever case,
    // makes later lookups return the new factory, while objects already created stay as they are.
    classes_[Index(kind)][Key(className)] = factory;
  }

  TnxDescriptorFactory Find(TnxDescriptorKind kind, std::string_view className) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& map = classes_[Index(kind)];
    const auto it = map.find(Key(className));
    // The pointer is returned by value and the lock ends here, so the factory runs unlocked and
    // may itself use the registry without deadlock.
    return it == map.end() ? nullptr : it->second;
  }

 private:
  // Runs while the static is being initialised, so it must not call Instance(). These names are
  // also looked up when descriptors are read from a stream, so changing one breaks reading of
  // bodies that carry the old name.
  Registry() {
    using K = TnxDescriptorKind;
    Add(K::kRecord, "TnxBaseRecordDescriptor", &Make<TnxBaseRecordDescriptor>);
    Add(K::kRecord, "TnxHeapRecordDescriptor", &Make<TnxHeapRecordDescriptor>);
    Add(K::kBlob, "TnxBaseBlobDescriptor", &Make<TnxBaseBlobDescriptor>);
    Add(K::kBlob, "TnxHeapBlobDescriptor", &Make<TnxHeapBlobDescriptor>);
    Add(K::kFile, "TnxFileDescriptor", &Make<TnxFileDescriptor>);
    Add(K::kField, "TnxFieldDescriptor", &Make<TnxFieldDescriptor>);
    Add(K::kIndex, "TnxIndexDescriptor", &Make<TnxIndexDescriptor>);
    Add(K::kKey, "TnxRefKeyDescriptor", &Make<TnxRefKeyDescriptor>);
    Add(K::kKey, "TnxCompKeyDescriptor", &Make<TnxCompKeyDescriptor>);
    Add(K::kKeyField, "TnxKeyFieldDescriptor", &Make<TnxKeyFieldDescriptor>);
    Add(K::kKeyField, "TnxTextKeyFieldDescriptor", &Make<TnxTextKeyFieldDescriptor>);
    Add(K::kKeyField, "TnxExtTextKeyFieldDescriptor", &Make<TnxExtTextKeyFieldDescriptor>);
    Add(K::kDefaultValue, "TnxConstDefaultValueDescriptor", &Make<TnxConstDefaultValueDescriptor>);
    Add(K::kDefaultValue, "TnxCurrentDateTimeDefaultValueDescriptor",
        &Make<TnxCurrentDateTimeDefaultValueDescriptor>);
    Add(K::kDefaultValue, "TnxEmptyDefaultValueDescriptor", &Make<TnxEmptyDefaultValueDescriptor>);
    Add(K::kHeap, "TnxBaseHeapDescriptor", &Make<TnxBaseHeapDescriptor>);
    Add(K::kBlockHeap, "TnxBaseBlockHeapDescriptor", &Make<TnxBaseBlockHeapDescriptor>);
    Add(K::kCustom, "TnxBaseCustomDescriptor", &Make<TnxBaseCustomDescriptor>);
  }

  // Takes no lock, unlike Register, because only the constructor calls it, before another thread
  // can reach the object.
  void Add(TnxDescriptorKind kind, std::string_view className, TnxDescriptorFactory factory) {
    classes_[Index(kind)][Key(className)] = factory;
  }

  static size_t Index(TnxDescriptorKind kind) { return static_cast<size_t>(kind); }
  // Class names are found without regard to case.
  static std::string Key(std::string_view className) {
    // Storing and finding both pass through here: "TnxFileDescriptor" and "tnxfiledescriptor" both
    // become "TNXFILEDESCRIPTOR".
    return platform::Cp1252UpperCase(className);
  }

  mutable std::mutex mutex_;
  // Indexed by kind, so the same class name can stand under two kinds without a clash.
  std::map<std::string, TnxDescriptorFactory> classes_[kKindCount];
};

}  // namespace

// The result begins the error text of CreateDescriptor, as in "KeyDescriptor class is not
// supported: Foo".
std::string_view DescriptorKindName(TnxDescriptorKind kind) {
  switch (kind) {
    case TnxDescriptorKind::kRecord:
      return "RecordDescriptor";
    case TnxDescriptorKind::kBlob:
      return "BlobDescriptor";
    case TnxDescriptorKind::kFile:
      return "FileDescriptor";
    case TnxDescriptorKind::kField:
      return "FieldDescriptor";
    case TnxDescriptorKind::kIndex:
      return "IndexDescriptor";
    case TnxDescriptorKind::kKey:
      return "KeyDescriptor";
    case TnxDescriptorKind::kKeyField:
      return "KeyFieldDescriptor";
    case TnxDescriptorKind::kDefaultValue:
      return "DefaultValueDescriptor";
    case TnxDescriptorKind::kHeap:
      return "HeapDescriptor";
    case TnxDescriptorKind::kBlockHeap:
      return "BlockHeapDescriptor";
    case TnxDescriptorKind::kCustom:
      return "CustomDescriptor";
  }
  return "Descriptor";
}

void RegisterDescriptorClass(TnxDescriptorKind kind, std::string_view className,
                             TnxDescriptorFactory factory) {
  Registry::Instance().Register(kind, className, factory);
}

bool IsDescriptorClassRegistered(TnxDescriptorKind kind, std::string_view className) {
  // A class registered with a null factory also counts as not registered.
  return Registry::Instance().Find(kind, className) != nullptr;
}

std::unique_ptr<TnxDictionaryItem> CreateDescriptor(TnxDescriptorKind kind,
                                                    std::string_view className,
                                                    TnxDictionaryItem* owner) {
  const TnxDescriptorFactory factory = Registry::Instance().Find(kind, className);
  std::unique_ptr<TnxDictionaryItem> item;
  if (factory != nullptr) item = factory(owner);
  // One error covers three cases: an unknown name, a factory that returned null, and an object of
  // another kind, which is destroyed as the exception leaves. Callers may therefore cast the
  // result to the kind's base class.
  if (item == nullptr || !IsOfKind(kind, item.get())) {
    const std::string kindName(DescriptorKindName(kind));
    // A string_view need not end in a null character, which %s requires, so the name is copied
    // first.
    const std::string name(className);
    throw EnxDataDictionaryException(nxe_UnsupportedDictionaryDescriptor,
                                     "%s class is not supported: %s", kindName.c_str(),
                                     name.c_str());
  }
  return item;
}

}  // namespace tessera
