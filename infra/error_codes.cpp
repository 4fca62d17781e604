/*
 * Turns numeric error codes into readable messages by searching a constant table. The table is
 * laid out in ascending order of code, and the build fails if that order is broken, because the
 * search depends on it. Both public functions go through the same private lookup, one to fetch the
 * text and the other only to learn whether an entry exists. Nothing here changes at run time, so
 * calls share no mutable state and need no set-up or particular order.
 */
#include "infra/error_codes.h"

#include <algorithm>
#include <iterator>

namespace tessera {
namespace {

// One row of the message table. Both members are plain values that can be built at compile time,
// which lets the whole table be constexpr and the order check below run during the build.
struct ErrorText {
  // The sort and search key. The rows are written with symbolic names, so a new row's place
  // follows from the numeric value of its constant, not from its name or its subject.
  int32_t code;
  // A view of a string literal, which lives as long as the program, so the row owns nothing and
  // nothing has to be freed. Text put here must have that same lifetime; a view of a temporary
  // string would dangle.
  std::string_view text;
};

// Sorted by code, so that a lookup is a binary search.
constexpr ErrorText kErrorTexts[] = {
    {nxe_IllegalReentry, "System has been illegally re-entered."},
    {nxe_BOF, "At beginning of table."},
    {nxe_EOF, "At end of table."},
    {nxe_RecDeleted, "Record/Key deleted."},
    {nxe_NoCurrentRecord, "No current record."},
    {nxe_RecordNotFound, "Could not find record."},
    {nxe_EndOfBlob, "End of BLOB."},
    {nxe_ObjectNotFound, "Could not find object."},
    {nxe_CorruptFile, "Corrupt file - other than header."},
    {nxe_ReadFailure, "Read failure."},
    {nxe_WriteFailure, "Write failure."},
    {nxe_FileInUse, "Cannot access file. File may be in use by another process."},
    {nxe_OutOfMemory, "Insufficient memory for this operation."},
    {nxe_TableFull, "Table is full."},
    {nxe_TooManyIndexes, "Too many indexes on table."},
    {nxe_KeyViolation, "Key violation."},
    {nxe_FieldValueRequired, "Field value required."},
    {nxe_MasterHasDetails, "Master has detail records. Cannot delete or modify."},
    {nxe_FieldBlank, "Field is blank."},
    {nxe_InvalidParameter, "Invalid parameter."},
    {nxe_InvalidHandle, "Invalid handle to the function."},
    {nxe_CannotOpenFile, "Cannot open file."},
    {nxe_NoSuchIndex, "Index does not exist."},
    {nxe_InvalidBlobOffset, "Invalid offset into the BLOB."},
    {nxe_InvalidDescriptorNumber, "Invalid descriptor number."},
    {nxe_InvalidFieldType, "Invalid field type."},
    {nxe_InvalidFieldDescriptor, "Invalid field descriptor."},
    {nxe_InvalidFieldTransformation, "Invalid field transformation."},
    {nxe_InvalidRecordStructure, "Invalid record structure."},
    {nxe_InvalidDescriptor, "Invalid descriptor."},
    {nxe_NameNotUnique, "Name not unique in this context."},
    {nxe_UnknownDatabase, "Unknown database."},
    {nxe_AliasDirectoryMissing, "The alias references a directory that does not exist."},
    {nxe_TranslateOutOfBounds, "Translate Error. Value out of bounds."},
    {nxe_CursorOfOtherTable, "Cannot set cursor of one table to another."},
    {nxe_BookmarkMismatch, "Bookmarks do not match table."},
    {nxe_InvalidIndexDescriptor, "Invalid index descriptor."},
    {nxe_NoSuchTable, "Table does not exist."},
    {nxe_IndexExists, "Index already exists."},
    {nxe_InvalidBlobLength, "Invalid BLOB length."},
    {nxe_InvalidBlobHandle, "Invalid BLOB handle in record buffer."},
    {nxe_TableOpen, "Table is open."},
    {nxe_UnknownUserOrPassword, "Unknown user name or password."},
    {nxe_InvalidFieldName, "Invalid field name."},
    {nxe_InvalidTableName, "Invalid table name."},
    {nxe_InvalidFileExtension, "Invalid file extension."},
    {nxe_InvalidFilterHandle, "Filter handle is invalid"},
    {nxe_RecordLocked, "Record locked by another user."},
    {nxe_FileLocked, "File is locked."},
    {nxe_LockTimeout, "Lock time out."},
    {nxe_NoExclusiveAccess, "Object cannot be opened for exclusive use."},
    {nxe_Deadlock, "A deadlock was detected. You need to rollback this transaction."},
    {nxe_TransactionInProgress, "A user transaction is already in progress."},
    {nxe_NoTransaction, "No user transaction is currently in progress."},
    {nxe_RecordLockFailed, "Record lock failed."},
    {nxe_RecordChanged, "Couldn't perform the edit because another user changed the record."},
    {nxe_RecordDeletedOrMoved,
     "Couldn't perform the edit because another user deleted or moved the record."},
    {nxe_InsufficientTableRights, "Insufficient table rights for operation. Password required."},
    {nxe_DatabaseReadOnly, "Database is read only."},
    {nxe_FieldReadOnly, "Trying to modify read-only field."},
    {nxe_EncryptionNotSupported, "Encrypted tables not supported."},
    {nxe_NotABlob, "Field is not a BLOB."},
    {nxe_NotApplicable, "Operation not applicable."},
    {nxe_DifferentSessions, "Objects are not owned by the same session."},
    {nxe_TableReadOnly, "Table is read only."},
    {nxe_NoAssociatedIndex, "No associated index."},
    {nxe_UnknownOSError, "Unknown internal operating system error."},
    {nxe_NoServerEngine, "No ServerEngine is connected to the CommandHandler."},
    {nxe_LostCommunication, "Lost communication with network server."},
    {nxe_CannotConnect, "Cannot locate or connect to network server."},
    {nxe_GeneralBlobError, "General BLOB error."},
    {nxe_IncompatibleServerVersion, "Server is incompatible version."},
    {nxe_HigherTableLevelRequired, "Higher table level required"},
    {nxe_CapabilityNotSupported, "Capability not supported."},
    {nxe_BlobModified, "BLOB has been modified."},
    {nxe_TableExists, "Table already exists."},
    {nxe_UpdateAborted, "Update aborted."},
    {nxe_FileInvalidData, "TnxBaseFile contains invalid data"},
    {nxe_FileCloseFailed, "File could not be closed"},
    {nxe_FileCopyFailed, "Error when copying a file"},
    {nxe_FileDeleteFailed, "Error when deleting a file"},
    {nxe_FileRenameFailed, "Error when renaming a file"},
    {nxe_BadBlockNumber, "Block number is either < 0, or >= number of blocks in file"},
    {nxe_BadRecordReference, "Record reference number is invalid"},
    {nxe_NotDataBlock, "Block read from file is not a data block"},
    {nxe_NoFileHeaderAccess,
     "No file header access factories have been registered. You may need to include nx1xAllEngines "
     "in your USES clause."},
    {nxe_NewerTableVersion,
     "The table cannot be opened because it was created with a newer version of Tessera."},
    {nxe_NotHeapBlock, "Block read from file is not a heap block"},
    {nxe_NotStreamBlock, "Block read from file is not a stream block"},
    {nxe_NotIndexBlock, "Block read from file is not an index block"},
    {nxe_IndexNumberOutOfRange, "Index number passed to routine is out of range"},
    {nxe_FileBlobOpenFailed, "An error occurred when opening the external file for a file BLOB"},
    {nxe_FileBlobReadFailed, "An error occurred when reading the external file for a file BLOB"},
    {nxe_FileBlobCloseFailed, "An error occurred when closing the external file for a file BLOB"},
    {nxe_TransactionCorrupt,
     "The transaction was corrupt due to an earlier failure. No commit took place. You need to "
     "rollback this transaction."},
    {nxe_FilterTimeout, "The filter timed out."},
    {nxe_Timeout, "The operation could not be completed in the allotted time."},
    {nxe_NotConnected, "The session is not connected to a server engine."},
    {nxe_IncompatibleDictionaries,
     "The cursor dictionaries are incompatible. Verify the correct field types, lengths, units, "
     "and decimal places have been specified."},
    {nxe_SameTable, "The cursors may not reference the same table for this operation."},
    {nxe_BlobTooLarge, "BLOB size exceeds maximum size."},
    {nxe_IncompatibleSubEngine,
     "Sub-Engine is incompatible with the selected file header structure."},
    {nxe_InvalidSegment, "Invalid segment number"},
    {nxe_SegmentDeleted, "Segment has been deleted"},
    {nxe_MaxKeySizeExceeded, "Maximum key size has been exceeded"},
    {nxe_MaxRecordSizeExceeded, "Maximum record size has been exceeded"},
    {nxe_TempStorageInvalidBlock, "Temporary Storage: Invalid block number"},
    {nxe_TempStorageFull, "Temporary Storage: Full"},
    {nxe_IncompatibleStream, "Incompatible stream"},
    {nxe_UnsupportedDictionaryDescriptor, "Unsupported dictionary descriptor"},
    {nxe_DictionaryReadOnly, "The data dictionary is read only"},
    {nxe_DuplicateAutoIncField, "Duplicated autoinc field"},
    {nxe_ObjectInUse, "Object is currently in use"},
    {nxe_SubEngineNotSupported, "Specified sub-engine is not supported"},
    {nxe_FileHeaderAccessNotSupported, "Specified file header access is not supported"},
    {nxe_TransportServerNameNotSet, "Servername of the transport is not set"},
    {nxe_DuplicateRecRevField, "Duplicated RecRev field"},
    {nxe_UnexpectedException, "Unknown (unexpected exception object raised)"},
    {nxe_MessageUnrecognized, "Message is unrecognized."},
};

// Guards the precondition of the binary search: with a misplaced row, the search could miss codes
// that are in the table. When this fails after an addition, move the new row to its numeric
// position. Two rows with equal codes still pass, because equal neighbours count as sorted; the
// lookup would then return the first of them and the second text would never be shown.
static_assert(std::is_sorted(std::begin(kErrorTexts), std::end(kErrorTexts),
                             [](const ErrorText& a, const ErrorText& b) {
                               // Compares with a strict less-than, as the standard algorithms
                               // require, and in the same ascending direction as the lookup. The
                               // two comparisons have to agree: changing the order in one place
                               // means changing it in the other.
                               return a.code < b.code;
                             }),
              "the message table must be sorted by code");

// Returns a pointer to the matching row, or nullptr when the code has none, which callers must
// test before using it. The pointer refers to the constant table, so it stays valid for the whole
// run and must not be freed.
const ErrorText* FindErrorText(int32_t code) {
  // Finds the first row whose code is not less than the one wanted, which is not yet a match. With
  // codes 10, 20 and 30, looking for 20 stops at 20, looking for 25 stops at 30, and looking for
  // 35 gives the end.
  const auto* it =
      std::lower_bound(std::begin(kErrorTexts), std::end(kErrorTexts), code,
                       [](const ErrorText& entry, int32_t value) { return entry.code < value; });
  // The end test has to come first, since there is no row to read at the end position. The second
  // test rejects a code that falls in a gap, such as 25 in the example above, where the search
  // stopped at the next higher row.
  if (it == std::end(kErrorTexts) || it->code != code) return nullptr;
  return it;
}

}  // namespace

// Gives a text for whatever code is passed and does not raise for an unknown one, so it can be
// used while another error is being reported. The fallback text does not include the number, so a
// caller that needs it must add it.
std::string nxErrorMessage(int32_t code) {
  const ErrorText* entry = FindErrorText(code);
  // The string is built explicitly because a string_view does not convert to std::string by
  // itself. The result is the caller's own copy, which can be changed or extended without touching
  // the table.
  return std::string(entry != nullptr ? entry->text : kUnknownErrorCodeMessage);
}

// Tells a listed code apart from one that would only get the fallback text, without building a
// string. It uses the same lookup as nxErrorMessage, so the two cannot disagree about which codes
// are known.
bool nxIsKnownErrorCode(int32_t code) { return FindErrorText(code) != nullptr; }

}  // namespace tessera
