/*
 * Runs a compiled command list and appends the resulting RTF to the output, copying template bytes
 * and writing values between them. The constructor finds where blocks end and binds scans to their
 * data sets; Execute then dispatches on the command kind, and the function, scan and if handlers
 * return the index to continue with, so loops and skips are plain jumps. The handlers share
 * condition_, which condition functions set, and active_, the stack of entered blocks whose
 * firstPass flags tell whether accumulators reset. A skipped or repeated part may hold unpaired
 * RTF braces, so a block's braces are measured when it is first reached and made up for at the
 * jump.
 */
#include "report/exec/executor.h"

#include <stdexcept>

namespace rg {

namespace {

using K = TRgCommandKind;

// Kinds whose formatting and absorbed text both count when AppendBraceTexts gathers the braces of
// a section.
bool IsBlockCommand(K k) {
  return k == K::ckScan || k == K::ckWhileScan || k == K::ckScanEntry || k == K::ckEndBody ||
         k == K::ckScanFooter || k == K::ckEndScan || k == K::ckIf || k == K::ckEndIf;
}

// The header table a header-table command stands for.
TRgTableKind TableKindOf(K k) {
  switch (k) {
    case K::ckFontTable:
      return TRgTableKind::tkFontTable;
    case K::ckColorTable:
      return TRgTableKind::tkColorTable;
    case K::ckStyleSheet:
      return TRgTableKind::tkStyleSheet;
    // Execute asks for four kinds, so what arrives here is ckInfo.
    default:
      return TRgTableKind::tkInfo;
  }
}

// Appends the unescaped braces of `text` to `out`.
void AppendBraces(std::string_view text, std::string* out) {
  // For `{\b x\}}` the result is `{}`: the first backslash passes over the b, the second over the
  // escaped brace.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;  // an escaped character, brace or backslash
      continue;
    }
    if (text[i] == '{' || text[i] == '}') out->push_back(text[i]);
  }
}

}  // namespace

// Cancels neighbouring `{}` pairs in one pass and keeps the order of the rest: `}{}{` leaves `}{`,
// and `{{}}` leaves `{}`, which is still balanced. Order matters, since a section that closes one
// group and opens another has balance 0 but must still emit `}{` when it is skipped.
std::string BraceResidue(std::string_view text) {
  std::string braces;
  AppendBraces(text, &braces);
  std::string residue;
  for (std::size_t i = 0; i < braces.size(); ++i) {
    if (braces[i] == '{' && i + 1 < braces.size() && braces[i + 1] == '}') {
      ++i;
      continue;
    }
    residue.push_back(braces[i]);
  }
  return residue;
}

// Opening minus closing braces: `}}{` gives -1, meaning the text closes one group more than it
// opens.
int BraceBalance(std::string_view text) {
  std::string braces;
  AppendBraces(text, &braces);
  int balance = 0;
  for (char c : braces) balance += c == '{' ? 1 : -1;
  return balance;
}

TRgExecutor::TRgExecutor(const TRgExecution& run)
    : run_(run), scans_(*run.blocks), evaluator_(*this) {
  // The command count stands for "no end found"; ExecScan and ExecIf test for it before they jump.
  // Block numbers start at 1, so block n is kept at index n - 1.
  blockEnd_.assign(scans_.Count(), run_.commands->commands.size());
  for (std::size_t i = 0; i < run_.commands->commands.size(); ++i) {
    const TRgCommand& c = run_.commands->commands[i];
    if (c.kind != K::ckEndScan && c.kind != K::ckEndIf) continue;
    if (c.block < 1 || static_cast<std::size_t>(c.block) > blockEnd_.size()) continue;
    // An if part ends at its own ckEndIf (before ELSE or at ENDIF); the first one found is it.
    std::size_t& end = blockEnd_[static_cast<std::size_t>(c.block - 1)];
    if (end == run_.commands->commands.size()) end = i;
  }
  // A data set index out of range leaves a null object, which the record tests treat as having a
  // record.
  for (std::size_t n = 1; n <= scans_.Count(); ++n) {
    TRgScanInfo& info = scans_.ByNumber(static_cast<int>(n));
    info.dataSetObject =
        info.dataSet >= 0 && static_cast<std::size_t>(info.dataSet) < run_.dataSets->size()
            ? (*run_.dataSets)[static_cast<std::size_t>(info.dataSet)]
            : nullptr;
  }
}

