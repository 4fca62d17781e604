// A scratch directory holding a blank report table "dati.nx1", and helpers for the chain tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/dataset.h"
#include "client/report_chain.h"
#include "platform/file/scratch_dir.h"
#include "server/server_engine.h"
#include "storage/table/report_table.h"

namespace tessera_test {

class ReportTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tessera::WriteBlankReportTable(dir_.File("dati.nx1"));
    chain_ = std::make_unique<tessera::TnxReportChain>(dir_.Path());
  }

  std::string Bytes() const { return ostrevia_test::ScratchDir::ReadAll(dir_.File("dati.nx1")); }
  tessera::TnxTable& Table() { return chain_->Table(); }
  platform::TField* F(const char* name) { return chain_->Table().FieldByName(name); }
  // Closes the chain and opens it again (the file is read anew).
  void Reopen() {
    chain_->Close();
    chain_->Open();
  }

  ostrevia_test::ScratchDir dir_;
  std::unique_ptr<tessera::TnxReportChain> chain_;
};

}  // namespace tessera_test
