// Filter engines: decide whether a record is visible through a cursor.
//
// A cursor holds no filter, one filter, or a TnxFilterHub of several. A filter takes part only
// while it is active; a new filter is inactive until activated. The filter object itself is
// its handle (TnxFilterHandle); nullptr addresses every filter.
//
//   TnxCallbackFilter           accepts when inactive, without a callback, or when the
//                               callback (user data, record) says so.
//   TnxSimpleExpressionFilter   evaluates a filter tree of the platform's data-set filter
//                               format (platform/data/filter_expression.h) on the record.
//   TnxFilterHub                accepts when every member accepts (first refusal stops);
//                               active when any member is.
//
// Stream form (WriteToStream / CreateFromStream, for transport): the class name (a length
// byte and the characters), a version byte 1, the tree size (uint16, little-endian) and the
// tree. Reading another version fails with "Unknow stream format" (code 15498).
//
// Thread-safety: a filter belongs to one cursor and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "server/server_abstract.h"
#include "storage/dict/data_dictionary.h"

namespace tessera {

class TnxBaseFilterEngine {
 public:
  TnxBaseFilterEngine() = default;
  TnxBaseFilterEngine(const TnxBaseFilterEngine&) = delete;
  TnxBaseFilterEngine& operator=(const TnxBaseFilterEngine&) = delete;
  virtual ~TnxBaseFilterEngine() = default;

  // Whether the filter takes part in deciding.
  virtual bool IsActive() const { return active_; }
  virtual bool IsInactive() const { return !IsActive(); }

  // Reads a filter written by WriteToStream. Errors: 15498 "Unknow stream format" for another
  // version, an unknown class or a short stream.
  static std::unique_ptr<TnxBaseFilterEngine> CreateFromStream(std::span<const uint8_t> bytes);
  // Appends the stream form to `out`. Answers 12289 in the base (0 when written).
  virtual int32_t WriteToStream(std::vector<uint8_t>& out) const;

  // A copy with the same activity (and dictionary).
  virtual std::unique_ptr<TnxBaseFilterEngine> Clone() const = 0;
  // The dictionary of the records it will see (borrowed; outlives the filter's use).
  virtual void SetDictionary(const TnxDataDictionary* dictionary) { dictionary_ = dictionary; }
  // Whether `record` is visible. Called only while IsActive().
  // Errors: evaluation errors of a malformed tree raise EnxServerException 9986.
  virtual bool AcceptRecord(const uint8_t* record) = 0;

  // Removes the filter `handle` (nullptr: all) from what `ownerSlot` holds: this filter itself
  // (the slot is emptied) or, for a hub, a member (freed; one member left replaces the hub in
  // the slot, none empties it). Answers 0 or 10050 ("Filter handle is invalid").
  virtual int32_t Remove(TnxFilterHandle handle, std::unique_ptr<TnxBaseFilterEngine>& ownerSlot);
  // Activates / deactivates the filter `handle` (nullptr: all). 10050 when unknown.
  virtual int32_t Activate(TnxFilterHandle handle);
  virtual int32_t Deactivate(TnxFilterHandle handle);
  // Whether `handle` names this filter (or a member).
  virtual bool Knows(TnxFilterHandle handle) const { return handle == this; }

  TnxFilterHandle Handle() const { return this; }
  const TnxDataDictionary* Dictionary() const { return dictionary_; }

 protected:
  bool active_ = false;
  const TnxDataDictionary* dictionary_ = nullptr;
};

class TnxCallbackFilter : public TnxBaseFilterEngine {
 public:
  TnxCallbackFilter(void* userData, TnxFilterCallback callback)
      : userData_(userData), callback_(std::move(callback)) {}
  std::unique_ptr<TnxBaseFilterEngine> Clone() const override;
  bool AcceptRecord(const uint8_t* record) override;

 private:
  void* userData_;
  TnxFilterCallback callback_;
};

class TnxSimpleExpressionFilter : public TnxBaseFilterEngine {
 public:
  // Copies the tree. Errors: 9986 when the tree's header is malformed (sizes and offsets).
  explicit TnxSimpleExpressionFilter(std::span<const uint8_t> tree);
  std::unique_ptr<TnxBaseFilterEngine> Clone() const override;
  bool AcceptRecord(const uint8_t* record) override;
  int32_t WriteToStream(std::vector<uint8_t>& out) const override;
  const std::vector<uint8_t>& Tree() const { return tree_; }

 private:
  std::vector<uint8_t> tree_;
};

class TnxFilterHub : public TnxBaseFilterEngine {
 public:
  TnxFilterHub() = default;
  // Adds a member (ownership passes); it gets the hub's dictionary.
  void AddFilter(std::unique_ptr<TnxBaseFilterEngine> filter);
  size_t Count() const { return members_.size(); }
  TnxBaseFilterEngine& Member(size_t i) const { return *members_[i]; }

  bool IsActive() const override;
  std::unique_ptr<TnxBaseFilterEngine> Clone() const override;
  void SetDictionary(const TnxDataDictionary* dictionary) override;
  bool AcceptRecord(const uint8_t* record) override;
  int32_t Remove(TnxFilterHandle handle, std::unique_ptr<TnxBaseFilterEngine>& ownerSlot) override;
  int32_t Activate(TnxFilterHandle handle) override;
  int32_t Deactivate(TnxFilterHandle handle) override;
  bool Knows(TnxFilterHandle handle) const override;

 private:
  std::vector<std::unique_ptr<TnxBaseFilterEngine>> members_;
};

}  // namespace tessera