// Outside a scan the answer is true. Inside one, the innermost active block decides, even if it is
// an if block; that works because ExecIf copies firstPass from the block around it.
bool TRgExecutor::AccumulatorsReset() {
  bool scanActive = false;
  for (int n : active_) {
    if (scans_.ByNumber(n).kind == TRgBlockKind::bkScan) scanActive = true;
  }
  if (!scanActive) return true;
  return scans_.ByNumber(active_.back()).firstPass;
}

// Drops the block together with whatever was entered after it, and does nothing when the number is
// not active. The handlers also call it just before pushing a number, so a block entered again is
// not on the stack twice.
void TRgExecutor::EndBlock(int number) {
  for (std::size_t i = active_.size(); i-- > 0;) {
    if (active_[i] == number) {
      active_.resize(i);
      return;
    }
  }
}

// Depending on eoClearMissedFields, the output keeps just the tag's formatting or the tag's raw
// template bytes. The event fires in both cases.
void TRgExecutor::WriteMissed(const TRgRowContent& c, TRgMissedKind kind) {
  if (run_.events.OnTagMissed) run_.events.OnTagMissed(kind, c.expression);
  if (run_.options.Has(TRgRTFOption::eoClearMissedFields)) {
    Out().append(c.formatting);
  } else {
    Out().append(run_.text->Bytes().substr(c.rawStart, c.rawEnd - c.rawStart));
  }
}

void TRgExecutor::Execute() {
  std::size_t i = 0;
  const std::size_t n = run_.commands->commands.size();
  while (i < n) {
    TRgCommand& cmd = Cmd(i);
    std::size_t next = i + 1;
    switch (cmd.kind) {
      case K::ckText:
      case K::ckLiteralBlock: {
        const std::size_t start = StartOf(i);
        if (cmd.end > start) Out().append(run_.text->Bytes().substr(start, cmd.end - start));
        break;
      }
      case K::ckRowStart:
      case K::ckRowEnd:
        break;
      case K::ckFontTable:
      case K::ckColorTable:
      case K::ckStyleSheet:
      case K::ckInfo:
        run_.tables->WritePlace(TableKindOf(cmd.kind), run_.output->Position(), &Out());
        break;
      case K::ckVariable: {
        const TRgRowContent& c = Content(cmd);
        if (run_.variables->varList.IndexOfName(c.text) < 0) {
          WriteMissed(c, TRgMissedKind::mkVariable);
        } else {
          const TRgReportVariable v(run_.variables, c.text);
          run_.writer->WriteValue(v, c);
        }
        break;
      }
      case K::ckLiteral: {
        const TRgRowContent& c = Content(cmd);
        TRgReportVariable v(run_.variables);
        LiteralToReportValue(c, &v);
        run_.writer->WriteValue(v, c);
        break;
      }
      case K::ckField: {
        TRgRowContent& c = Content(cmd);
        platform::TField* field = ResolveField(c, *this);
        if (field == nullptr) {
          WriteMissed(c, TRgMissedKind::mkField);
        } else if (field->DataSet() != nullptr && field->DataSet()->Eof()) {
          Out().push_back(' ');
          Out().append(c.formatting);
        } else {
          run_.writer->WriteField(*field, c);
        }
        break;
      }
      case K::ckFormatOnly:
        Out().append(cmd.formatting);
        break;
      case K::ckFunction:
        next = ExecFunction(i);
        break;
      case K::ckOperand:
      case K::ckApply:
      case K::ckFunctionEnd:
        break;  // parts of a function command, taken by ExecFunction
      case K::ckScan:
      case K::ckWhileScan:
        next = ExecScan(i);
        break;
      case K::ckScanEntry:
        Out().append(cmd.formatting);
        Out().append(cmd.absorbed);
        break;
      // The data set advances here, before the footer or end command, so that ExecScanEnd tests
      // the record that would come next. In a while scan the condition is cleared as well: unless
      // a condition function sets it again before that test, the loop ends.
      case K::ckEndBody: {
        TRgScanInfo& info = scans_.ByNumber(cmd.block);
        if (HasRecord(info)) MoveNext(info);
        if (info.hasWhile) condition_ = false;
        break;
      }
      case K::ckScanFooter:
      case K::ckEndScan:
        next = ExecScanEnd(i);
        break;
      case K::ckIf:
        next = ExecIf(i);
        break;
      case K::ckEndIf:
        ExecEndIf(i);
        break;
    }
    i = next;
    run_.output->MaybeFlush();
  }
}

