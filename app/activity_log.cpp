#include "app/activity_log.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <climits>

namespace trovik::app {
namespace {

// The lines of text: each ends at CR LF, CR or LF; a text that does not end in a line break ends in a
// line all the same.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

}  // namespace

QString LogText(std::string_view bytes) {
  QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
  for (QChar& c : text) {
    if (c == QChar::ParagraphSeparator) {
      c = QChar::LineSeparator;
    } else if (c.unicode() == 0xFDD0 || c.unicode() == 0xFDD1) {
      c = QChar::ReplacementCharacter;
    }
  }
  return text;
}

ActivityLog::ActivityLog(QPlainTextEdit& view) : view_(view) { view_.document()->setUndoRedoEnabled(false); }

std::vector<int> ActivityLog::RowStarts(const QString& line) const {
  // As the view's document layout lays out a block: its font, its text option, the viewport's width
  // (which the view gives its layout) less the margins.
  QTextDocument* document = view_.document();
  qreal width = view_.viewport()->width();
  if (width <= 0) width = qreal(INT_MAX);
  width -= 2 * document->documentMargin();
  const QTextOption option = document->defaultTextOption();
  const QFont font = document->defaultFont();

  // Rows are filled greedily from the line's start, so the rows after any row start are those of the
  // text from there on: a long line is laid out a piece at a time, each piece from the start of the
  // last row of the piece before, whose end the piece's end might have cut short. Laying out a whole
  // line of a megabyte at once costs several times as much.
  constexpr int kPiece = 8192;
  std::vector<int> starts;
  int from = 0;
  while (true) {
    const bool last_piece = line.size() - from <= kPiece;
    QTextLayout layout(last_piece ? line.mid(from) : line.mid(from, kPiece), font);
    layout.setTextOption(option);
    layout.setCacheEnabled(false);
    std::vector<int> piece;
    layout.beginLayout();
    for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
      row.setLeadingIncluded(true);
      row.setLineWidth(width);
      piece.push_back(from + row.textStart());
    }
    layout.endLayout();
    if (last_piece || piece.size() < 3) {
      if (!last_piece && piece.size() < 3) {
        // A piece without a break to restart from: lay out the rest whole.
        QTextLayout rest(line.mid(from), font);
        rest.setTextOption(option);
        rest.setCacheEnabled(false);
        piece.clear();
        rest.beginLayout();
        for (QTextLine row = rest.createLine(); row.isValid(); row = rest.createLine()) {
          row.setLeadingIncluded(true);
          row.setLineWidth(width);
          piece.push_back(from + row.textStart());
        }
        rest.endLayout();
      }
      starts.insert(starts.end(), piece.begin(), piece.end());
      break;
    }
    // The last two rows of the piece may depend on what follows it; the next piece starts at the first of
    // them.
    starts.insert(starts.end(), piece.begin(), piece.end() - 2);
    from = piece[piece.size() - 2];
  }
  if (starts.empty()) starts.push_back(0);
  return starts;
}

void ActivityLog::Recount() {
  const int width = view_.viewport()->width();
  if (width == counted_width_) return;
  counted_width_ = width;
  total_rows_ = 0;
  QTextBlock block = view_.document()->firstBlock();
  for (int& rows : rows_) {
    rows = static_cast<int>(RowStarts(block.text()).size());
    total_rows_ += rows;
    block = block.next();
  }
}

int ActivityLog::LineCount() {
  Recount();
  return static_cast<int>(total_rows_);
}

void ActivityLog::Append(std::string_view text) { Insert(text, false); }

void ActivityLog::AddEntry(std::string_view entry) { Insert(entry, true); }

void ActivityLog::Insert(std::string_view text, bool trim) {
  Recount();
  const std::vector<std::string_view> lines = SplitLines(text);

  // Lay out the new lines from the last one back, only as far as they can remain.
  std::vector<QString> kept;
  std::vector<int> kept_rows;
  long long new_rows = 0;
  bool drop_old = false;
  for (std::size_t i = lines.size(); i-- > 0;) {
    QString line = LogText(lines[i]);
    const std::vector<int> starts = RowStarts(line);
    int rows = static_cast<int>(starts.size());
    if (trim && new_rows + rows > kMaxLines) {
      const int cut = static_cast<int>(new_rows + rows - kMaxLines);
      line = line.mid(starts[static_cast<std::size_t>(cut)]);
      rows -= cut;
    }
    kept.push_back(std::move(line));
    kept_rows.push_back(rows);
    new_rows += rows;
    if (trim && new_rows >= kMaxLines) {
      drop_old = true;
      break;
    }
  }

  QTextDocument* document = view_.document();
  QTextCursor cursor(document);
  cursor.beginEditBlock();
  if (drop_old) {
    cursor.select(QTextCursor::Document);
    cursor.removeSelectedText();
    rows_.clear();
    total_rows_ = 0;
  } else if (trim && total_rows_ + new_rows > kMaxLines) {
    // Whole lines from the top, then the first rows of the line that remains on top.
    long long excess = total_rows_ + new_rows - kMaxLines;
    int whole = 0;
    while (excess > 0 && rows_[static_cast<std::size_t>(whole)] <= excess) {
      excess -= rows_[static_cast<std::size_t>(whole)];
      total_rows_ -= rows_[static_cast<std::size_t>(whole)];
      ++whole;
    }
    QTextBlock top = document->findBlockByNumber(whole);
    int cut_at = 0;
    if (excess > 0) {
      const std::vector<int> starts = RowStarts(top.text());
      cut_at = starts[static_cast<std::size_t>(excess)];
    }
    cursor.setPosition(0);
    cursor.setPosition(top.position() + cut_at, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    rows_.erase(rows_.begin(), rows_.begin() + whole);
    if (excess > 0) {
      const int remaining = static_cast<int>(RowStarts(document->firstBlock().text()).size());
      total_rows_ += remaining - rows_.front();
      rows_.front() = remaining;
    }
  }
  QString inserted;
  for (std::size_t i = kept.size(); i-- > 0;) {
    inserted += kept[i];
    inserted += QChar(u'\n');
    rows_.push_back(kept_rows[i]);
    total_rows_ += kept_rows[i];
  }
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(inserted);
  cursor.endEditBlock();

  // The log's cursor follows the change, so the view shows the newest lines.
  view_.setTextCursor(cursor);
  view_.ensureCursorVisible();
}

void ActivityLog::Clear() {
  view_.clear();
  rows_.clear();
  total_rows_ = 0;
}

QString ActivityLog::Text() const {
  QString text;
  for (QTextBlock block = view_.document()->firstBlock(); block.isValid() && block.next().isValid();
       block = block.next()) {
    text += block.text();
    text += QStringLiteral("\r\n");
  }
  return text;
}

}  // namespace trovik::app
