// Error codes of the storage side and their message texts.
//
// Every failure below the client layer is a signed 32-bit code; 0 is success. A code is a
// category in its high byte and a number in its low byte (8455 is 0x2107: category 0x21,
// number 0x07). nxErrorMessage() gives the text a user sees for a code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessera {

constexpr int32_t nxe_NoError = 0;

constexpr int32_t nxe_IllegalReentry = 8455;                    // 0x2107
constexpr int32_t nxe_BOF = 8705;                               // 0x2201
constexpr int32_t nxe_EOF = 8706;                               // 0x2202
constexpr int32_t nxe_RecDeleted = 8708;                        // 0x2204
constexpr int32_t nxe_NoCurrentRecord = 8709;                   // 0x2205
constexpr int32_t nxe_RecordNotFound = 8710;                    // 0x2206
constexpr int32_t nxe_EndOfBlob = 8711;                         // 0x2207
constexpr int32_t nxe_ObjectNotFound = 8712;                    // 0x2208
constexpr int32_t nxe_CorruptFile = 8962;                       // 0x2302
constexpr int32_t nxe_ReadFailure = 9217;                       // 0x2401
constexpr int32_t nxe_WriteFailure = 9218;                      // 0x2402
constexpr int32_t nxe_FileInUse = 9221;                         // 0x2405
constexpr int32_t nxe_OutOfMemory = 9473;                       // 0x2501
constexpr int32_t nxe_TableFull = 9479;                         // 0x2507
constexpr int32_t nxe_TooManyIndexes = 9487;                    // 0x250F
constexpr int32_t nxe_KeyViolation = 9729;                      // 0x2601
constexpr int32_t nxe_FieldValueRequired = 9732;                // 0x2604
constexpr int32_t nxe_MasterHasDetails = 9734;                  // 0x2606
constexpr int32_t nxe_FieldBlank = 9740;                        // 0x260C
constexpr int32_t nxe_InvalidParameter = 9986;                  // 0x2702
constexpr int32_t nxe_InvalidHandle = 9990;                     // 0x2706
constexpr int32_t nxe_CannotOpenFile = 9992;                    // 0x2708
constexpr int32_t nxe_NoSuchIndex = 9997;                       // 0x270D
constexpr int32_t nxe_InvalidBlobOffset = 9998;                 // 0x270E
constexpr int32_t nxe_InvalidDescriptorNumber = 9999;           // 0x270F
constexpr int32_t nxe_InvalidFieldType = 10000;                 // 0x2710
constexpr int32_t nxe_InvalidFieldDescriptor = 10001;           // 0x2711
constexpr int32_t nxe_InvalidFieldTransformation = 10002;       // 0x2712
constexpr int32_t nxe_InvalidRecordStructure = 10003;           // 0x2713
constexpr int32_t nxe_InvalidDescriptor = 10004;                // 0x2714
constexpr int32_t nxe_NameNotUnique = 10009;                    // 0x2719
constexpr int32_t nxe_UnknownDatabase = 10014;                  // 0x271E
constexpr int32_t nxe_AliasDirectoryMissing = 10018;            // 0x2722
constexpr int32_t nxe_TranslateOutOfBounds = 10019;             // 0x2723
constexpr int32_t nxe_CursorOfOtherTable = 10020;               // 0x2724
constexpr int32_t nxe_BookmarkMismatch = 10021;                 // 0x2725
constexpr int32_t nxe_InvalidIndexDescriptor = 10023;           // 0x2727
constexpr int32_t nxe_NoSuchTable = 10024;                      // 0x2728
constexpr int32_t nxe_IndexExists = 10027;                      // 0x272B
constexpr int32_t nxe_InvalidBlobLength = 10029;                // 0x272D
constexpr int32_t nxe_InvalidBlobHandle = 10030;                // 0x272E
constexpr int32_t nxe_TableOpen = 10031;                        // 0x272F
constexpr int32_t nxe_UnknownUserOrPassword = 10036;            // 0x2734
constexpr int32_t nxe_InvalidFieldName = 10038;                 // 0x2736
constexpr int32_t nxe_InvalidTableName = 10039;                 // 0x2737
constexpr int32_t nxe_InvalidFileExtension = 10042;             // 0x273A
constexpr int32_t nxe_InvalidFilterHandle = 10050;              // 0x2742
constexpr int32_t nxe_RecordLocked = 10241;                     // 0x2801
constexpr int32_t nxe_FileLocked = 10245;                       // 0x2805
constexpr int32_t nxe_LockTimeout = 10249;                      // 0x2809
constexpr int32_t nxe_NoExclusiveAccess = 10253;                // 0x280D
constexpr int32_t nxe_Deadlock = 10255;                         // 0x280F
constexpr int32_t nxe_TransactionInProgress = 10256;            // 0x2810
constexpr int32_t nxe_NoTransaction = 10257;                    // 0x2811
constexpr int32_t nxe_RecordLockFailed = 10258;                 // 0x2812
constexpr int32_t nxe_RecordChanged = 10259;                    // 0x2813
constexpr int32_t nxe_RecordDeletedOrMoved = 10260;             // 0x2814
constexpr int32_t nxe_InsufficientTableRights = 10498;          // 0x2902
constexpr int32_t nxe_DatabaseReadOnly = 10501;                 // 0x2905
constexpr int32_t nxe_FieldReadOnly = 10502;                    // 0x2906
constexpr int32_t nxe_EncryptionNotSupported = 10503;           // 0x2907
constexpr int32_t nxe_NotABlob = 10753;                         // 0x2A01
constexpr int32_t nxe_NotApplicable = 10756;                    // 0x2A04
constexpr int32_t nxe_DifferentSessions = 10760;                // 0x2A08
constexpr int32_t nxe_TableReadOnly = 10763;                    // 0x2A0B
constexpr int32_t nxe_NoAssociatedIndex = 10764;                // 0x2A0C
constexpr int32_t nxe_UnknownOSError = 11047;                   // 0x2B27
constexpr int32_t nxe_NoServerEngine = 11114;                   // 0x2B6A
constexpr int32_t nxe_LostCommunication = 11276;                // 0x2C0C
constexpr int32_t nxe_CannotConnect = 11278;                    // 0x2C0E
constexpr int32_t nxe_GeneralBlobError = 11896;                 // 0x2E78
constexpr int32_t nxe_IncompatibleServerVersion = 12039;        // 0x2F07
constexpr int32_t nxe_HigherTableLevelRequired = 12040;         // 0x2F08
constexpr int32_t nxe_CapabilityNotSupported = 12289;           // 0x3001
constexpr int32_t nxe_BlobModified = 13058;                     // 0x3302
constexpr int32_t nxe_TableExists = 13060;                      // 0x3304
constexpr int32_t nxe_UpdateAborted = 13062;                    // 0x3306
constexpr int32_t nxe_FileInvalidData = 15360;                  // 0x3C00
constexpr int32_t nxe_FileCloseFailed = 15363;                  // 0x3C03
constexpr int32_t nxe_FileCopyFailed = 15392;                   // 0x3C20
constexpr int32_t nxe_FileDeleteFailed = 15393;                 // 0x3C21
constexpr int32_t nxe_FileRenameFailed = 15394;                 // 0x3C22
constexpr int32_t nxe_BadBlockNumber = 15409;                   // 0x3C31
constexpr int32_t nxe_BadRecordReference = 15412;               // 0x3C34
constexpr int32_t nxe_NotDataBlock = 15413;                     // 0x3C35
constexpr int32_t nxe_NoFileHeaderAccess = 15414;               // 0x3C36
constexpr int32_t nxe_NewerTableVersion = 15415;                // 0x3C37
constexpr int32_t nxe_NotHeapBlock = 15416;                     // 0x3C38
constexpr int32_t nxe_NotStreamBlock = 15421;                   // 0x3C3D
constexpr int32_t nxe_NotIndexBlock = 15424;                    // 0x3C40
constexpr int32_t nxe_IndexNumberOutOfRange = 15425;            // 0x3C41
constexpr int32_t nxe_FileBlobOpenFailed = 15440;               // 0x3C50
constexpr int32_t nxe_FileBlobReadFailed = 15441;               // 0x3C51
constexpr int32_t nxe_FileBlobCloseFailed = 15442;              // 0x3C52
constexpr int32_t nxe_TransactionCorrupt = 15443;               // 0x3C53
constexpr int32_t nxe_FilterTimeout = 15444;                    // 0x3C54
constexpr int32_t nxe_Timeout = 15461;                          // 0x3C65
constexpr int32_t nxe_NotConnected = 15465;                     // 0x3C69
constexpr int32_t nxe_IncompatibleDictionaries = 15488;         // 0x3C80
constexpr int32_t nxe_SameTable = 15489;                        // 0x3C81
constexpr int32_t nxe_BlobTooLarge = 15490;                     // 0x3C82
constexpr int32_t nxe_IncompatibleSubEngine = 15491;            // 0x3C83
constexpr int32_t nxe_InvalidSegment = 15492;                   // 0x3C84
constexpr int32_t nxe_SegmentDeleted = 15493;                   // 0x3C85
constexpr int32_t nxe_MaxKeySizeExceeded = 15494;               // 0x3C86
constexpr int32_t nxe_MaxRecordSizeExceeded = 15495;            // 0x3C87
constexpr int32_t nxe_TempStorageInvalidBlock = 15496;          // 0x3C88
constexpr int32_t nxe_TempStorageFull = 15497;                  // 0x3C89
constexpr int32_t nxe_IncompatibleStream = 15498;               // 0x3C8A
constexpr int32_t nxe_UnsupportedDictionaryDescriptor = 15499;  // 0x3C8B
constexpr int32_t nxe_DictionaryReadOnly = 15500;               // 0x3C8C
constexpr int32_t nxe_DuplicateAutoIncField = 15501;            // 0x3C8D
constexpr int32_t nxe_ObjectInUse = 15502;                      // 0x3C8E
constexpr int32_t nxe_SubEngineNotSupported = 15503;            // 0x3C8F
constexpr int32_t nxe_FileHeaderAccessNotSupported = 15504;     // 0x3C90
constexpr int32_t nxe_TransportServerNameNotSet = 15505;        // 0x3C91
constexpr int32_t nxe_DuplicateRecRevField = 15506;             // 0x3C92
constexpr int32_t nxe_UnexpectedException = 15521;              // 0x3CA1
constexpr int32_t nxe_MessageUnrecognized = 15522;              // 0x3CA2

// Carried by an exception that was raised with code 0: the server answers this code instead
// of "success" so that a failure is never reported as success. Not in the message table, so
// its text is the unknown-code text.
constexpr int32_t nxe_UnknownExceptionCode = 15520;  // 0x3CA0

// The text of a code that has no entry in the message table.
inline constexpr std::string_view kUnknownErrorCodeMessage =
    "Unknown (server exception object has unknown error code)";

// Returns the message text of `code`, or kUnknownErrorCodeMessage when the code is not in the
// table (this includes 0 and 15520). Thread-safe.
std::string nxErrorMessage(int32_t code);

// True when `code` has its own entry in the message table. Thread-safe.
bool nxIsKnownErrorCode(int32_t code);

// The category (high byte of the low 16 bits) and the number within it (low byte) of a code.
constexpr uint8_t nxErrorCategory(int32_t code) {
  return static_cast<uint8_t>((static_cast<uint32_t>(code) >> 8) & 0xFFu);
}
constexpr uint8_t nxErrorNumber(int32_t code) {
  return static_cast<uint8_t>(static_cast<uint32_t>(code) & 0xFFu);
}

}  // namespace tessera
