// nx1tool info: the header fields of a table file, its engines and streams and its record
// count. The file is opened read-only and never changed.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "storage/table/table_file.h"
#include "storage/stream/stream_engine.h"
#include "tools/nx1tool/command.h"
#include "tools/nx1tool/commands.h"
#include "tools/nx1tool/output.h"
#include "tools/nx1tool/table_access.h"

namespace nx1tool {

namespace {

using tessera::TnxHeaderInfo;

// Gathers the facts about one table into a plain struct and then renders that struct as aligned
// text or as a JSON object. RunInfoCommand hands a callback to RunCommand; the callback opens the
// table for reading, lets Collect fill the struct, closes the table and only then formats. Both
// printers see nothing but the struct, so neither needs the open table, and both append to a
// string buffer that is finished at the end.
constexpr const char* kInfoHelp =
    "usage: nx1tool info FILE [--json] [--passphrase PFILE]\n"
    "\n"
    "Prints the header fields of the table file FILE (signature, version, block size and\n"
    "count, free blocks, transaction stamp), its engines and streams, its record length and\n"
    "record count. The file is only read.\n"
    "\n"
    "  --json           as a JSON object\n"
    "  --passphrase PFILE  the pass phrase of an enciphered table is in PFILE\n"
    "  -h, --help       this text\n";

// A snapshot taken while the table is open. It holds its own strings and numbers, so it stays
// usable after the table is closed.
struct TableInfo {
  std::string file;
  TnxHeaderInfo header;
  uint32_t dictionaryBlock = 0;
  uint32_t dictionaryBytes = 0;
  std::vector<std::string> streams;
  std::string recordEngine;
  uint32_t recordLength = 0;
  uint32_t recordCount = 0;
  uint32_t dataBlocks = 0;
};

TableInfo Collect(TableAccess& access) {
  TableInfo info;
  info.file = access.Path();
  info.header = access.Header();
  info.dictionaryBlock = access.DictionaryBlock();
  // The dictionary is itself kept in a named stream, so its size is the byte count of that stream,
  // narrowed to 32 bits.
  info.dictionaryBytes =
      static_cast<uint32_t>(access.StreamBytes(std::string(tessera::kDictStreamName)));
  info.streams = access.Streams();
  info.recordEngine = tessera::RecordEngineNameOf(access.Dictionary());
  info.recordLength = static_cast<uint32_t>(access.Dictionary().RecordLength());
  info.recordCount = access.RecordCount();
  return info;
}

// The stored version counts ten-thousandths: 21300 gives "2.1300". Four decimals make at least six
// characters, so the width of 5 never adds a blank.
std::string VersionText(uint32_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "%5.4f", version / 10000.0);
  return text;
}

void PrintText(const TableInfo& info, std::string& out) {
  const TnxHeaderInfo& h = info.header;
  const uint32_t blockSize = tessera::BlockSizeFromCode(h.blockSizeCode);
  // Pads each caption with blanks to column 20 so that the values line up: "File:" has 5
  // characters and gets 15 blanks. A caption must not be longer than 20 characters, because the
  // subtraction is unsigned and would wrap to a huge count.
  auto line = [&out](const char* caption, const std::string& value) {
    out += caption;
    out += std::string(20 - std::string_view(caption).size(), ' ');
    out += value;
    out += '\n';
  };
  line("File:", info.file);
  // The length is given explicitly, so exactly four characters are taken and no terminating zero
  // is needed.
  line("Signature:", std::string(h.signature.data(), 4));
  line("Version:", VersionText(h.version) + " (" + std::to_string(h.version) + ")");
  line("Block size:",
       std::to_string(blockSize) + " (code " + std::to_string(h.blockSizeCode) + ")");
  line("Usable block size:", std::to_string(h.usableBlockSize));
  // Widened to 64 bits before multiplying: 1048576 blocks of 4096 bytes are 4294967296 bytes, one
  // more than 32 bits can hold.
  line("Block count:", std::to_string(h.blockCount) + " (" +
                           std::to_string(static_cast<uint64_t>(h.blockCount) * blockSize) +
                           " bytes)");
  line("Free blocks:",
       std::to_string(h.freeBlockCount) +
           (h.freeBlockCount ? " (first " + std::to_string(h.firstFreeBlock) + ")" : ""));
  line("Transaction stamp:", std::to_string(h.stamp));
  line("Encryption engine:", h.encryptionEngine.empty() ? "(none)" : Utf8(h.encryptionEngine));
  line("Stream engine:", Utf8(h.streamEngine));
  line("Record engine:", Utf8(info.recordEngine));
  line("Dictionary:", "block " + std::to_string(info.dictionaryBlock) + ", " +
                          std::to_string(info.dictionaryBytes) + " bytes");
  std::string streams;
  for (const std::string& name : info.streams) {
    if (!streams.empty()) streams += ", ";
    streams += Utf8(name);
  }
  line("Streams:", streams);
  line("Record length:", std::to_string(info.recordLength));
  line("Record count:", std::to_string(info.recordCount));
}

// ordered_json keeps insertion order, so the keys appear as they are assigned here and moving an
// assignment changes the output. The version stays the raw integer, unlike in the text form.
void PrintJson(const TableInfo& info, std::string& out) {
  const TnxHeaderInfo& h = info.header;
  nlohmann::ordered_json j;
  j["file"] = info.file;
  j["signature"] = std::string(h.signature.data(), 4);
  j["version"] = h.version;
  j["block_size_code"] = h.blockSizeCode;
  j["block_size"] = tessera::BlockSizeFromCode(h.blockSizeCode);
  j["usable_block_size"] = h.usableBlockSize;
  j["block_count"] = h.blockCount;
  j["free_blocks"] = h.freeBlockCount;
  // The marker for an empty free list becomes -1, so a reader of the JSON need not know the
  // marker's value. Both arms are wrapped because the conditional operator needs one common type.
  j["first_free_block"] = h.firstFreeBlock == tessera::kNoFreeBlock
                              ? nlohmann::ordered_json(-1)
                              : nlohmann::ordered_json(h.firstFreeBlock);
  j["stamp"] = h.stamp;
  j["encryption_engine"] = Utf8(h.encryptionEngine);
  j["stream_engine"] = Utf8(h.streamEngine);
  j["record_engine"] = Utf8(info.recordEngine);
  j["dictionary_block"] = info.dictionaryBlock;
  j["dictionary_bytes"] = info.dictionaryBytes;
  // Made an array explicitly, so that an empty list prints as [] and not as null.
  nlohmann::ordered_json streams = nlohmann::ordered_json::array();
  for (const std::string& name : info.streams) streams.push_back(Utf8(name));
  j["streams"] = streams;
  j["record_length"] = info.recordLength;
  j["record_count"] = info.recordCount;
  // Invalid UTF-8 becomes the replacement character, where the default handler would throw. This
  // matters for the file name, which goes in without passing through Utf8.
  out += j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  out += '\n';
}

}  // namespace

int RunInfoCommand(int argc, char** argv) {
  const CommandDef def{
      .name = "info",
      .help = kInfoHelp,
      .options = {{"--json"}, {"--passphrase", true}},
  };
  return RunCommand(def, argc, argv, [](const Arguments& args) {
    auto access =
        TableAccess::Open(args.positional[0], TableMode::kRead, args.Value("--passphrase"));
    const TableInfo info = Collect(*access);
    // The table is released before any output, so a slow reader of the output does not keep it
    // open.
    access->Close();
    Output out("-");
    if (args.Has("--json")) {
      PrintJson(info, out.Buffer());
    } else {
      PrintText(info, out.Buffer());
    }
    out.Finish();
    return kExitDone;
  });
}

}  // namespace nx1tool