// The evaluator consumes the header with its operand and apply commands and moves `next` past
// them. A condition without a value counts as false. Content is read after the writeResult test,
// so a call that writes nothing does not need it.
std::size_t TRgExecutor::ExecFunction(std::size_t i) {
  const TRgCommand& header = Cmd(i);
  std::size_t next = i + 1;
  TRgEvalResult result = evaluator_.Evaluate(*run_.commands, i, &next);
  if (header.isCondition) {
    condition_ = result.value != nullptr && result.value->AsBoolean();
  }
  if (!header.writeResult) return next;
  const TRgRowContent& c = Content(header);
  switch (result.kind) {
    case TRgUDFResultType::udfrNil:
      Out().append(c.formatting);
      break;
    case TRgUDFResultType::udfrTRgReportVariable:
      run_.writer->WriteValue(*result.value, c);
      break;
    case TRgUDFResultType::udfrTPicture:
      run_.writer->WritePicture(*result.picture, c);
      break;
    case TRgUDFResultType::udfrTMemoryStream:
      Out().append(result.stream->Bytes());
      Out().append(c.formatting);
      break;
  }
  return next;
}

// Collects template text from the half-open range [from, to) without running it. Value tags
// contribute their formatting alone; the values they write are not counted.
void TRgExecutor::AppendBraceTexts(std::size_t from, std::size_t to, std::string* texts) {
  for (std::size_t k = from; k < to && k < run_.commands->commands.size(); ++k) {
    const TRgCommand& c = Cmd(k);
    if (c.kind == K::ckText || c.kind == K::ckLiteralBlock) {
      const std::size_t start = StartOf(k);
      if (c.end > start) texts->append(run_.text->Bytes().substr(start, c.end - start));
    } else if (c.kind == K::ckVariable || c.kind == K::ckLiteral || c.kind == K::ckField ||
               c.kind == K::ckFunction) {
      texts->append(Content(c).formatting);
    } else if (c.kind == K::ckFormatOnly || IsBlockCommand(c.kind)) {
      texts->append(c.formatting);
      texts->append(c.absorbed);
    }
  }
}

// Derives two measures: braceResidue for a skipped block and, for scans, braceBalance for jumping
// back. Needs blockEnd_ and the block's command indexes to be set.
void TRgExecutor::ComputeBraces(TRgScanInfo& info) {
  info.braceComputed = true;
  const std::size_t start = static_cast<std::size_t>(info.startCommand);
  const std::size_t end = blockEnd_[static_cast<std::size_t>(info.number - 1)];
  // The formatting the start command absorbed (the "}" that closes the run of a tag on a
  // paragraph of its own) belongs to the section a skip replaces.
  std::string texts = Cmd(start).absorbed;
  AppendBraceTexts(start + 1, end, &texts);
  info.braceResidue = BraceResidue(texts);
  if (info.kind != TRgBlockKind::bkScan) return;
  // The repeated part: from the loop start (its absorbed formatting) to the footer or end
  // command (its formatting remainder).
  const std::size_t loop =
      static_cast<std::size_t>(info.hasEntry ? info.entryCommand : info.startCommand);
  const std::size_t loopEnd = info.hasFooter ? static_cast<std::size_t>(info.footerCommand) : end;
  texts = Cmd(loop).absorbed;
  AppendBraceTexts(loop + 1, loopEnd, &texts);
  // ExecScanEnd writes this formatting before it jumps back, so its braces belong to the repeated
  // part.
  if (loopEnd < run_.commands->commands.size()) texts.append(Cmd(loopEnd).formatting);
  info.braceBalance = BraceBalance(texts);
}

