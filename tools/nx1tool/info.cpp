#include "tools/nx1tool/info.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "storage/file/posix_file.h"
#include "storage/format/table_file.h"
#include "tools/nx1tool/command.h"

namespace nx1tool {

namespace {

using tessera::TnxHeaderInfo;

constexpr const char* kInfoUsage = "usage: nx1tool info FILE [--json] [--passphrase FILE]\n";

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

TableInfo Collect(const std::string& path) {
  // The file outlives the buffer manager that caches its blocks.
  tessera::TnxDualPosixFile file(path);
  tessera::TnxBufferManager manager;
  // Read only, letting other programs read and write: the tool never changes the file.
  file.Open(0, 1, false, false);
  TableInfo info;
  info.file = path;
  {
    auto table = tessera::TnxTableFile::Open(manager, file);
    info.header = table->Header();
    {
      auto header = table->EngineFile().AccessHeader(nullptr, false);
      info.dictionaryBlock = tessera::getU32(header->Area(tessera::TnxHeaderArea::StreamEngine));
    }
    std::vector<uint8_t> dictionary;
    table->StreamEngine().ReadStream(nullptr, tessera::kDictStreamName, dictionary);
    info.dictionaryBytes = static_cast<uint32_t>(dictionary.size());
    table->StreamEngine().ListStreams(nullptr, info.streams);
    info.recordEngine = tessera::RecordEngineNameOf(table->Dictionary());
    info.recordLength = table->RecordEngine().RecordLength();
    info.recordCount = table->RecordEngine().RecordCount(nullptr);
  }
  manager.ReleaseFile(file);
  file.Close();
  return info;
}

std::string VersionText(uint32_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "%5.4f", version / 10000.0);
  return text;
}

void PrintText(const TableInfo& info, std::ostream& out) {
  const TnxHeaderInfo& h = info.header;
  const uint32_t blockSize = tessera::BlockSizeFromCode(h.blockSizeCode);
  auto line = [&out](const char* caption, const std::string& value) {
    out << caption << std::string(20 - std::string_view(caption).size(), ' ') << value << '\n';
  };
  line("File:", Utf8(info.file));
  line("Signature:", std::string(h.signature.data(), 4));
  line("Version:", VersionText(h.version) + " (" + std::to_string(h.version) + ")");
  line("Block size:",
       std::to_string(blockSize) + " (code " + std::to_string(h.blockSizeCode) + ")");
  line("Usable block size:", std::to_string(h.usableBlockSize));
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

void PrintJson(const TableInfo& info, std::ostream& out) {
  const TnxHeaderInfo& h = info.header;
  nlohmann::ordered_json j;
  j["file"] = Utf8(info.file);
  j["signature"] = std::string(h.signature.data(), 4);
  j["version"] = h.version;
  j["block_size_code"] = h.blockSizeCode;
  j["block_size"] = tessera::BlockSizeFromCode(h.blockSizeCode);
  j["usable_block_size"] = h.usableBlockSize;
  j["block_count"] = h.blockCount;
  j["free_blocks"] = h.freeBlockCount;
  j["first_free_block"] = h.firstFreeBlock == tessera::kNoFreeBlock
                              ? nlohmann::ordered_json(-1)
                              : nlohmann::ordered_json(h.firstFreeBlock);
  j["stamp"] = h.stamp;
  j["encryption_engine"] = Utf8(h.encryptionEngine);
  j["stream_engine"] = Utf8(h.streamEngine);
  j["record_engine"] = Utf8(info.recordEngine);
  j["dictionary_block"] = info.dictionaryBlock;
  j["dictionary_bytes"] = info.dictionaryBytes;
  nlohmann::ordered_json streams = nlohmann::ordered_json::array();
  for (const std::string& name : info.streams) streams.push_back(Utf8(name));
  j["streams"] = streams;
  j["record_length"] = info.recordLength;
  j["record_count"] = info.recordCount;
  out << j.dump(2) << '\n';
}

}  // namespace

int RunInfoCommand(int argc, char** argv, std::ostream& out, std::ostream& err) {
  return RunFileCommand("info", kInfoUsage, argc, argv, out, err,
                        [](const FileArguments& args, std::ostream& os) {
                          const TableInfo info = Collect(args.path);
                          if (args.json) {
                            PrintJson(info, os);
                          } else {
                            PrintText(info, os);
                          }
                        });
}

}  // namespace nx1tool
