// Helpers for the report generator tests: compiling a template held in memory, a small
// evaluation context over memory data sets, and a copy pass for templates without tags.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/memory_dataset.h"
#include "report/base/options.h"
#include "report/commands/command_list.h"
#include "report/compile/compiler.h"
#include "report/func/evaluator.h"
#include "report/rtf/header_tables.h"
#include "report/rtf/scanner.h"
#include "report/rtf/template_text.h"

namespace rg::testing {

// One compiled template with everything that compilation produced.
struct Compiled {
  TRgTemplateText text;
  TRgHeaderTables tables;
  TRgCommandList commands;
  TRgBlocks blocks;
};

class Context : public TRgEvalContext {
 public:
  TRgVariables vars;
  std::vector<platform::TDataSet*> dataSets;
  std::vector<std::string> names;
  TRgUDFList* udfs = nullptr;
  bool reset = true;

  TRgAliasList Aliases() const { return TRgAliasList(names); }
  TRgVariables& Variables() override { return vars; }
  int DataSetIndex(std::string_view alias) override { return Aliases().Lookup(alias); }
  platform::TDataSet* DataSetAt(int index) override {
    return dataSets[static_cast<std::size_t>(index)];
  }
  bool AccumulatorsReset() override { return reset; }
  const TRgUDFList* UDFList() override { return udfs; }

  void AddDataSet(platform::TDataSet* ds) {
    dataSets.push_back(ds);
    names.push_back(ds->Name());
  }
};

inline std::unique_ptr<Compiled> Compile(const std::string& rtf, const Context& ctx,
                                         TRgRTFOptions options = TRgRTFOptions::Default(),
                                         uint8_t charset = 1) {
  auto c = std::make_unique<Compiled>();
  c->text = TRgTemplateText(rtf);
  TRgRtfScanner scanner(c->text, &c->tables, &c->commands, charset);
  const TRgAliasList aliases = ctx.Aliases();
  TRgCompiler compiler(&scanner, &c->commands, &c->blocks, &aliases, ctx.udfs, options);
  compiler.CompileTemplate();
  return c;
}

// A template holding one tag.
inline std::string OneTag(const std::string& tagText) { return "{\\rtf1 \\\\" + tagText + "\\\\}"; }

// Copies text runs and literal blocks, records header places, and assembles the output.
// Requires: the template has no tags.
inline std::string CopyPass(Compiled& c) {
  std::string intermediate;
  std::size_t from = 0;
  for (const TRgCommand& cmd : c.commands.commands) {
    switch (cmd.kind) {
      case TRgCommandKind::ckText:
      case TRgCommandKind::ckLiteralBlock:
        intermediate.append(c.text.Bytes().substr(from, cmd.end - from));
        break;
      case TRgCommandKind::ckFontTable:
        c.tables.AddPlace(TRgTableKind::tkFontTable, intermediate.size());
        break;
      case TRgCommandKind::ckColorTable:
        c.tables.AddPlace(TRgTableKind::tkColorTable, intermediate.size());
        break;
      case TRgCommandKind::ckStyleSheet:
        c.tables.AddPlace(TRgTableKind::tkStyleSheet, intermediate.size());
        break;
      case TRgCommandKind::ckInfo:
        c.tables.AddPlace(TRgTableKind::tkInfo, intermediate.size());
        break;
      default:
        break;
    }
    from = cmd.end;
  }
  platform::TMemoryStream out;
  c.tables.Assemble(intermediate, out);
  return out.Bytes();
}

// Whether `rtf` keeps its groups balanced as a reader sees them: unescaped braces never close more
// groups than are open and all are closed at the end; "\binN" data are stepped over. On failure
// `*why` says where.
inline bool BalancedRtf(std::string_view rtf, std::string* why) {
  long depth = 0;
  for (std::size_t i = 0; i < rtf.size(); ++i) {
    const char c = rtf[i];
    if (c == '\\') {
      if (rtf.compare(i + 1, 3, "bin") == 0 && i + 4 < rtf.size() && rtf[i + 4] >= '0' &&
          rtf[i + 4] <= '9') {
        std::size_t j = i + 4;
        std::size_t count = 0;
        while (j < rtf.size() && rtf[j] >= '0' && rtf[j] <= '9')
          count = count * 10 + (rtf[j++] - '0');
        if (j < rtf.size() && rtf[j] == ' ') ++j;
        i = j + count - 1;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}' && --depth < 0) {
      *why = "a group closed that was not open, at byte " + std::to_string(i);
      return false;
    }
  }
  if (depth != 0) *why = std::to_string(depth) + " group(s) left open at the end";
  return depth == 0;
}

#define EXPECT_BALANCED_RTF(rtf)                                   \
  do {                                                             \
    std::string why_;                                              \
    EXPECT_TRUE(::rg::testing::BalancedRtf((rtf), &why_)) << why_; \
  } while (0)

// Expects `action` to throw an E whose message is `message`.
template <class E = std::runtime_error, class F>
void ExpectMessage(F&& action, const std::string& message, const std::string& where) {
  try {
    action();
    ADD_FAILURE() << "no error for " << where;
  } catch (const E& e) {
    EXPECT_EQ(e.what(), message) << where;
  }
}

// Evaluates the first function command of `c`; returns its value's text ("<nil>" for none).
inline std::string EvalFirst(Compiled& c, Context& ctx, TRgValueType* type = nullptr) {
  for (std::size_t i = 0; i < c.commands.commands.size(); ++i) {
    if (c.commands.commands[i].kind != TRgCommandKind::ckFunction) continue;
    TRgEvaluator ev(ctx);
    std::size_t next = 0;
    TRgEvalResult r = ev.Evaluate(c.commands, i, &next);
    if (!r.value) return "<nil>";
    if (type != nullptr) *type = r.value->Type();
    return r.value->AsText();
  }
  return "<no function>";
}

}  // namespace rg::testing