bool TRgExecutor::StartHasRecord(const TRgScanInfo& info) {
  if (!info.bookmarks.empty()) return info.bookmarkIndex < info.bookmarks.size();
  if (info.dataSetObject == nullptr) return true;
  // The data set as it stands: one that an earlier block left at its end has no current record.
  return !info.dataSetObject->Eof();
}

// Bookmarks take precedence over the data set's own end. Without bookmarks or a data set the
// answer is true, so such a scan is not ended by running out of records.
bool TRgExecutor::HasRecord(const TRgScanInfo& info) {
  if (!info.bookmarks.empty()) return info.bookmarkIndex < info.bookmarks.size();
  if (info.dataSetObject == nullptr) return true;
  return !info.dataSetObject->Eof();
}

void TRgExecutor::MoveFirst(TRgScanInfo& info) {
  info.bookmarkIndex = 0;
  if (info.dataSetObject == nullptr) return;
  if (!info.bookmarks.empty()) {
    info.dataSetObject->SetBookmarkStr(info.bookmarks.front());
  } else {
    info.dataSetObject->First();
  }
}

// After the last bookmark the index equals the list size, which HasRecord reads as the end, while
// the data set stays on the last bookmarked record.
void TRgExecutor::MoveNext(TRgScanInfo& info) {
  if (!info.bookmarks.empty()) {
    ++info.bookmarkIndex;
    if (info.bookmarkIndex < info.bookmarks.size() && info.dataSetObject != nullptr) {
      info.dataSetObject->SetBookmarkStr(info.bookmarks[info.bookmarkIndex]);
    }
    return;
  }
  if (info.dataSetObject != nullptr) info.dataSetObject->Next();
}

// Passes over commands without output. With `declare`, function commands go to the evaluator's
// Declare, which moves past their parts; otherwise those parts are stepped over one by one. Nested
// scans and ifs on the way get firstPass back, as if they had not run yet.
std::size_t TRgExecutor::SkipTo(std::size_t from, std::size_t end, bool declare) {
  std::size_t k = from;
  while (k < end) {
    const TRgCommand& c = Cmd(k);
    if (c.kind == K::ckFunction && declare) {
      std::size_t next = k + 1;
      evaluator_.Declare(*run_.commands, k, &next);
      k = next;
      continue;
    }
    if ((c.kind == K::ckScan || c.kind == K::ckWhileScan || c.kind == K::ckIf) && c.block > 0) {
      scans_.ByNumber(c.block).firstPass = true;
    }
    ++k;
  }
  return end;
}

std::size_t TRgExecutor::ExecScan(std::size_t i) {
  const TRgCommand& cmd = Cmd(i);
  TRgScanInfo& info = scans_.ByNumber(cmd.block);
  Out().append(cmd.formatting);
  EndBlock(info.number);
  active_.push_back(info.number);
  info.firstPass = true;
  if (!info.braceComputed) ComputeBraces(info);
  info.bookmarkIndex = 0;
  Fire(run_.events.OnScanBefore, info);
  // Reset again after the event, so that the start test looks at the first bookmark.
  info.bookmarkIndex = 0;
  // Without noEof the body is entered even when there is no record; with it, a while scan also
  // needs condition_ to be true already.
  const bool enter = !info.noEof || ((!info.hasWhile || condition_) && StartHasRecord(info));
  if (enter) {
    Out().append(cmd.absorbed);
    MoveFirst(info);
    info.stopped = false;
    Fire(run_.events.OnScanRecord, info);
    return i + 1;
  }
  const std::size_t end = blockEnd_[static_cast<std::size_t>(info.number - 1)];
  if (end >= run_.commands->commands.size()) throw std::logic_error("scan block without end");
  SkipTo(i + 1, end, true);
  const TRgCommand& endCmd = Cmd(end);
  // The residue stands in for the skipped section, including the start command's absorbed text,
  // which was not written on this path. The end command's own texts follow because the return
  // value jumps past it.
  Out().append(info.braceResidue);
  Out().append(endCmd.formatting);
  Out().append(endCmd.absorbed);
  Fire(run_.events.OnScanEof, info);
  info.stopped = true;
  info.firstPass = true;
  EndBlock(info.number);
  return end + 1;
}

// Serves both the footer and the end command. With a footer, the loop is decided there: once
// records run out, `stopped` is set, so the later ckEndScan neither loops again nor fires
// OnScanEof twice.
std::size_t TRgExecutor::ExecScanEnd(std::size_t i) {
  const TRgCommand& cmd = Cmd(i);
  TRgScanInfo& info = scans_.ByNumber(cmd.block);
  info.firstPass = false;
  Out().append(cmd.formatting);
  if ((!info.hasWhile || condition_) && HasRecord(info) && !info.stopped) {
    Fire(run_.events.OnScanRecord, info);
    // Restores the group depth at the loop start. If the repeated part is `\b x}`, its balance is
    // -1 and one `{` is written before the next pass.
    if (info.braceBalance < 0) Out().append(static_cast<std::size_t>(-info.braceBalance), '{');
    if (info.braceBalance > 0) Out().append(static_cast<std::size_t>(info.braceBalance), '}');
    const std::size_t loop =
        static_cast<std::size_t>(info.hasEntry ? info.entryCommand : info.startCommand);
    // The jump lands behind the loop start command, so that command does not run again and its
    // absorbed text has to be written here.
    Out().append(Cmd(loop).absorbed);
    if (info.page) Out().append("\\page ");
    // The next command takes up the template after the loop start.
    return loop + 1;
  }
  Out().append(cmd.absorbed);
  info.firstPass = true;
  if (!info.stopped) {
    Fire(run_.events.OnScanEof, info);
    info.stopped = true;
  }
  // After a footer command the block stays active, because the footer's content still belongs to
  // it.
  if (cmd.kind == K::ckEndScan) EndBlock(info.number);
  return i + 1;
}

std::size_t TRgExecutor::ExecIf(std::size_t i) {
  const TRgCommand& cmd = Cmd(i);
  TRgScanInfo& info = scans_.ByNumber(cmd.block);
  Out().append(cmd.formatting);
  // Must be read before the stack changes, since afterwards the innermost block is this one.
  const bool enclosingFirst = active_.empty() ? true : scans_.ByNumber(active_.back()).firstPass;
  EndBlock(info.number);
  active_.push_back(info.number);
  info.firstPass = enclosingFirst;
  if (!info.braceComputed) ComputeBraces(info);
  info.savedCondition = condition_;
  // An if part runs on true and an else part on false. With condition_ true, isElse false differs
  // and the part is entered, while isElse true matches and the part is skipped.
  if (condition_ == cmd.isElse) {
    const std::size_t end = blockEnd_[static_cast<std::size_t>(info.number - 1)];
    if (end >= run_.commands->commands.size()) throw std::logic_error("if block without end");
    SkipTo(i + 1, end, false);
    const TRgCommand& endCmd = Cmd(end);
    Out().append(info.braceResidue);
    Out().append(endCmd.formatting);
    Out().append(endCmd.absorbed);
    info.stopped = true;
    EndBlock(info.number);
    return end + 1;
  }
  Out().append(cmd.absorbed);
  info.stopped = false;
  return i + 1;
}

void TRgExecutor::ExecEndIf(std::size_t i) {
  const TRgCommand& cmd = Cmd(i);
  TRgScanInfo& info = scans_.ByNumber(cmd.block);
  info.firstPass = false;
  Out().append(cmd.formatting);
  Out().append(cmd.absorbed);
  info.stopped = true;
  // Conditions inside the part may have changed condition_. Restoring it lets a following else
  // command test the same value the if part saw; the skip path in ExecIf leaves condition_
  // untouched and needs no restore.
  condition_ = info.savedCondition;
  EndBlock(info.number);
}

}  // namespace rg
